#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/backup_keybag.h"
#include "contacts/contact_names.h"
#include "db/chat_info.h"
#include "db/chat_list_follower.h"
#include "db/messages_db.h"
#include "db/messages_source.h"
#include "export/exporter.h"
#include "export/manifest_item.h"
#include "export/run_signature.h"
#include "export/sync_result.h"
#include "platform/clock.h"
#include "session/places.h"

namespace vantori {

class SyncServer;

// What every step of a session reads: the places, the Messages source, the region phone numbers
// are read in and the keys of an encrypted backup source. A value: each worker gets its own copy
// (the keys are shared, never changed).
struct SessionContext {
  Places places;
  std::filesystem::path source;  // a database file or an iPhone backup folder
  std::string region;            // "" for none
  // The keys an encrypted backup that changed since its copy is decrypted with; none when no
  // password is at hand.
  std::shared_ptr<const backup::BackupKeys> keys;

  bool operator==(const SessionContext&) const = default;
};

// Why the Messages history could not be read: where (the path given, or the file of a backup that
// failed), the cause, and both as one line for a command line.
struct ReadProblem {
  std::filesystem::path path;
  std::string cause;
  std::string message;

  bool operator==(const ReadProblem&) const = default;
};

// A chat list, or why it could not be read.
struct ChatsOutcome {
  std::optional<std::vector<ChatInfo>> chats;
  ReadProblem problem;  // set when there are no chats

  bool operator==(const ChatsOutcome&) const = default;
};

// What reading a source anew gives: its names and its chat list.
struct LoadOutcome {
  ContactNames names;
  ChatsOutcome chats;
};

// Start-up: what a killed run left, resolved before anything reads the export files, then the
// names and the chat list.
struct StartOutcome {
  // Set when a journal was set aside or could not be acted on: the text to show once.
  std::optional<std::string> recovery;
  LoadOutcome loaded;
};

// A source as one step of a run resolved it, for the next step of the same run: the source, or
// what stopped it.
struct Resolution {
  std::optional<MessagesSource> source;
  std::exception_ptr failure;
};

// The first step of an automatic round: whether a run is due, and what the run goes on from.
struct RoundCheck {
  // False when nothing the last run read or left has changed: a run would add nothing.
  bool due = false;
  // The source, resolved once for the round (or why it could not be: the run then says so).
  Resolution source;
  // What a run would read and leave now; the run remembers it with what it leaves.
  RunSignature before;
  std::set<std::string> selected;
  std::filesystem::path folder;
};

// One export run.
struct RunOutcome {
  SyncResult result;
  // The names the run exported with.
  ContactNames names;
  // What the run saw and left, for the next round's check to compare with; none after an error or
  // a skip, so that the next round runs again.
  std::optional<RunSignature> ran;
  // The chat list after the run, read with the run's own reader; none when not asked for.
  std::optional<ChatsOutcome> chats;
  // True when the run failed because the Messages history could not be read (its source or its
  // reader), rather than on the export folder's side.
  bool sourceFailed = false;
};

// A transfer's first step: the source resolved once and the names, for the chat's title.
struct TransferStart {
  Resolution source;
  ContactNames names;
};

// A transfer's export: the one chat brought up to date, and its servable item (its first
// manifest item) when the run had no error.
struct TransferOutcome {
  SyncResult result;
  std::optional<ManifestItem> item;
};

// One run's view of a session's source: resolved once, when first needed, with one reader of it.
// Made and used by one thread at a time; every operation blocks.
class SourceRun {
 public:
  // A run over `context`'s source, resolved (with the context's keys) when first needed, unless an earlier step of the same
  // run resolved it (or failed to) already.
  explicit SourceRun(SessionContext context, Resolution resolved = {});
  ~SourceRun();
  SourceRun(const SourceRun&) = delete;
  SourceRun& operator=(const SourceRun&) = delete;

  const SessionContext& context() const { return context_; }

