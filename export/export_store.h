#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "export/export_journal.h"
#include "export/export_state.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"

namespace vantori {

// The exporter's files in the support folder: the export state ("state.json"), the journal of a
// run in progress ("export-journal.json") and the lock that keeps runs one at a time
// ("export.lock"). Any thread; the lock is between processes (and between runs of one process).
class ExportStore {
 public:
  explicit ExportStore(std::filesystem::path supportFolder);

  // The most a state file may hold: far above what any history's state holds (a few hundred
  // bytes a chat), and low enough that a planted huge file cannot exhaust memory.
  static constexpr std::size_t kMaxStateBytes = 64u << 20;

  const std::filesystem::path& folder() const { return folder_; }
  // Where the journal of a run in progress lies.
  std::filesystem::path journalPath() const;

  // The state; empty when missing, unreadable or malformed. Never fails.
  ExportState loadState() const;
  // The state and which file it was read from (none when there was none to read).
  ExportState loadState(std::optional<files::Identity>& read) const;
  // Which file the state is now; none when there is none.
  std::optional<files::Identity> stateIdentity() const;
  // Replaces the state atomically; the failure, if any (the old file then stays).
  std::error_code saveState(const ExportState& state) const;

  // The journal a run left; none without one, and none with `error` set when one is there but
  // cannot be read.
  std::optional<ExportJournal> loadJournal(std::error_code& error) const;
  // The journal, or none when there is none or it cannot be read (for readers that only look).
  std::optional<ExportJournal> peekJournal() const;
  // Writes the journal atomically and durably, before the changes it names.
  std::error_code saveJournal(const ExportJournal& journal) const;
  // Removes the journal; its absence is no failure.
  std::error_code removeJournal() const;
  // Renames whatever stands at the journal's name (never followed) to
  // "export-journal.rejected-<UTC time>" beside it, so that it is kept but never acted on; `asName`
  // gets the new name. The failure, if any (the entry then stays).
  std::error_code setAsideJournal(std::string& asName) const;

  // Held while a run reads and writes the state and the export files; released when dropped.
  class Lock {
   public:
    explicit Lock(FileDescriptor fd) : fd_(std::move(fd)) {}

   private:
    FileDescriptor fd_;
  };

  enum class WhenBusy { Wait, Skip };

  // Takes the lock. When another run holds it: waits (calling `onWaiting` once after
  // `notifyAfter`) or, with Skip, gives none with `error` clear. None with `error` set when the
  // lock file cannot be made.
  std::optional<Lock> lock(WhenBusy whenBusy, const std::function<void()>& onWaiting, std::error_code& error,
                           std::chrono::milliseconds notifyAfter = std::chrono::seconds(1)) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace vantori
