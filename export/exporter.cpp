#include "export/exporter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "db/db_error.h"
#include "db/messages_db.h"
#include "export/export_record.h"
#include "export/export_journal.h"
#include "export/export_state.h"
#include "export/export_store.h"
#include "export/iso_date.h"
#include "export/output_folder.h"
#include "platform/crypto.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/unicode_text.h"

namespace vantori::Exporter {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxTitleCharacters = 100;
constexpr std::string_view kFileNameTail = ") Vantori Wrapped.jsonl.txt";

ChatState freshEntry(const ChatInfo& chat, const std::string& title) {
  ChatState entry;
  entry.lastRowID = 0;
  entry.fileName = exportFileName(title, chat.id);
  entry.title = title;
  entry.messages = 0;
  entry.epoch = crypto::uuidV4();
  entry.formatVersion = kFormatVersion;
  return entry;
}

constexpr std::string_view kStateFailure = "Can't save the export state: ";
constexpr std::string_view kRecoveryFailure = "Can't finish the interrupted export: ";

// True when the saved state shows the change the journal names as done.
bool committed(const JournalFile& file, const ExportState& state) {
  const auto it = state.chats.find(file.guid);
  return it != state.chats.end() && it->second.fileName == file.fileName &&
         it->second.lastRowID == file.lastRowIDAfter && it->second.epoch == file.epochAfter;
}

// Undoes every change of this run's own journal: appends cut back, temporaries removed. The
// first failure, if any; the journal must then stay.
std::error_code undo(const ExportJournal& journal, const files::Folder& folder) {
  for (const JournalFile& file : journal.files) {
    if (file.temporary) {
      if (auto error = files::removeEntry(folder, *file.temporary)) return error;
    } else if (auto error = files::truncateBack(folder, file.fileName, file.identity, file.sizeBefore)) {
      return error;
    }
  }
  folder.sync();
  return {};
}

// One change that settling a leftover journal makes.
struct SettleStep {
  enum class Kind { PutInPlace, RemoveTemporary, CutBack } kind;
  const JournalFile* file;
};

// True when the byte before `size` of the regular file `name` (which must be `identity`) is a line
// feed, or `size` is 0: a cut there leaves whole records. Nothing with `error` set when it cannot
// be read.
std::optional<bool> endsRecordAt(const files::Folder& folder, const std::string& name, files::Identity identity,
                                 std::int64_t size, std::error_code& error) {
  if (size == 0) return true;
  struct stat info{};
  const FileDescriptor file = files::openRegular(folder, name, info, error);
  if (!file) return std::nullopt;
  if (files::identityOf(info) != identity) return false;
  char last = 0;
  ssize_t got;
  do {
    got = ::pread(file.get(), &last, 1, static_cast<off_t>(size - 1));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    error = {errno, std::generic_category()};
    return std::nullopt;
  }
  return got == 1 && last == '\n';
}

// Checks every file a leftover journal names against the folder and the saved state, before any
// of them is touched, and lists what settling it takes: a change the state shows is completed (a
// file written afresh is moved into place), any other is undone (an append cut back to its size
// before, a temporary removed). A file that does not agree with the journal makes the whole
// journal suspect: the phrase saying why comes back and nothing may be done. `failure` gets a
// file-system failure to look.
std::optional<std::string> planSettling(const ExportJournal& journal, const files::Folder& folder,
                                        const ExportState& state, std::vector<SettleStep>& steps,
                                        std::error_code& failure) {
  const std::string folderKey = outputFolderKey(journal.folder);
  for (const JournalFile& file : journal.files) {
    const bool done = committed(file, state);
    if (file.temporary) {
      files::Entry temporary;
      if ((failure = files::inspect(folder, *file.temporary, temporary))) return std::nullopt;
      if (temporary.kind == files::Entry::Kind::Missing) continue;  // already in place, or never made
      if (temporary.kind != files::Entry::Kind::Regular) {
        return "names the temporary " + quotedName(*file.temporary) + ", which is not a regular file";
      }
      steps.push_back({done ? SettleStep::Kind::PutInPlace : SettleStep::Kind::RemoveTemporary, &file});
      continue;
    }
    if (done) continue;
    const auto it = state.chats.find(file.guid);
    // No state counts the chat here any more: the next run writes its file anew in any case.
    if (it == state.chats.end() || (it->second.folder && *it->second.folder != folderKey)) continue;
    const ChatState& entry = it->second;
    if (entry.fileName != file.fileName) {
      return "names " + quotedName(file.fileName) + ", which is not the file of the chat it names";
    }
    // Not committed, so the state must still show the file as it was before the append.
    if (entry.lastRowID != file.lastRowIDBefore || entry.epoch != file.epochAfter ||
        (entry.size && *entry.size != file.sizeBefore)) {
      return "names " + quotedName(file.fileName) + " with counts that its export state does not hold";
    }
    files::Entry existing;
    if ((failure = files::inspect(folder, file.fileName, existing))) return std::nullopt;
    if (existing.kind == files::Entry::Kind::Missing) continue;
    if (existing.kind != files::Entry::Kind::Regular) {
      return "names " + quotedName(file.fileName) + ", which is not a regular file";
    }
    if (existing.identity != file.identity) return "names " + quotedName(file.fileName) + ", which is another file now";
    if (existing.size < file.sizeBefore || (file.sizeAfter && existing.size > *file.sizeAfter)) {
      return "names " + quotedName(file.fileName) + " with a size that the file does not have";
    }
    if (existing.size == file.sizeBefore) continue;
    const std::optional<bool> whole = endsRecordAt(folder, file.fileName, file.identity, file.sizeBefore, failure);
    if (!whole) return std::nullopt;
    if (!*whole) return "names " + quotedName(file.fileName) + " with a size within a record";
    steps.push_back({SettleStep::Kind::CutBack, &file});
  }
  return std::nullopt;
}

std::error_code settle(const std::vector<SettleStep>& steps, const files::Folder& folder) {
  for (const SettleStep& step : steps) {
    const JournalFile& file = *step.file;
    std::error_code error;
    switch (step.kind) {
      case SettleStep::Kind::PutInPlace:
        error = files::renameEntry(folder, *file.temporary, file.fileName);
        break;
      case SettleStep::Kind::RemoveTemporary:
        error = files::removeEntry(folder, *file.temporary);
        break;
      case SettleStep::Kind::CutBack:
        error = files::truncateBack(folder, file.fileName, file.identity, file.sizeBefore);
        break;
    }
    if (error) return error;
  }
  folder.sync();
  return {};
}

// What resolving a killed run's journal came to: a failure that ends the run, or a journal that
// could not be trusted and was set aside (the phrase says where it is now and why), or neither.
struct Leftover {
  std::error_code failure;
  std::optional<std::string> setAside;
};

// Resolves the journal a killed run left, if any, against the state it managed to save.
Leftover resolveLeftover(const ExportStore& store) {
  Leftover out;
  const auto setAside = [&store, &out](const std::string& problem) {
    std::string asName;
    if ((out.failure = store.setAsideJournal(asName))) return out;
    out.setAside = store.journalPath().string() + " " + problem + "; set aside as " + asName;
    return out;
  };
  std::error_code error;
  const std::optional<ExportJournal> journal = store.loadJournal(error);
  if (!journal) {
    // Journals are written whole by this program, so one that does not decode was never a run's.
    if (error == std::errc::illegal_byte_sequence) return setAside("is not a journal that an export run writes");
    if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::invalid_argument) {
      return setAside("is not a regular file");
    }
    if (error == std::errc::file_too_large) return setAside("is larger than any journal an export run writes");
    out.failure = error;
    return out;
  }
  if (auto problem = journalProblem(*journal)) return setAside(*problem);
  const std::optional<files::Folder> folder = files::Folder::open(journal->folder, error);
  if (!folder) {
    // The folder is gone: nothing it held can be undone any more.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
      out.failure = store.removeJournal();
    } else {
      out.failure = error;
    }
    return out;
  }
  // Another folder now stands at that path; the files the journal names are not in it.
  if (folder->identity() != journal->folderIdentity) {
    out.failure = store.removeJournal();
    return out;
  }
  std::vector<SettleStep> steps;
  if (auto problem = planSettling(*journal, *folder, store.loadState(), steps, out.failure)) return setAside(*problem);
  if (out.failure) return out;
  if ((out.failure = settle(steps, *folder))) return out;
  out.failure = store.removeJournal();
  return out;
}

