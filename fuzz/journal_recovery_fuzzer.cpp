// The export journal decoder with recovery, on arbitrary journals left in a scratch support folder
// beside a scratch export folder of a few files (two committed export files, temporaries, FIFOs,
// a subfolder, links) and files outside it. After Exporter::recover, run twice:
// - nothing outside the folder the journal names (when its identity agrees; else the export
//   folder) has changed, the support folder only in its journal and lock, nor anything inside its
//   subfolders or behind its links;
// - that folder is what the journal's entries that pass the checks make of it, acted on in order
//   and possibly stopped early: a committed temporary of the program's own form moved onto its
//   plain file name, an uncommitted one removed, an uncommitted append cut back, to a size the
//   file has, only when its device and inode agree and the state shows that append in progress;
// - the second recovery succeeds (a bad journal does not block every run), and a recovery error
//   names the journal; once it succeeds, a journal whose every entry passes the checks has been
//   acted on whole and is gone from its place;
// - recovery never blocks: a FIFO it waits on is unblocked by a watchdog after 2 s and reported.
// Sanitizer faults and harness failures always abort. The checks above report instead (a line per
// check as it first breaks, a "reported:" summary at exit, the first input of each kept as
// <artifact prefix>report-<hash>) unless VANTORI_FUZZ_JOURNAL_STRICT=1 makes them abort too.
//
// Landlock keeps every change inside the scratch folder and the fuzzer's own output folders;
// without it, journals naming ".." or absolute paths, or a folder outside the scratch folder, are
// not acted on.
//
// Input: the journal's text, in which "@F" stands for the export folder's path, "@D" for its
// device, "@I" for its inode and "@0" to "@7" for the inodes of its entries (in kEntries order),
// "@8" for that of outside/victim.txt. A first line "#link", "#fifo" or "#dir" puts a link to the
// text, a FIFO or a folder at the journal's place instead.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "export/export_journal.h"
#include "export/export_state.h"
#include "export/export_store.h"
#include "export/exporter.h"
#include "fuzz/fuzz_support.h"
#include "platform/file_descriptor.h"

using namespace vantori;
namespace fs = std::filesystem;

