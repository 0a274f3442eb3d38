/*
 * Keeps the export state, the journal and the run lock as three files in one support folder. A
 * state that cannot be read or decoded counts as empty, while a journal that cannot be decoded is
 * reported as an error, as it may describe changes still to be undone. The load and save methods
 * do not take the lock themselves, so a run that must be alone has to hold the result of lock()
 * around them.
 */
#include "export/export_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

namespace vantori {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStateFile = "state.json";
constexpr const char* kJournalFile = "export-journal.json";
// Far above what any run's journal holds (a few hundred bytes a changed chat).
constexpr std::size_t kMaxJournalBytes = 16u << 20;
// Nothing here deletes this file: flock belongs to the opened file, so a run that recreated it
// would lock a different one and both would go on.
constexpr const char* kLockFile = "export.lock";

// Must directly follow the failing call, before anything else can change errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

ExportStore::ExportStore(fs::path supportFolder) : folder_(std::move(supportFolder)) {}

ExportState ExportStore::loadState() const {
  std::optional<files::Identity> ignored;
  return loadState(ignored);
}

ExportState ExportStore::loadState(std::optional<files::Identity>& read) const {
  read.reset();
  std::error_code error;
  struct stat info{};
  const auto bytes = files::readRegular(folder_ / kStateFile, info, error, kMaxStateBytes);
  if (!bytes) return {};
  // Set before decoding, so a malformed file still reports its identity along with the empty
  // state.
  read = files::identityOf(info);
  auto state = decodeState(*bytes);
  return state ? std::move(*state) : ExportState{};
}

std::optional<files::Identity> ExportStore::stateIdentity() const {
  struct stat info{};
  // lstat does not follow a symbolic link, so a link put there shows its own identity, not its
  // target's.
  if (::lstat((folder_ / kStateFile).c_str(), &info) != 0) return std::nullopt;
  return files::identityOf(info);
}

std::error_code ExportStore::saveState(const ExportState& state) const {
  const auto bytes = encodeState(state);
  // Failing before the write leaves the saved state as it was.
  if (!bytes) return std::make_error_code(std::errc::illegal_byte_sequence);
  return files::writeAtomic(folder_ / kStateFile, *bytes, 0600);
}

std::optional<ExportJournal> ExportStore::loadJournal(std::error_code& error) const {
  struct stat info{};
  const auto bytes = files::readRegular(folder_ / kJournalFile, info, error, kMaxJournalBytes);
  if (!bytes) return std::nullopt;
  auto journal = decodeJournal(*bytes);
  if (!journal) error = std::make_error_code(std::errc::illegal_byte_sequence);
  return journal;
}

std::optional<ExportJournal> ExportStore::peekJournal() const {
  std::error_code ignored;
  return loadJournal(ignored);
}

std::error_code ExportStore::saveJournal(const ExportJournal& journal) const {
  return files::writeAtomic(folder_ / kJournalFile, encodeJournal(journal), 0600);
}

fs::path ExportStore::journalPath() const { return folder_ / kJournalFile; }

std::error_code ExportStore::setAsideJournal(std::string& asName) const {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = std::string("export-journal.rejected-") + stamp;
  // Two set aside within a second get told apart by a count, never by replacing the first.
  for (int attempt = 1; attempt <= 100; ++attempt) {
    // Names run from the bare stamp through `-2` up to `-100`. `asName` holds the last one tried,
    // even on failure.
    asName = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    // The kernel tests for the target and renames in one step, so no other process can slip a file
    // in between.
    if (::renameat2(AT_FDCWD, journalPath().c_str(), AT_FDCWD, (folder_ / asName).c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno != EEXIST) return lastError();
  }
  return std::make_error_code(std::errc::file_exists);
}

std::error_code ExportStore::removeJournal() const {
  // A journal already gone counts as removed, so the call can be repeated.
  if (::unlink((folder_ / kJournalFile).c_str()) != 0 && errno != ENOENT) return lastError();
  return {};
}

// Ends in one of three ways: a Lock; nothing with `error` clear, when another run holds it under
// Skip; nothing with `error` set, when opening or locking failed.
std::optional<ExportStore::Lock> ExportStore::lock(WhenBusy whenBusy, const std::function<void()>& onWaiting,
                                                   std::error_code& error,
                                                   std::chrono::milliseconds notifyAfter) const {
  error.clear();
  int fd;
  do {
    fd = ::open((folder_ / kLockFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  FileDescriptor file(fd);
  if (!file) {
    error = lastError();
    return std::nullopt;
  }
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return Lock(std::move(file));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      error = lastError();
      return std::nullopt;
    }
    if (whenBusy == WhenBusy::Skip) return std::nullopt;
    // With `notifyAfter` at 1000 ms, about 100 tries 10 ms apart pass in silence before
    // `onWaiting` is called, so a short wait goes unmentioned. At zero the first busy try calls
    // it.
    if (!told && std::chrono::steady_clock::now() - start >= notifyAfter) {
      told = true;
      if (onWaiting) onWaiting();
      // Said once; from here on the kernel wakes us when the other run is done.
      int result;
      do {
        result = ::flock(file.get(), LOCK_EX);
      } while (result != 0 && errno == EINTR);
      if (result == 0) return Lock(std::move(file));
      error = lastError();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vantori