// A file written afresh, waiting for the state to name it before it takes its place.
struct PendingExport {
  files::PendingFile file;
  std::string fileName;
  std::string title;
};

// One run's output folder, journal and files waiting to be put in place.
class RunFiles {
 public:
  RunFiles(const ExportStore& store, const files::Folder& folder, const SyncOptions& options)
      : store_(store), folder_(folder), options_(options), folderKey_(outputFolderKey(folder.path())) {
    journal_.folder = std::filesystem::absolute(folder.path()).lexically_normal().string();
    journal_.folderIdentity = folder.identity();
  }

  const files::Folder& folder() const { return folder_; }
  // The folder as the state's entries record it.
  const std::string& folderKey() const { return folderKey_; }
  const ExportJournal& journal() const { return journal_; }
  std::vector<PendingExport>& pending() { return pending_; }

  // Names `file` in the journal, durably, before it is changed; false (with `failure` set) when
  // the journal cannot be written, which ends the run.
  bool record(JournalFile file) {
    journal_.files.push_back(std::move(file));
    failure_ = store_.saveJournal(journal_);
    if (failure_) return false;
    stage(SyncOptions::Stage::JournalSaved);
    return true;
  }

  const std::error_code& failure() const { return failure_; }

  void stage(SyncOptions::Stage stage) const {
    if (options_.onStage) options_.onStage(stage);
  }

