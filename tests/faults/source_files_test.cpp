// Messages histories as they come, through the real vantori-export executable: a WAL-mode database
// whose newest messages exist only in its -wal, read from a folder this process cannot write (a
// read-only mount, or a folder whose permission bits bind) and from a writable one; FIFOs and
// devices where the source should be; a database stripped of its chat tables.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sample/backup_builder.h"
#include "sample/messages_db_builder.h"
#include "sample/temp_dir.h"
#include "tests/faults/fault_support.h"
#include "tests/support/forked_child.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where a case's source lies.
enum class Place { writable, readOnlyMount, permissionBound };

const char* placeName(Place place) {
  switch (place) {
    case Place::writable: return "writable folder";
    case Place::readOnlyMount: return "read-only mount";
    case Place::permissionBound: return "folder without write permission";
  }
  return "?";
}

// Exit codes of the child before it runs the tool.
constexpr int kNoNamespace = 120;   // no private mount namespace can be made on this machine
constexpr int kMountFailed = 121;   // a namespace, but the read-only mount did not come about
constexpr int kCannotShed = 122;    // the permission overrides cannot be shed here
constexpr int kStillWritable = 123; // the folder could still be written

struct Outcome {
  int exitCode = -1;  // -1: the tool did not end normally
  std::string out;
  std::string err;
  bool hung = false;  // killed after the guard ran out
};

// Writes `text` to `file` (a /proc map); true when all of it was taken.
bool writeTo(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return done;
}

// In a forked child: makes `folder` a read-only bind mount of itself in a private mount namespace
// (as root, else in a user namespace of its own, where this user's files stay readable). 0 on
// success, else one of the codes above.
int enterReadOnlyMount(const fs::path& folder, unsigned long lockedFlags, const std::string& uidMap,
                       const std::string& gidMap) {
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kNoNamespace;
    if (!writeTo("/proc/self/setgroups", "deny") || !writeTo("/proc/self/uid_map", uidMap) ||
        !writeTo("/proc/self/gid_map", gidMap)) {
      return kNoNamespace;
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kMountFailed;
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return kMountFailed;
  // A remount inside a user namespace must keep the flags the mount below was locked with.
  if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | lockedFlags, nullptr) != 0) {
    return kMountFailed;
  }
  return 0;
}

