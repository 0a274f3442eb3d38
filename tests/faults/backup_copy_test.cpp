// Private copies of a backup made by processes of their own: copies killed with SIGKILL part-way
// leave nothing once the next copy has run, and processes copying at once (one of them stopped
// in the middle while the other runs whole) each end with a complete copy.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/iphone_backup.h"
#include "platform/file_descriptor.h"
#include "sample/backup_builder.h"
#include "sample/temp_dir.h"
#include "tests/faults/fault_support.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Large enough that a copy takes far longer than a signal takes to arrive.
constexpr std::size_t kDatabaseBytes = 32 << 20;

void writeText(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A backup whose Messages database is large, and an empty cache folder for its copies.
struct BigBackup {
  testing::TempDir dir;
  fs::path device = dir.path() / "Backups" / "00008110-000A1B2C3D4E5F60";
  fs::path cache = dir.path() / "cache" / "VantoriSync";
  fs::path copies = cache / "backups";
  testing::BackupBuilder builder{device};

  BigBackup() {
    std::string database(kDatabaseBytes, '\0');
    for (std::size_t i = 0; i < database.size(); ++i) database[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    writeText(dir.path() / "scratch" / "sms.db", database);
    writeText(dir.path() / "scratch" / "sms.db-wal", "newest");
    builder.store("HomeDomain", "Library/SMS/sms.db", dir.path() / "scratch" / "sms.db");
    builder.store("HomeDomain", "Library/SMS/sms.db-wal", dir.path() / "scratch" / "sms.db-wal");
    fs::create_directories(copies);
    fs::permissions(cache, fs::perms::owner_all);
    fs::permissions(copies, fs::perms::owner_all);
  }

  // A copy in a process of its own.
  std::unique_ptr<testing::ChildProcess> startCopy() const {
    return std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{VANTORI_FAULT_BACKUP, device.string(), cache.string()});
  }

  // A new backup run rewrites the WAL in place.
  void newRun(const std::string& wal) const {
    writeText(*backup::storedFile(device, "HomeDomain", "Library/SMS/sms.db-wal"), wal);
  }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(copies)) names.insert(entry.path().filename().string());
    return names;
  }

  std::set<std::string> scratchFolders() const {
    std::set<std::string> names;
    for (const std::string& name : entries()) {
      if (name.starts_with(".new-")) names.insert(name);
    }
    return names;
  }

  // Starts again from an empty copies folder (after a copy that ran whole before it could be caught).
  void clearCopies() const {
    for (const std::string& name : entries()) {
      if (!name.starts_with(".new-")) fs::remove_all(copies / name);
    }
  }
};

// The folders made in a folder, as inotify reports them.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (!fd_ || ::inotify_add_watch(fd_.get(), folder.c_str(), IN_CREATE) < 0) {
      throw std::runtime_error("inotify failed");
    }
  }

  // The name of the next folder made; nothing when none comes within `timeout` (a guard against a
  // copy that never starts, not a wait for one that does).
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      alignas(inotify_event) char buffer[4096];
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_ISDIR) != 0 && event->len > 0) pending_.push_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (!pending_.empty()) {
        std::string name = pending_.front();
        pending_.erase(pending_.begin());
        return name;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd wanted{fd_.get(), POLLIN, 0};
      ::poll(&wanted, 1, static_cast<int>(left.count()));
    }
  }

  void forget() {
    while (next(0ms)) {
    }
  }

 private:
  FileDescriptor fd_;
  std::vector<std::string> pending_;
};

TEST(BackupCopyFaults, copiesKilledPartWayLeaveNothingOnceTheNextCopyHasRun) {
  const BigBackup backup;
  FolderWatch watch(backup.copies);
  int killed = 0;
  for (int attempt = 0; attempt < 10 && killed < 3; ++attempt) {
    watch.forget();
    const auto child = backup.startCopy();
    const std::optional<std::string> scratch = watch.next(30s);
    ASSERT_TRUE(scratch) << "no copy began";
    child->kill();
    child->wait();
    if (fs::exists(backup.copies / *scratch)) {
      ++killed;
    } else {
      backup.clearCopies();  // it ran whole before the signal came
    }
  }
  ASSERT_EQ(killed, 3) << "no copy could be killed part-way";
  EXPECT_EQ(backup.scratchFolders().size(), 3u);

  const auto next = backup.startCopy();
  EXPECT_EQ(next->readLine(), "complete");
  EXPECT_EQ(next->wait(), 0);
  EXPECT_TRUE(backup.scratchFolders().empty());
  EXPECT_EQ(backup.entries().size(), 1u);
}

TEST(BackupCopyFaults, processesCopyingAtOnceEachEndWithACompleteCopy) {
  struct Case {
    const char* label;
    bool newRunBetween;  // the backup changes while the first copy is stopped
  };
  for (const Case& c : {Case{"the same backup", false}, Case{"a backup run in between", true}}) {
    SCOPED_TRACE(c.label);
    const BigBackup backup;
    FolderWatch watch(backup.copies);
    std::unique_ptr<testing::ChildProcess> first;
    std::optional<std::string> scratch;
    for (int attempt = 0; attempt < 10 && !first; ++attempt) {
      watch.forget();
      auto child = backup.startCopy();
      scratch = watch.next(30s);
      ASSERT_TRUE(scratch) << "no copy began";
      ASSERT_EQ(::kill(child->pid(), SIGSTOP), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(child->pid(), &status, WUNTRACED), child->pid());
      // Stopped while it writes into its scratch folder: neither before it has taken the folder
      // up nor after the copy was made whole.
      if (WIFSTOPPED(status) && fs::exists(backup.copies / *scratch / "sms.db")) {
        first = std::move(child);
      } else {
        ::kill(child->pid(), SIGCONT);
        child->wait();
        backup.clearCopies();  // it ran whole before the signal came
      }
    }
    ASSERT_TRUE(first) << "no copy could be stopped part-way";
    if (c.newRunBetween) backup.newRun("a newer run");

    const auto second = backup.startCopy();
    EXPECT_EQ(second->readLine(), "complete");
    EXPECT_EQ(second->wait(), 0);
    // The stopped copy is live: the other process's cleanup left it alone.
    EXPECT_TRUE(fs::exists(backup.copies / *scratch));

    ASSERT_EQ(::kill(first->pid(), SIGCONT), 0);
    EXPECT_EQ(first->readLine(), "complete");
    EXPECT_EQ(first->wait(), 0);
    EXPECT_TRUE(backup.scratchFolders().empty());
    EXPECT_EQ(backup.entries().size(), 1u);
  }
}

}  // namespace
}  // namespace vantori