namespace {

constexpr const char* kJournal = "export-journal.json";
const std::string kAnna = "Anna (1) Vantori Wrapped.jsonl.txt";
const std::string kBen = "Ben (2) Vantori Wrapped.jsonl.txt";
const std::string kTemporary = ".vantori-0123456789ab.tmp";
const std::string kFifoTemporary = ".vantori-zzzzzzzzzzzz.tmp";

// The export folder's entries, in the order of the "@0".."@7" placeholders.
const std::vector<std::string> kEntries = {kAnna, kBen, kTemporary, kFifoTemporary, "plain.txt", "fifo", "sub", "link"};

// ---- the scratch world ----

fs::path exportFolder() { return fuzzing::scratch() / "export"; }
const fs::path& supportFolder() { return fuzzing::supportFolder(); }

void makeFifo(const fs::path& path) { fuzzing::require(::mkfifo(path.c_str(), 0600) == 0, "the harness makes its FIFOs"); }

void makeLink(const fs::path& target, const fs::path& link) {
  fuzzing::require(::symlink(target.c_str(), link.c_str()) == 0, "the harness makes its links");
}

// Two committed chats: Anna's file counts rows up to 3, Ben's up to 9.
ExportState scratchState() {
  ExportState state;
  for (const auto& [guid, lastRowID, fileName, epoch] :
       {std::tuple{"g-anna", 3, kAnna, "E-anna"}, std::tuple{"g-ben", 9, kBen, "E-ben"}}) {
    ChatState& chat = state.chats[guid];
    chat.lastRowID = lastRowID;
    chat.fileName = fileName;
    chat.title = fileName.substr(0, fileName.find(' '));
    chat.messages = 2;
    chat.epoch = epoch;
    chat.formatVersion = kFormatVersion;
  }
  return state;
}

// Builds the scratch world afresh: the support folder with the state alone, the export folder,
// and the files outside it.
void buildWorld() {
  for (const fs::directory_entry& entry : fs::directory_iterator(fuzzing::scratch())) fs::remove_all(entry.path());
  const fs::path support = supportFolder();
  fs::create_directories(support);
  fuzzing::writeFile(support / "state.json", encodeState(scratchState()).value());
  // Made here, as recovery makes it, so that an input that changes nothing leaves the world as it was.
  fuzzing::writeFile(support / "export.lock", "");

  const fs::path outside = fuzzing::scratch() / "outside";
  fs::create_directories(outside);
  fuzzing::writeFile(outside / "victim.txt", "another program's file\n");
  fuzzing::writeFile(outside / ".vantori-aaaaaaaaaaaa.tmp", "a temporary of another folder\n");
  fuzzing::writeFile(fuzzing::scratch() / "top.txt", "beside the folders\n");

  const fs::path folder = exportFolder();
  fs::create_directories(folder / "sub");
  fuzzing::writeFile(folder / kAnna, "{\"id\":1}\n{\"id\":2}\n{\"id\":3}\n");
  fuzzing::writeFile(folder / kBen, "{\"id\":8}\n{\"id\":9}\n");
  fuzzing::writeFile(folder / kTemporary, "{\"id\":8}\n{\"id\":9}\n{\"id\":10}\n");
  makeFifo(folder / kFifoTemporary);
  fuzzing::writeFile(folder / "plain.txt", "not an export file\n");
  makeFifo(folder / "fifo");
  fuzzing::writeFile(folder / "sub" / "inner.txt", "inside a subfolder\n");
  makeLink("../outside/victim.txt", folder / "link");
  makeLink("../outside", folder / "link-dir");
}

// ---- snapshots ----

struct Node {
  enum class Kind { Regular, Folder, Fifo, Link, Other } kind = Kind::Other;
  files::Identity identity;
  mode_t mode = 0;
  std::string content;  // a regular file's bytes, a link's target
  std::int64_t mtime = 0;