 private:
  const ExportStore& store_;
  const files::Folder& folder_;
  const SyncOptions& options_;
  std::string folderKey_;
  ExportJournal journal_;
  std::vector<PendingExport> pending_;
  std::error_code failure_;
};

// True when `entry`'s counts hold for the file in the folder the run writes and for the database
// it reads: the entry records no other folder, and the row at its lastRowID, where there is one
// with a guid, is still the message it was. A deleted row or a schema without guids proves
// nothing either way, so the entry stands. Throws DBError.
bool countsHere(const ChatState& entry, const std::string& folderKey, const MessagesDB& db) {
  if (entry.folder && *entry.folder != folderKey) return false;
  if (!entry.lastRowGuid || entry.lastRowID <= 0) return true;
  const std::optional<std::string> guid = db.messageGuid(entry.lastRowID);
  return !guid || *guid == *entry.lastRowGuid;
}

// Runs the chat steps for one chat; returns the error text, if any.
std::optional<std::string> exportChat(RunFiles& run, const MessagesDB& db, const ChatInfo& chat,
                                      const ContactNames& names, ExportState& state, SyncResult& result) {
  const std::string title = Exporter::title(chat, names);
  const auto failure = [&title](std::string_view description) { return title + ": " + std::string(description); };

  const auto found = state.chats.find(chat.guid);
  // An entry naming a path outside the folder is not trusted; it is replaced like an old one. So
  // is one that counts another folder's file or another database's rows: this folder's file is
  // then written anew from the source read now, as if the chat had never been exported here.
  bool fresh = found == state.chats.end() || found->second.formatVersion != kFormatVersion ||
               !isPlainFileName(found->second.fileName);
  try {
    if (!fresh && !countsHere(found->second, run.folderKey(), db)) fresh = true;
  } catch (const DBError& error) {
    return failure(error.message);
  } catch (const std::exception& error) {
    return failure(error.what());
  }
  ChatState entry = fresh ? freshEntry(chat, title) : found->second;
  const std::int64_t lastRowIDBefore = found == state.chats.end() ? 0 : found->second.lastRowID;

  files::Entry existing;
  if (auto error = files::inspect(run.folder(), entry.fileName, existing)) return failure(error.message());
  if (existing.kind == files::Entry::Kind::Folder) {
    return failure(std::make_error_code(std::errc::is_a_directory).message());
  }
  if (existing.kind == files::Entry::Kind::Other) return failure("Not a regular file: " + entry.fileName);
  const bool present = existing.kind == files::Entry::Kind::Regular;

  // Without an entry a file of that name holds records no state counts: it is written anew, never
  // appended to, so that a lost state cannot double it. A file whose size is not the one the state
  // counted was cut or grown by someone else: appending would build on what no state knows.
  bool afresh = fresh || !present || !entry.title || !text::canonicallyEqual(*entry.title, title) ||
                (entry.size && *entry.size != existing.size);
  const auto startAfresh = [&entry, &afresh] {
    afresh = true;
    entry.lastRowID = 0;
    entry.messages = 0;
    entry.epoch = crypto::uuidV4();
    entry.lastRowGuid.reset();
    entry.size.reset();
  };
  if (afresh) startAfresh();
  entry.title = title;

  std::vector<MessageRow> rows;
  std::optional<std::string> lastRowGuid;
  try {
    rows = db.messages(chat.id, entry.lastRowID);
    if (!afresh && !rows.empty()) {
      // The last byte tells a torn file (a line cut in half) from one that ends its last record.
      std::error_code error;
      const std::optional<bool> whole = endsRecordAt(run.folder(), entry.fileName, existing.identity, existing.size, error);
      if (!whole) return failure(error.message());
      if (!*whole) {
        startAfresh();
        rows = db.messages(chat.id, entry.lastRowID);
      }
    }
    if (!rows.empty()) {
      const auto last = std::max_element(rows.begin(), rows.end(),
                                         [](const MessageRow& a, const MessageRow& b) { return a.rowID < b.rowID; });
      lastRowGuid = db.messageGuid(last->rowID);
    }
  } catch (const DBError& error) {
    return failure(error.message);
  } catch (const std::exception& error) {
    return failure(error.what());
  }
  if (rows.empty()) {
    // Started afresh with nothing to write: the old records must not stay under the new epoch.
    if (afresh && present) {
      if (auto error = files::removeEntry(run.folder(), entry.fileName)) return failure(error.message());
    }
    if (afresh) entry.folder = run.folderKey();
    state.chats.insert_or_assign(chat.guid, std::move(entry));
    return std::nullopt;
  }

  std::int64_t maxRow = entry.lastRowID;
  std::string data;
  try {
    ChatRecords records(chat.guid, title, chat.identifier, names);
    // Records run to a few hundred bytes; reserving up front keeps a large chat to one growth or two.
    data.reserve(rows.size() * 384);
    for (const auto& row : rows) {
      maxRow = std::max(maxRow, row.rowID);
      records.append(data, row);
    }
  } catch (const std::exception& error) {
    return failure(error.what());
  }

  JournalFile change;
  change.guid = chat.guid;
  change.fileName = entry.fileName;
  change.lastRowIDBefore = lastRowIDBefore;
  change.lastRowIDAfter = maxRow;
  change.epochAfter = *entry.epoch;
  const auto bytes = static_cast<std::int64_t>(data.size());
  if (afresh) {
    // Written whole under a temporary name; it replaces the old file only once the state names
    // it, so a killed run leaves the old file or the new one, never half of either.
    change.temporary = files::temporaryName();
    const std::string temporary = *change.temporary;
    if (!run.record(std::move(change))) return std::nullopt;
    std::error_code error;
    // A replacement keeps the permissions the user gave the old file; a new file is the user's alone.
    std::optional<files::PendingFile> file =
        present ? files::PendingFile::create(run.folder(), temporary, existing.mode, files::PendingFile::Mode::Exact, error)
                : files::PendingFile::create(run.folder(), temporary, 0600, files::PendingFile::Mode::LessUmask, error);
    if (!file) return failure(error.message());
    if (auto written = file->writeAndClose(data)) return failure(written.message());
    run.pending().push_back({std::move(*file), entry.fileName, title});
  } else {
    change.identity = existing.identity;
    change.sizeBefore = existing.size;
    change.sizeAfter = existing.size + bytes;
    if (!run.record(std::move(change))) return std::nullopt;
    if (auto written = files::appendInPlace(run.folder(), entry.fileName, existing, data)) {
      return failure(written.message());
    }
  }

  const auto count = static_cast<std::int64_t>(rows.size());
  entry.lastRowID = maxRow;
  entry.messages = entry.messages.value_or(0) + count;
  entry.folder = run.folderKey();
  entry.lastRowGuid = std::move(lastRowGuid);
  entry.size = (afresh ? 0 : existing.size) + bytes;
  result.added += count;
  result.chatsTouched += 1;
  state.chats.insert_or_assign(chat.guid, std::move(entry));
  return std::nullopt;
}

}  // namespace

