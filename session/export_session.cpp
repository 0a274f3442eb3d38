/*
 * Runs the steps of an export session: reading names and chats, checking whether a round is due,
 * exporting, and preparing a transfer. Each ExportSession operation makes a short-lived SourceRun,
 * which resolves the Messages source and opens its reader when first needed and shares them among
 * its steps. Where one job spans two calls, a Resolution carries the source, or the error that
 * stopped it, from check to runRound and from beginTransfer to exportForTransfer. Signatures taken
 * before and after an export form the record that the next check compares with.
 */
#include "session/export_session.h"

#include <exception>
#include <utility>

#include "export/export_store.h"
#include "server/sync_server.h"
#include "storage/pairing_store.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// The state file a run reads, without making the support folder.
fs::path stateFile(const Places& places) { return places.support.folder / "state.json"; }

}  // namespace

SourceRun::SourceRun(SessionContext context, Resolution resolved)
    : context_(std::move(context)), source_(std::move(resolved.source)), failure_(std::move(resolved.failure)) {}

SourceRun::~SourceRun() = default;

// Keeps either outcome of the one attempt: the source, or the exception that later calls throw
// again. An outcome handed in by the constructor counts as that attempt.
const MessagesSource& SourceRun::source() {
  if (failure_) std::rethrow_exception(failure_);
  if (!source_) {
    try {
      source_ = MessagesSource::resolve(context_.source, context_.places.cacheFolder(), context_.keys.get());
    } catch (...) {
      // Resolved once per run: a later step meets the same error without trying again.
      failure_ = std::current_exception();
      throw;
    }
  }
  return *source_;
}

// The call is made for its effect on the members: after it, one of `source_` and `failure_` is
// set.
Resolution SourceRun::resolution() {
  (void)resolvedSource();
  return {source_, failure_};
}