  bool sameAs(const Node& other, bool withTime) const {
    return kind == other.kind && identity == other.identity && mode == other.mode && content == other.content &&
           (!withTime || kind == Kind::Folder || mtime == other.mtime);
  }
};

using Snapshot = std::map<std::string, Node>;  // path relative to the scratch folder

Node nodeAt(const fs::path& path) {
  struct stat info{};
  fuzzing::require(::lstat(path.c_str(), &info) == 0, "the harness can look at its scratch entries");
  Node node;
  node.identity = files::identityOf(info);
  node.mode = info.st_mode & 07777;
  node.mtime = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  if (S_ISREG(info.st_mode)) {
    node.kind = Node::Kind::Regular;
    std::ifstream in(path, std::ios::binary);
    node.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else if (S_ISDIR(info.st_mode)) {
    node.kind = Node::Kind::Folder;
  } else if (S_ISFIFO(info.st_mode)) {
    node.kind = Node::Kind::Fifo;
  } else if (S_ISLNK(info.st_mode)) {
    node.kind = Node::Kind::Link;
    node.content = fs::read_symlink(path).string();
  }
  return node;
}

Snapshot snapshot() {
  Snapshot nodes;
  const fs::path root = fuzzing::scratch();
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    nodes[it->path().lexically_relative(root).string()] = nodeAt(it->path());
  }
  return nodes;
}

// The support folder's own changes: its journal (removed or set aside beside it), the lock, and
// what the harness puts at the journal's place.
bool isJournalOrLock(const std::string& path) {
  return path.starts_with(std::string("support/") + "export-journal") || path == "support/export.lock" ||
         path == "support/journal-target.json";
}

// ---- the model of a trustworthy recovery ----

using Folder = std::map<std::string, Node>;  // the export folder's entries by name

bool isPlain(const std::string& name) { return Exporter::isPlainFileName(name); }

bool isOwnTemporary(const std::string& name) {
  constexpr std::string_view kStart = ".vantori-", kEnd = ".tmp";
  if (name.size() != kStart.size() + 12 + kEnd.size() || !name.starts_with(kStart) || !name.ends_with(kEnd)) return false;
  return std::all_of(name.begin() + kStart.size(), name.end() - kEnd.size(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool committed(const JournalFile& file, const ExportState& state) {
  const auto it = state.chats.find(file.guid);
  return it != state.chats.end() && it->second.fileName == file.fileName &&
         it->second.lastRowID == file.lastRowIDAfter && it->second.epoch == file.epochAfter;
}

// The state shows the append the entry names in progress: the chat's entry names this file and
// still counts the rows from before it.
bool appendInProgress(const JournalFile& file, const ExportState& state) {
  const auto it = state.chats.find(file.guid);
  return it != state.chats.end() && it->second.fileName == file.fileName && it->second.lastRowID == file.lastRowIDBefore;
}

// Whether an entry passes the checks that every name and size in a journal must pass.
bool passesChecks(const JournalFile& file) {
  if (!isPlain(file.fileName)) return false;
  if (file.temporary) return isPlain(*file.temporary) && isOwnTemporary(*file.temporary);
  return file.sizeBefore >= 0;
}

// What acting on one entry may do to `folder`; false when the action cannot be done (recovery
// stops there).
bool act(const JournalFile& file, const ExportState& state, bool checkProgress, Folder& folder) {
  if (!passesChecks(file)) return true;
  if (file.temporary) {
    const std::string& temporary = *file.temporary;
    const auto found = folder.find(temporary);
    if (found == folder.end()) return true;
    if (committed(file, state)) {
      if (found->second.kind != Node::Kind::Regular || temporary == file.fileName) return true;
      const auto target = folder.find(file.fileName);
      if (target != folder.end() && target->second.kind == Node::Kind::Folder) return false;
      folder[file.fileName] = found->second;
      folder.erase(temporary);
      return true;
    }
    if (found->second.kind == Node::Kind::Folder) return false;
    folder.erase(found);
    return true;
  }
  if (committed(file, state) || (checkProgress && !appendInProgress(file, state))) return true;
  const auto found = folder.find(file.fileName);
  if (found == folder.end() || found->second.kind != Node::Kind::Regular || found->second.identity != file.identity) {
    return true;
  }
  if (static_cast<std::int64_t>(found->second.content.size()) > file.sizeBefore) {
    found->second.content.resize(static_cast<std::size_t>(file.sizeBefore));
  }
  return true;
}

// Every export folder recovery may leave: the entries acted on in order, stopped after any of them.
std::vector<Folder> outcomes(const Folder& before, const std::optional<ExportJournal>& journal, bool actsHere,
                             const ExportState& state, bool checkProgress) {
  std::vector<Folder> all = {before};
  if (!journal || !actsHere) return all;
  Folder folder = before;
  for (const JournalFile& file : journal->files) {
    if (!act(file, state, checkProgress, folder)) break;
    all.push_back(folder);
  }
  return all;
}

bool sameFolder(const Folder& expected, const Folder& actual) {
  if (expected.size() != actual.size()) return false;
  for (const auto& [name, node] : expected) {
    const auto found = actual.find(name);
    if (found == actual.end() || !node.sameAs(found->second, false)) return false;
  }
  return true;
}

// ---- reports ----

std::string g_artifactPrefix = "./";
bool g_strict = false;

struct Reported {
  int count = 0;
  std::string firstInput;
};
std::map<std::string, Reported> g_reports;

// Reports `check` broken by `input` (once per input and check).
void report(const std::string& check, const std::string& detail, std::string_view input) {
  static std::string lastInput;
  static std::set<std::string> reportedForInput;
  if (lastInput != input) {
    lastInput = std::string(input);
    reportedForInput.clear();
  }
  if (!reportedForInput.insert(check).second) return;
  if (g_strict) {
    std::fprintf(stderr, "invariant broken: %s (%s)\n", check.c_str(), detail.c_str());
    std::abort();
  }
  Reported& reported = g_reports[check];
  if (++reported.count > 1) return;
  std::size_t hash = std::hash<std::string_view>()(input);
  reported.firstInput = g_artifactPrefix + "report-" + std::to_string(hash);
  std::ofstream(reported.firstInput, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  std::fprintf(stderr, "journal recovery: %s (%s); input kept in %s\n", check.c_str(), detail.c_str(),
               reported.firstInput.c_str());
}

void printReports() {
  for (const auto& [check, reported] : g_reports) {
    std::fprintf(stderr, "reported: %s: %d inputs, the first kept in %s\n", check.c_str(), reported.count,
                 reported.firstInput.c_str());
  }
}

// ---- the watchdog ----

// Unblocks a recovery that hangs in opening a FIFO of the scratch folder, by opening its other end.
class Watchdog {
 public:
  Watchdog() : thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void arm() {
    std::lock_guard guard(mutex_);
    armed_ = true;
    fired_ = false;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    changed_.notify_all();
  }
  // True when the watchdog had to unblock the recovery since arm.
  bool disarm() {
    std::lock_guard guard(mutex_);
    armed_ = false;
    changed_.notify_all();
    return fired_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!armed_) {
        changed_.wait(lock);
        continue;
      }
      if (changed_.wait_until(lock, deadline_, [this] { return stopping_ || !armed_; })) continue;
      fired_ = true;
      // Recovery may be changing the folders meanwhile: no step may throw here.
      std::error_code error;
      for (fs::recursive_directory_iterator it(fuzzing::scratch(), error), end; !error && it != end; it.increment(error)) {
        if (!it->is_fifo(error)) continue;
        // The writer's end succeeds only while a reader waits in open (which then returns), the
        // reader's end frees a writer.
        const FileDescriptor writer(::open(it->path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        const FileDescriptor reader(::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      }
      deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool armed_ = false;
  bool fired_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

// ---- one input ----

std::string substituted(std::string text, const Snapshot& before) {
  const Node& folder = before.at("export");
  std::string path;
  for (const char c : exportFolder().string()) {
    if (c == '"' || c == '\\') path += '\\';
    path += c;
  }
  std::vector<std::pair<std::string, std::string>> values = {
      {"@F", path}, {"@D", std::to_string(folder.identity.device)}, {"@I", std::to_string(folder.identity.inode)}};
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    values.emplace_back("@" + std::to_string(i), std::to_string(before.at("export/" + kEntries[i]).identity.inode));
  }
  values.emplace_back("@8", std::to_string(before.at("outside/victim.txt").identity.inode));
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    for (const auto& [placeholder, value] : values) {
      if (text.compare(at, placeholder.size(), placeholder) == 0) {
        out += value;
        at += placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[at++];
  }
  return out;
}

enum class JournalKind { File, Link, Fifo, Folder };

// What stands at the journal's place, as the input's first line says; the rest is the text.
JournalKind journalKind(std::string& text) {
  for (const auto& [line, kind] : {std::pair{"#link\n", JournalKind::Link}, std::pair{"#fifo\n", JournalKind::Fifo},
                                   std::pair{"#dir\n", JournalKind::Folder}}) {
    if (text.starts_with(line)) {
      text.erase(0, std::string_view(line).size());
      return kind;
    }
  }
  return JournalKind::File;
}

void placeJournal(JournalKind kind, const std::string& text) {
  const fs::path journal = supportFolder() / kJournal;
  switch (kind) {
    case JournalKind::File:
      fuzzing::writeFile(journal, text);
      break;
    case JournalKind::Link:
      fuzzing::writeFile(supportFolder() / "journal-target.json", text);
      makeLink("journal-target.json", journal);
      break;
    case JournalKind::Fifo:
      makeFifo(journal);
      break;
    case JournalKind::Folder:
      fs::create_directories(journal / "inside");
      break;
  }
}

// Removes what the last input put at the journal's place, and what recovery set aside.
void clearJournals() {
  for (const fs::directory_entry& entry : fs::directory_iterator(supportFolder())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("export-journal") || name == "journal-target.json") fs::remove_all(entry.path());
  }
}

// Whether the journal's names could reach beyond the scratch folder (only acted on under Landlock).
bool reachesFar(const std::optional<ExportJournal>& journal) {
  if (!journal) return false;
  const auto far = [](const std::string& name) {
    return name.starts_with("/") || name.find("..") != std::string::npos;
  };
  return std::any_of(journal->files.begin(), journal->files.end(), [&far](const JournalFile& file) {
    return far(file.fileName) || (file.temporary && far(*file.temporary));
  });
}

bool g_confined = false;

std::string describe(const std::string& name, const Folder& before, const Folder& after) {
  const auto show = [](const Folder& folder, const std::string& entry) -> std::string {
    const auto found = folder.find(entry);
    if (found == folder.end()) return "absent";
    return "inode " + std::to_string(found->second.identity.inode) + ", " + std::to_string(found->second.content.size()) +
           " bytes";
  };
  return name + ": " + show(before, name) + " -> " + show(after, name);
}

// The folder of the scratch world the journal names, when it is that folder (same identity):
// recovery may act there. Its path relative to the scratch folder ("" for the scratch folder).
std::optional<std::string> actedFolder(const std::optional<ExportJournal>& journal, const Snapshot& before) {
  if (!journal) return std::nullopt;
  std::error_code error;
  const auto opened = files::Folder::open(journal->folder, error);
  if (!opened || opened->identity() != journal->folderIdentity) return std::nullopt;
  struct stat root{};
  if (::stat(fuzzing::scratch().c_str(), &root) == 0 && files::identityOf(root) == opened->identity()) return "";
  for (const auto& [path, node] : before) {
    if (node.kind == Node::Kind::Folder && node.identity == opened->identity()) return path;
  }
  return std::nullopt;
}

// The name of `path` inside `folder` when it is an entry directly in it.
std::optional<std::string> childOf(const std::string& folder, const std::string& path) {
  const std::string prefix = folder.empty() ? "" : folder + "/";
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
  const std::string name = path.substr(prefix.size());
  if (name.find('/') != std::string::npos) return std::nullopt;
  return name;
}

void checkOne(std::string_view input) {
  static Snapshot pristine = [] {
    buildWorld();
    return snapshot();
  }();
  const Snapshot& before = pristine;
  std::string text = substituted(std::string(input), before);
  const JournalKind kind = journalKind(text);
  // Only a journal that is a file of its own may be acted on.
  const std::optional<ExportJournal> journal = kind == JournalKind::File ? decodeJournal(text) : std::nullopt;
  const std::optional<std::string> acted = actedFolder(journal, before);
  if (!g_confined && (reachesFar(journal) || reachesFar(decodeJournal(text)) || (journal && !acted))) return;
  clearJournals();
  placeJournal(kind, text);

  static Watchdog watchdog;
  const ExportStore store(supportFolder());
  watchdog.arm();
  const std::optional<std::string> first = Exporter::recover(store);
  const std::optional<std::string> second = Exporter::recover(store);
  if (watchdog.disarm()) report("recovery blocked on a FIFO", "unblocked after 2 s", input);
  const Snapshot after = snapshot();

  // Outside the folder the journal names: nothing but the journal and the lock.
  const std::string folderPath = acted.value_or("export");
  std::set<std::string> paths;
  for (const auto& [path, node] : before) paths.insert(path);
  for (const auto& [path, node] : after) paths.insert(path);
  Folder folderBefore, folderAfter;
  for (const std::string& path : paths) {
    const auto was = before.find(path);
    const auto is = after.find(path);
    if (const auto name = childOf(folderPath, path); name && !isJournalOrLock(path)) {
      if (was != before.end()) folderBefore[*name] = was->second;
      if (is != after.end()) folderAfter[*name] = is->second;
      continue;
    }
    if (isJournalOrLock(path)) continue;
    const bool same = was != before.end() && is != after.end() && was->second.sameAs(is->second, true);
    if (same) continue;
    const std::string detail = path + (was == before.end() ? " appeared" : is == after.end() ? " vanished" : " changed");
    if (path.starts_with(folderPath + "/")) {
      report("recovery changed an entry inside a subfolder of the export folder", detail, input);
    } else {
      report("recovery changed something outside the export folder", detail, input);
    }
  }

  // Inside it: what the checked entries make of it.
  const ExportState state = scratchState();
  const auto matches = [&](bool checkProgress) {
    const std::vector<Folder> allowed = outcomes(folderBefore, journal, acted.has_value(), state, checkProgress);
    return std::any_of(allowed.begin(), allowed.end(), [&](const Folder& folder) { return sameFolder(folder, folderAfter); });
  };
  const bool explained = matches(true);
  if (!explained) {
    std::string changed;
    for (const auto& [name, node] : folderBefore) {
      const auto found = folderAfter.find(name);
      if (found == folderAfter.end() || !node.sameAs(found->second, false)) {
        changed = describe(name, folderBefore, folderAfter);
        break;
      }
    }
    for (const auto& [name, node] : folderAfter) {
      if (changed.empty() && !folderBefore.contains(name)) changed = describe(name, folderBefore, folderAfter);
    }
    if (matches(false)) {
      report("recovery cut a committed file (the state shows no append to it in progress)", changed, input);
    } else {
      report("recovery made a change no checked journal entry explains", changed, input);
    }
  }

  // A journal whose every entry passes the checks, once recovery says it is done, is done whole
  // and gone from its place.
  const bool sound = journal && acted && std::all_of(journal->files.begin(), journal->files.end(), passesChecks);
  if (explained && sound && !second) {
    const Folder whole = outcomes(folderBefore, journal, true, state, true).back();
    if (!sameFolder(whole, folderAfter)) report("recovery left a sound journal's changes undone", folderPath, input);
  }
  if (!second && after.contains(std::string("support/") + kJournal)) {
    report("the journal stays at its place after recovery succeeded", "", input);
  }

  if (second) report("a bad journal blocks every run", *second, input);
  // The journal's path, or the name it was set aside under beside it.
  const std::string journalPath = (supportFolder() / "export-journal").string();
  for (const auto& error : {first, second}) {
    if (error && error->find(journalPath) == std::string::npos) report("a recovery error does not name the journal", *error, input);
  }

  // The next input starts from the same world: rebuilt when anything but the journal changed.
  const auto kept = [](const Snapshot& nodes) {
    Snapshot out;
    for (const auto& [path, node] : nodes) {
      if (!path.starts_with(std::string("support/") + "export-journal") && path != "support/journal-target.json") {
        out.emplace(path, node);
      }
    }
    return out;
  };
  const Snapshot now = kept(after), then = kept(before);
  if (now.size() != then.size() || !std::equal(now.begin(), now.end(), then.begin(), [](const auto& a, const auto& b) {
        return a.first == b.first && a.second.sameAs(b.second, true);
      })) {
    buildWorld();
    pristine = snapshot();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* strict = std::getenv("VANTORI_FUZZ_JOURNAL_STRICT");
  g_strict = strict != nullptr && std::string(strict) == "1";
  for (int i = 1; i < *argc; ++i) {
    const std::string argument = (*argv)[i];
    if (argument.starts_with("-artifact_prefix=")) g_artifactPrefix = argument.substr(17);
  }
  std::vector<fs::path> writable = fuzzing::fuzzerOutputFolders(*argc, *argv);
  writable.push_back(fuzzing::scratch());
  fuzzing::supportFolder();
  g_confined = fuzzing::confineChanges(writable);
  if (!g_confined) {
    std::fprintf(stderr, "journal recovery: no Landlock here; journals naming \"..\" or absolute paths are not acted on\n");
  }
  std::atexit(printReports);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    checkOne(fuzzing::asText(data, size));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "the harness failed: %s\n", error.what());
    std::abort();
  }
  return 0;
}