  // The resolved source; throws SourceError when it cannot be resolved (at each call, the error of
  // the one attempt).
  const MessagesSource& source();
  // The resolved source, or none when it cannot be resolved. Never throws.
  std::optional<MessagesSource> resolvedSource();
  // The source as resolved so far (resolving it first), for the next step of the same run.
  Resolution resolution();
  // The run's reader of it, opened once; throws SourceError or DBError.
  const MessagesDB& reader();
  // What made source() or reader() throw, as one problem; for a caught exception of theirs.
  ReadProblem problemOf(const std::exception& error) const;
  // True once source() or reader() has failed in this run.
  bool readFailed() const { return failure_ != nullptr || readerFailed_; }

  // The contact names: the backup's address book when the source is a backup that has one, then
  // the vCard folder; numbers read in the region, their parsed forms kept in the cache folder.
  // Never throws: an unreadable source still leaves the vCard folder.
  ContactNames names();

  // The signature of a run of `selected` into `folder` now (the selection, the database, the
  // vCards, the state file and the export files); one that matches nothing when the source cannot
  // be resolved. `previous` saves reading an unchanged state file. Never throws.
  RunSignature signature(const std::set<std::string>& selected, const std::filesystem::path& folder,
                         const RunSignature* previous = nullptr);

  // One export run of `chats` with this run's reader into `folder`, the state in the support
  // folder; the default export folder is made private. Never throws: failures (the source, the
  // reader) come back as texts in `errors`.
  SyncResult sync(const std::vector<ChatInfo>& chats, const ContactNames& names, const std::filesystem::path& folder,
                  Exporter::SyncOptions options = {});

  // The chat list through `chatList` (which keeps what it read between reloads), or why it
  // could not be read. Never throws.
  ChatsOutcome chats(ChatListFollower& chatList);

 private:
  SessionContext context_;
  std::optional<MessagesSource> source_;
  std::exception_ptr failure_;  // why the source could not be resolved
  std::unique_ptr<MessagesDB> reader_;
  bool readerFailed_ = false;  // the database did not open
};

// The export session the tray program and vantori-export share: each operation is one run over the
// session's source (resolved once, one reader), blocking, returning one typed outcome; callers run
// them on a worker and keep what they remember (the last run's signature) themselves. A value;
// any thread, one operation at a time per chat list.
class ExportSession {
 public:
  explicit ExportSession(SessionContext context) : context_(std::move(context)) {}

  const SessionContext& context() const { return context_; }

  // Start-up: settles what a killed run left (Exporter::recover), then load().
  StartOutcome start(ChatListFollower& chatList) const;

  // The names and the chat list of the source.
  LoadOutcome load(ChatListFollower& chatList) const;

  // The chat list of the source.
  ChatsOutcome readChats(ChatListFollower& chatList) const;

  // The automatic round's check: resolves the source and takes the signature of a run of
  // `selected` into `folder`; due unless it equals `last`.
  RoundCheck check(const std::set<std::string>& selected, const std::filesystem::path& folder,
                   const std::optional<RunSignature>& last) const;

  // The automatic round's run after a due `check`: exports `chats` (none: the chats of the check's
  // selection that the source still has, named by its reader) into the check's folder, skipping
  // when another run holds the export lock (`result.skipped`); then the signature after it, and,
  // with `chatList`, the chat list. A selection whose chats are all gone runs nothing.
  RunOutcome runRound(const RoundCheck& check, const std::optional<std::vector<ChatInfo>>& chats,
                      ChatListFollower* chatList) const;

  // A "sync now" run: the signature before, the names, the export of `chats` into `folder`
  // (waiting for another run), the signature after and, with `chatList`, the chat list.
  RunOutcome syncNow(const std::set<std::string>& selected, const std::vector<ChatInfo>& chats,
                     const std::filesystem::path& folder, ChatListFollower* chatList) const;

  // A transfer's first step: resolves the source and reads the names.
  TransferStart beginTransfer() const;

  // A transfer's export of `chat` into `folder` over the source `start` resolved, then its item.
  TransferOutcome exportForTransfer(const TransferStart& start, const ChatInfo& chat,
                                    const std::filesystem::path& folder) const;

 private:
  SessionContext context_;
};

// The local server of a session: the support folder's pairing (made when missing), the
// exporter's manifest there as what it may serve, `clock` for its tickets. Not started. Blocking.
std::unique_ptr<SyncServer> makeServer(const Places& places, std::shared_ptr<const Clock> clock);

}  // namespace vantori