std::string safeFileName(std::string_view title) {
  const std::string replaced = text::replaceControlFormatAnd(title, U"\\/:*?\"<>|");
  const std::string trimmed = text::trimSpaces(replaced);
  const auto characters = text::graphemes(trimmed);
  if (characters.size() <= kMaxTitleCharacters) return trimmed;
  const auto& last = characters[kMaxTitleCharacters - 1];
  const auto end = static_cast<std::size_t>(last.data() - trimmed.data()) + last.size();
  return trimmed.substr(0, end);
}

std::string exportFileName(std::string_view title, std::int64_t chatID) {
  std::string safe = safeFileName(title);
  const std::string tail = " (" + std::to_string(chatID) + std::string(kFileNameTail);
  if (safe.size() + tail.size() > kMaxFileNameBytes) {
    // Emoji and accented scripts take several bytes per character, so 100 of them can pass the
    // limit; drop whole characters from the end until the name fits.
    const auto characters = text::graphemes(safe);
    std::size_t keep = characters.size();
    std::size_t bytes = safe.size();
    while (keep > 0 && bytes + tail.size() > kMaxFileNameBytes) {
      --keep;
      bytes = static_cast<std::size_t>(characters[keep].data() - safe.data());
    }
    safe.resize(bytes);
  }
  return safe + tail;
}

bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

SyncResult sync(const ExportStore& store, const fs::path& database, const std::vector<ChatInfo>& chats,
                const ContactNames& names, const fs::path& folder, const SyncOptions& options) {
  std::optional<MessagesDB> db;
  try {
    db.emplace(database.string());
  } catch (const DBError& error) {
    SyncResult result;
    result.errors.push_back(error.message);
    return result;
  } catch (const std::exception& error) {
    SyncResult result;
    result.errors.push_back(error.what());
    return result;
  }
  return sync(store, *db, chats, names, folder, options);
}

SyncResult sync(const ExportStore& store, const MessagesDB& db, const std::vector<ChatInfo>& chats,
                const ContactNames& names, const fs::path& folder, const SyncOptions& options) {
  SyncResult result;
  try {
    if (const std::error_code created = createOutputFolder(
            folder, options.defaultFolder && isDefaultOutputFolder(folder, *options.defaultFolder))) {
      result.errors.push_back("Can't create output folder: " + created.message());
      return result;
    }

    std::error_code error;
    const auto lock = store.lock(options.skipWhenBusy ? ExportStore::WhenBusy::Skip : ExportStore::WhenBusy::Wait,
                                 options.onWaiting, error);
    if (!lock) {
      if (error) {
        result.errors.push_back(std::string(kStateFailure) + error.message());
      } else {
        result.skipped = true;
      }
      return result;
    }
    const Leftover leftover = resolveLeftover(store);
    if (leftover.failure) {
      result.errors.push_back(std::string(kRecoveryFailure) + leftover.failure.message());
      return result;
    }
    // A journal that was set aside is reported once; this run goes on without it.
    if (leftover.setAside) result.errors.push_back(std::string(kRecoveryFailure) + *leftover.setAside);
    const std::optional<files::Folder> output = files::Folder::open(folder, error);
    if (!output) {
      result.errors.push_back("Can't create output folder: " + error.message());
      return result;
    }

    RunFiles run(store, *output, options);
    ExportState state = store.loadState();
    for (std::size_t done = 0; done < chats.size(); ++done) {
      auto chatError = exportChat(run, db, chats[done], names, state, result);
      if (run.failure()) break;
      if (chatError) result.errors.push_back(std::move(*chatError));
      if (options.onProgress) options.onProgress(done + 1, chats.size(), result.added);
    }
    const bool journaled = !run.journal().files.empty();
    std::error_code saved = run.failure();
    if (!saved) {
      run.stage(SyncOptions::Stage::FilesWritten);
      saved = store.saveState(state);
    }
    if (saved) {
      // Nothing of this run may stay without a state that counts it: undo every change.
      if (journaled && !undo(run.journal(), *output)) (void)store.removeJournal();
      result.added = 0;
      result.chatsTouched = 0;
      result.errors.push_back(std::string(kStateFailure) + saved.message());
      return result;
    }
    run.stage(SyncOptions::Stage::StateSaved);

    bool settled = true;
    for (PendingExport& pending : run.pending()) {
      if (auto moved = pending.file.commit(pending.fileName)) {
        // The state already names the new file: the next run moves it into place.
        pending.file.keep();
        settled = false;
        result.errors.push_back(pending.title + ": " + moved.message());
      }
    }
    // Appends were flushed one by one and every rename flushed its folder: nothing is left to
    // make durable before the journal goes.
    if (journaled && settled) (void)store.removeJournal();
  } catch (const std::exception& error) {
    // Only resource exhaustion gets here; the run still reports instead of throwing.
    result.errors.push_back(error.what());
  }
  return result;
}