// The mount flags of `folder` that a remount must keep.
unsigned long lockedFlagsOf(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return 0;
  unsigned long flags = 0;
  if (info.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (info.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (info.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (info.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (info.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (info.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

// Runs vantori-export with `args` in a child whose home is `home` (HOME and the XDG folders under
// it); `place` says how `folder` is kept from being written first. Killed when it has not ended
// after `guard` (a hang, never a wait the tool is meant to make).
Outcome runTool(const std::vector<std::string>& args, const fs::path& home, Place place = Place::writable,
                const fs::path& folder = {}, std::chrono::milliseconds guard = 120s) {
  const testing::TempDir capture;
  const fs::path outFile = capture.path() / "out", errFile = capture.path() / "err";
  std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                  "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                  "XDG_CACHE_HOME=" + (home / ".cache").string(), "LANG=C.UTF-8"};
  std::vector<char*> envp, argv{const_cast<char*>(VANTORI_EXPORT_TOOL)};
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = args;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const unsigned long locked = place == Place::readOnlyMount ? lockedFlagsOf(folder) : 0;
  const std::string uidMap = "0 " + std::to_string(::getuid()) + " 1";
  const std::string gidMap = "0 " + std::to_string(::getgid()) + " 1";
  const fs::path probe = folder / ".write-probe";

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (place == Place::readOnlyMount) {
      if (const int failed = enterReadOnlyMount(folder, locked, uidMap, gidMap); failed != 0) ::_exit(failed);
    } else if (place == Place::permissionBound && !testing::shedPermissionOverrides()) {
      ::_exit(kCannotShed);
    }
    if (place != Place::writable) {
      // The folder must really refuse a new file before the tool runs.
      const int written = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (written >= 0) {
        ::unlink(probe.c_str());
        ::_exit(kStillWritable);
      }
    }
    ::execve(VANTORI_EXPORT_TOOL, argv.data(), envp.data());
    ::_exit(127);
  }
  Outcome outcome;
  if (pid < 0) return outcome;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&ended, 1, static_cast<int>(guard.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      outcome.hung = true;
    }
    ::close(pidfd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = testing::readFile(outFile);
  outcome.err = testing::readFile(errFile);
  return outcome;
}

// A WAL-mode Messages database whose newest messages, and one whole chat, exist only in its -wal:
// the builder stays open and never checkpoints, and the copies are taken meanwhile, as a copy of
// the Mac's Messages folder made while Messages runs.
class WalHistory {
 public:
  explicit WalHistory(const fs::path& file) : builder_(file) {
    const auto club = builder_.addChat({.displayName = "Book Club", .identifier = "chat-club", .style = 43});
    const auto ada = builder_.addChat({.identifier = "ada@example.com", .style = 45});
    const auto handle = builder_.addHandle("ada@example.com");
    builder_.join(club, handle);
    builder_.join(ada, handle);
    for (int i = 0; i < 40; ++i) {
      builder_.addMessage(i % 2 == 0 ? club : ada, {.date = 600'000'000 + i, .fromMe = i % 3 == 0,
                                                    .handleID = handle, .text = "before " + std::to_string(i)});
    }
    builder_.exec("PRAGMA journal_mode=WAL");
    builder_.exec("PRAGMA wal_autocheckpoint=0");
    const auto late = builder_.addChat({.displayName = "Late Chat", .identifier = "chat-late", .style = 43});
    builder_.join(late, handle);
    for (int i = 0; i < 30; ++i) {
      const auto chat = i % 3 == 0 ? late : (i % 3 == 1 ? club : ada);
      const std::string text = "only in the wal " + std::to_string(i);
      builder_.addMessage(chat, {.date = 700'000'000 + i, .handleID = handle, .text = text});
    }
  }

  // chat.db and chat.db-wal (and chat.db-shm with `shm`) in `folder`, as they are now.
  void copyTo(const fs::path& folder, bool shm) const {
    fs::create_directories(folder);
    fs::copy_file(builder_.file(), folder / "chat.db");
    fs::copy_file(builder_.file().string() + "-wal", folder / "chat.db-wal");
    if (shm) fs::copy_file(builder_.file().string() + "-shm", folder / "chat.db-shm");
  }

  // The same history with every row in one rollback-journal file at `folder`/chat.db; with `wal`,
  // a WAL-mode database again whose last connection checkpointed and removed its -wal.
  void flattenTo(const fs::path& folder, bool wal) const {
    copyTo(folder, false);
    sqlite3* db = nullptr;
    sqlite3_open_v2((folder / "chat.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
    if (wal) {
      EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
    EXPECT_FALSE(fs::exists(folder / "chat.db-wal"));
  }

 private:
  testing::MessagesDbBuilder builder_;
};

// Messages in the main file alone, read as if no -wal existed.
std::int64_t messagesInMainFile(const fs::path& database) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(("file:" + database.string() + "?immutable=1").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                  nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::int64_t count = -1;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM message", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    count = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

TEST(SourceFiles, aWalHistoryExportsAlikeWhereverItLiesAndNothingBesideItChanges) {
  const testing::TempDir dir;
  const WalHistory history(dir.path() / "live" / "chat.db");

  // What a clean export of the whole history gives, from one plain file in a writable folder.
  const fs::path reference = dir.path() / "reference" / "Messages";
  history.flattenTo(reference, false);
  const fs::path referenceOut = dir.path() / "reference" / "out";
  const Outcome referenceList = runTool({"--source", reference.string(), "--list"}, dir.path() / "reference" / "home");
  const Outcome referenceRun = runTool({"--source", reference.string(), "--all", "--folder", referenceOut.string()},
                                       dir.path() / "reference" / "home");
  ASSERT_EQ(referenceRun.exitCode, 0) << referenceRun.err;
  ASSERT_EQ(referenceRun.out, "Added 70 messages in 3 chats\n");
  ASSERT_EQ(referenceList.exitCode, 0) << referenceList.err;
  const auto expected = testing::folderDigest(referenceOut);

  struct Layout {
    const char* what;
    void (*make)(const WalHistory&, const fs::path&);
  };
  const Layout layouts[] = {
      {"database and -wal", [](const WalHistory& h, const fs::path& f) { h.copyTo(f, false); }},
      {"database, -wal and a copied -shm", [](const WalHistory& h, const fs::path& f) { h.copyTo(f, true); }},
      {"WAL-mode database without -wal", [](const WalHistory& h, const fs::path& f) { h.flattenTo(f, true); }},
  };
  std::map<Place, std::string> unavailable;
  int runs = 0;
  for (const Place place : {Place::writable, Place::readOnlyMount, Place::permissionBound}) {
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(std::string(placeName(place)) + ", " + layout.what);
      const fs::path root = dir.path() / ("case" + std::to_string(runs++));
      const fs::path source = root / "Messages";
      layout.make(history, source);
      if (std::string(layout.what) == "database and -wal") {
        // The copy really holds messages that only its -wal has.
        ASSERT_EQ(messagesInMainFile(source / "chat.db"), 40);
      }
      const auto before = testing::folderDigest(source);
      if (place == Place::permissionBound) {
        for (const auto& entry : fs::directory_iterator(source)) fs::permissions(entry.path(), fs::perms::owner_read);
        fs::permissions(source, fs::perms::owner_read | fs::perms::owner_exec);
      }

      const Outcome list = runTool({"--source", source.string(), "--list"}, root / "home", place, source);
      const Outcome run = runTool({"--source", source.string(), "--all", "--folder", (root / "out").string()},
                                  root / "home", place, source);
      fs::permissions(source, fs::perms::owner_all);
      for (const auto& entry : fs::directory_iterator(source)) {
        fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write);
      }

      if (list.exitCode == kNoNamespace || list.exitCode == kCannotShed) {
        unavailable[place] = list.exitCode == kNoNamespace ? "no private mount namespace can be made"
                                                           : "the permission overrides cannot be shed";
        continue;
      }
      ASSERT_NE(list.exitCode, kMountFailed) << "a private mount namespace was made, but not the read-only mount";
      ASSERT_NE(list.exitCode, kStillWritable) << "the folder could still be written";
      EXPECT_EQ(list.exitCode, 0) << list.err;
      EXPECT_EQ(list.out, referenceList.out);
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(run.out, referenceRun.out);
      EXPECT_EQ(testing::folderDigest(root / "out"), expected);
      // Nothing was created, changed or removed beside the database.
      EXPECT_EQ(testing::folderDigest(source), before);
    }
  }
  // One way is enough; the other is named so that a run shows what it did not try.
  if (unavailable.size() == 1) {
    std::printf("note: no %s here: %s\n", placeName(unavailable.begin()->first), unavailable.begin()->second.c_str());
  }
  if (unavailable.size() == 2) {
    GTEST_SKIP() << "this machine can make no folder this process cannot write: read-only mount: "
                 << unavailable[Place::readOnlyMount]
                 << "; permission bits: " << unavailable[Place::permissionBound];
  }
}

TEST(SourceFiles, specialFilesAsTheSourceGiveTheirErrorAndNeverHang) {
  const testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path macFolder = home / "Library" / "Messages";
  fs::create_directories(macFolder);
  const fs::path defaultSource = macFolder / "chat.db";
  ASSERT_EQ(::mkfifo(defaultSource.c_str(), 0600), 0);
  const fs::path fifo = dir.path() / "pipe.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = dir.path() / "device.db";
  fs::create_symlink("/dev/null", device);
  // A real database whose -wal is a FIFO.
  const fs::path walFifo = dir.path() / "wal-fifo";
  {
    const WalHistory history(dir.path() / "live" / "chat.db");
    history.flattenTo(walFifo, true);
  }
  ASSERT_EQ(::mkfifo((walFifo / "chat.db-wal").c_str(), 0600), 0);

  struct Case {
    std::optional<fs::path> source;  // nothing: the default source
    std::string error;
  };
  const Case cases[] = {
      {fifo, fifo.string() + ": Not a regular file."},
      {device, device.string() + ": Not a regular file."},
      {macFolder, defaultSource.string() + ": Not a regular file."},
      {std::nullopt, defaultSource.string() + ": Not a regular file."},
      {walFifo, (walFifo / "chat.db").string() + ": This is not a Messages database."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source ? c.source->string() : "the default source");
    for (std::vector<std::string> args : {std::vector<std::string>{"--list"},
                                          std::vector<std::string>{"--folder", (dir.path() / "out").string(), "1"}}) {
      if (c.source) args.insert(args.begin(), {"--source", c.source->string()});
      const Outcome outcome = runTool(args, home, Place::writable, {}, 20s);
      EXPECT_FALSE(outcome.hung);
      EXPECT_EQ(outcome.exitCode, 1);
      EXPECT_EQ(outcome.err, "vantori-export: " + c.error + "\n");
      EXPECT_EQ(outcome.out, "");
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST(SourceFiles, aDatabaseWithoutItsChatTablesSaysWhichAreMissing) {
  const testing::TempDir dir;
  // An iPhone backup's stripped sms.db: only handle and message.
  const fs::path stripped = dir.path() / "sms.db";
  {
    testing::MessagesDbBuilder builder(stripped);
    const auto chat = builder.addChat({.identifier = "+15550100101", .style = 45});
    builder.addMessage(chat, {.date = 100, .text = "hi"});
    for (const char* table :
         {"chat_handle_join", "chat_message_join", "chat", "attachment", "message_attachment_join"}) {
      builder.exec(std::string("DROP TABLE ") + table);
    }
  }
  const std::string error =
      "vantori-export: " + stripped.string() +
      ": This Messages database has no chat, chat_handle_join and chat_message_join tables.\n";
  const auto before = testing::folderDigest(dir.path());
  for (const auto& args : {std::vector<std::string>{"--source", stripped.string(), "--list"},
                           std::vector<std::string>{"--source", stripped.string(), "--all"},
                           std::vector<std::string>{"--source", stripped.string(), "--manifest", "1"}}) {
    SCOPED_TRACE(args[2]);
    const Outcome outcome = runTool(args, dir.path() / "home");
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.err, error);
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_EQ(testing::folderDigest(dir.path()), before);
}

}  // namespace
}  // namespace vantori