std::optional<MessagesSource> SourceRun::resolvedSource() {
  try {
    return source();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A failed open is remembered in `readerFailed_` but not its exception, so another call tries to
// open again. source() is called outside the try, as its failure is already held in `failure_`.
const MessagesDB& SourceRun::reader() {
  if (!reader_) {
    const MessagesSource& resolved = source();
    try {
      reader_ = std::make_unique<MessagesDB>(resolved.database().string());
    } catch (...) {
      readerFailed_ = true;
      throw;
    }
  }
  return *reader_;
}

ReadProblem SourceRun::problemOf(const std::exception& error) const {
  // A SourceError brings its own path, cause and text. Other errors are given the session's source
  // as path, and all but a busy database get it as a prefix too.
  if (const auto* source = dynamic_cast<const SourceError*>(&error)) {
    return {source->path, source->cause, source->message};
  }
  // A busy database's message names the database itself.
  if (const auto* busy = dynamic_cast<const DBBusyError*>(&error)) return {context_.source, busy->message, busy->message};
  return {context_.source, error.what(), context_.source.string() + ": " + error.what()};
}

ContactNames SourceRun::names() {
  // With no source the address book is simply absent, and the vCard folder is still read.
  const std::optional<MessagesSource> resolved = resolvedSource();
  return ContactNames::loadWithPhoneBook(resolved ? resolved->addressBook() : std::nullopt, context_.places.vcards,
                                         {context_.region, context_.places.cacheFolder()});
}

RunSignature SourceRun::signature(const std::set<std::string>& selected, const fs::path& folder,
                                  const RunSignature* previous) {
  const std::optional<MessagesSource> resolved = resolvedSource();
  if (!resolved) return {};
  return runSignature(resolved->database(), context_.places.vcards, selected, folder, stateFile(context_.places),
                      previous);
}

SyncResult SourceRun::sync(const std::vector<ChatInfo>& chats, const ContactNames& names, const fs::path& folder,
                           Exporter::SyncOptions options) {
  const MessagesDB* db = nullptr;
  try {
    // Opened before the export starts, so an unreadable source ends the run as an error text
    // before the store or the folder is touched.
    db = &reader();
  } catch (const SourceError& error) {
    return SyncResult{0, 0, {error.message}};
  } catch (const std::exception& error) {
    return SyncResult{0, 0, {error.what()}};
  }
  // Replaces whatever default folder the caller's options held.
  options.defaultFolder = context_.places.defaultOutputFolder();
  // The one export call of the program: the tray's runs and transfers, and every run of the tools.
  return Exporter::sync(ExportStore(context_.places.supportFolder()), *db, chats, names, folder, options);
}

ChatsOutcome SourceRun::chats(ChatListFollower& chatList) {
  try {
    return {chatList.chats(reader()), {}};
  } catch (const std::exception& error) {
    return {std::nullopt, problemOf(error)};
  }
}

StartOutcome ExportSession::start(ChatListFollower& chatList) const {
  StartOutcome outcome;
  // Must come before load, so that an interrupted run is settled before anything else is read.
  outcome.recovery = Exporter::recover(ExportStore(context_.places.supportFolder()));
  outcome.loaded = load(chatList);
  return outcome;
}

LoadOutcome ExportSession::load(ChatListFollower& chatList) const {
  SourceRun run(context_);
  LoadOutcome outcome;
  outcome.names = run.names();
  outcome.chats = run.chats(chatList);
  return outcome;
}

ChatsOutcome ExportSession::readChats(ChatListFollower& chatList) const {
  SourceRun run(context_);
  return run.chats(chatList);
}

RoundCheck ExportSession::check(const std::set<std::string>& selected, const fs::path& folder,
                                const std::optional<RunSignature>& last) const {
  SourceRun run(context_);
  RoundCheck check;
  // Passing the last signature lets an unchanged state file go unread.
  check.before = run.signature(selected, folder, last ? &*last : nullptr);
  check.source = run.resolution();
  // Due when there is no earlier run to compare with, or when anything in the signature differs.
  // An unresolved source gives a signature that matches nothing, so the round runs and reports the
  // failure.
  check.due = !last || *last != check.before;
  check.selected = selected;
  check.folder = folder;
  return check;
}

RunOutcome ExportSession::runRound(const RoundCheck& check, const std::optional<std::vector<ChatInfo>>& chats,
                                   ChatListFollower* chatList) const {
  // Goes on from the check's resolution; if that failed, the same error is thrown again without a
  // new attempt.
  SourceRun run(context_, check.source);
  RunOutcome outcome;
  std::vector<ChatInfo> picked;
  if (chats) {
    // A list given by the caller is exported as it is, even when empty; the early return for no
    // chats applies to the lookup below.
    picked = *chats;
  } else {
    try {
      // Chats selected but gone from the history are left out, as the tray program does.
      const std::vector<std::string> words(check.selected.begin(), check.selected.end());
      for (const auto& chat : run.reader().chatsNamed(words)) {
        if (chat) picked.push_back(*chat);
      }
    } catch (const std::exception& error) {
      outcome.result.errors.push_back(run.problemOf(error).message);
      outcome.sourceFailed = true;
      return outcome;
    }
    if (picked.empty()) return outcome;
  }
  outcome.names = run.names();
  Exporter::SyncOptions options;
  // An automatic round gives way to a run in progress instead of waiting for it.
  options.skipWhenBusy = true;
  outcome.result = run.sync(picked, outcome.names, check.folder, options);
  // Both parts are needed: errors with a readable source come from the export side.
  outcome.sourceFailed = !outcome.result.errors.empty() && run.readFailed();
  // A skipped run read nothing: the next check must run it.
  if (outcome.result.errors.empty() && !outcome.result.skipped) {
    // The second signature is taken after the export, as the run itself may change the state file
    // and the export files that it covers.
    outcome.ran = ranFrom(check.before, run.signature(check.selected, check.folder));
  }
  if (chatList != nullptr) outcome.chats = run.chats(*chatList);
  return outcome;
}

RunOutcome ExportSession::syncNow(const std::set<std::string>& selected, const std::vector<ChatInfo>& chats,
                                  const fs::path& folder, ChatListFollower* chatList) const {
  SourceRun run(context_);
  RunOutcome outcome;
  // Taken before the export, so that the record starts from what the run was about to read.
  const RunSignature before = run.signature(selected, folder);
  outcome.names = run.names();
  // Default options, so this run waits for another one where runRound would skip.
  outcome.result = run.sync(chats, outcome.names, folder);
  outcome.sourceFailed = !outcome.result.errors.empty() && run.readFailed();
  if (outcome.result.errors.empty() && !outcome.result.skipped) {
    outcome.ran = ranFrom(before, run.signature(selected, folder));
  }
  if (chatList != nullptr) outcome.chats = run.chats(*chatList);
  return outcome;
}

TransferStart ExportSession::beginTransfer() const {
  SourceRun run(context_);
  TransferStart start;
  start.source = run.resolution();
  // Uses the source resolved just above; if that failed, the names come from the vCard folder
  // alone.
  start.names = run.names();
  return start;
}

TransferOutcome ExportSession::exportForTransfer(const TransferStart& start, const ChatInfo& chat,
                                                 const fs::path& folder) const {
  SourceRun run(context_, start.source);
  TransferOutcome outcome;
  outcome.result = run.sync({chat}, start.names, folder);
  // After an error `item` stays empty, so no item is offered from a failed export.
  if (!outcome.result.errors.empty()) return outcome;
  // Asks for this one chat; an empty manifest also leaves `item` unset although the run had no
  // error.
  std::vector<ManifestItem> items = Exporter::manifest(ExportStore(context_.places.supportFolder()), folder, {chat.guid});
  if (!items.empty()) outcome.item = std::move(items.front());
  return outcome;
}

std::unique_ptr<SyncServer> makeServer(const Places& places, std::shared_ptr<const Clock> clock) {
  const fs::path support = places.supportFolder();
  SyncServer::Options options;
  options.clock = std::move(clock);
  // The callback owns its copy of the store, since the server calls it long after this function
  // has returned.
  return std::make_unique<SyncServer>(
      PairingStore(support).loadOrReset(),
      [store = ExportStore(support)](const fs::path& folder, const std::set<std::string>& guids) {
        return Exporter::manifest(store, folder, guids);
      },
      std::move(options));
}

}  // namespace vantori