std::optional<std::string> recover(const ExportStore& store) {
  try {
    std::error_code error;
    const auto lock = store.lock(ExportStore::WhenBusy::Skip, {}, error);
    // A run holds it: that run resolves the journal itself.
    if (!lock) return error ? std::optional<std::string>(std::string(kStateFailure) + error.message()) : std::nullopt;
    const Leftover leftover = resolveLeftover(store);
    if (leftover.failure) return std::string(kRecoveryFailure) + leftover.failure.message();
    if (leftover.setAside) return std::string(kRecoveryFailure) + *leftover.setAside;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

namespace {

// The items of the state's entries in `guids` whose files are regular files in `folder`; a file
// the journal names shows only what the saved state counts (its size before the append), and one
// being written afresh is left out until it is in place.
std::vector<ManifestItem> manifestItems(const files::Folder& folder, const std::set<std::string>& guids,
                                        const ExportState& state, const std::optional<ExportJournal>& journal) {
  const bool journalHere = journal && journal->folderIdentity == folder.identity();
  const std::string folderKey = outputFolderKey(folder.path());
  std::vector<ManifestItem> items;
  for (const auto& [guid, entry] : state.chats) {
    if (!guids.contains(guid) || !isPlainFileName(entry.fileName)) continue;
    // An entry that counts another folder's file says nothing true of the file here.
    if (entry.folder && *entry.folder != folderKey) continue;
    struct stat info{};
    std::error_code error;
    // Only regular files are served, and never through a link.
    if (!files::locateRegular(folder, entry.fileName, info, error)) continue;
    std::int64_t size = static_cast<std::int64_t>(info.st_size);
    if (const JournalFile* change = journalHere ? journal->find(entry.fileName) : nullptr) {
      if (change->temporary || files::identityOf(info) != change->identity) continue;
      size = std::min(size, change->sizeBefore);
    }
    ManifestItem item;
    item.id = guid;
    item.title = entry.title.value_or(entry.fileName);
    item.file = entry.fileName;
    item.size = size;
    item.messages = entry.messages.value_or(0);
    item.epoch = entry.epoch.value_or("0");
    item.updated = isodate::wholeSeconds(static_cast<std::int64_t>(info.st_mtim.tv_sec));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

std::vector<ManifestItem> manifest(const ExportStore& store, const fs::path& folder,
                                   const std::set<std::string>& guids) {
  std::vector<ManifestItem> items;
  if (guids.empty()) return items;
  try {
    std::error_code error;
    const std::optional<files::Folder> output = files::Folder::open(folder, error);
    if (!output) return items;
    // Read without a lock while a run may be changing things: the state, the journal, the files,
    // then the journal and the state again. When neither changed meanwhile, what was read fits
    // together; a run that appended in between would have left its journal in view.
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::optional<files::Identity> stateRead;
      const ExportState state = store.loadState(stateRead);
      const std::optional<ExportJournal> journal = store.peekJournal();
      items = manifestItems(*output, guids, state, journal);
      if (store.peekJournal() == journal && store.stateIdentity() == stateRead) break;
    }
    const text::Collator collator;
    std::stable_sort(items.begin(), items.end(), [&collator](const ManifestItem& a, const ManifestItem& b) {
      return collator.compare(a.title, b.title) < 0;
    });
  } catch (const std::exception&) {
    return {};
  }
  return items;
}

}  // namespace vantori::Exporter
