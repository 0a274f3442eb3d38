// An export run killed with SIGKILL at points spread over the run and at each of its stages, again
// and again: the files and the state it leaves are always whole, and the next normal run leaves
// every message exactly once, byte for byte what a clean export of the same history writes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "export/export_state.h"
#include "sample/messages_db_builder.h"
#include "tests/faults/fault_support.h"
#include "tests/support/fixture_home.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kKills = 20;
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VANTORI_FAULTS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VANTORI_FAULTS_SANITIZED)
// Sanitized builds run several times slower; the kill points scale with the run, so a smaller
// chat tests the same and keeps the test short.
constexpr std::int64_t kBigChatMessages = 25'000;
#else
constexpr std::int64_t kBigChatMessages = 100'000;
#endif
constexpr std::int64_t kDateStep = 1'000'000'000;  // one second, in nanoseconds
constexpr std::int64_t kFirstDate = 600'000'000LL * kDateStep;

// A Messages history of one large group chat and two small ones, written by this process.
class History {
 public:
  explicit History(const testing::FixtureHome& home) : builder_(home.messagesDB()) {
    const auto ada = builder_.addHandle("+15550100");
    const auto bob = builder_.addHandle("bob@example.com");
    big_ = builder_.addChat({.displayName = "Big Chat", .identifier = "chat-big", .style = 43});
    small_ = builder_.addChat({.identifier = "+15550100", .style = 45});
    quiet_ = builder_.addChat({.identifier = "bob@example.com", .style = 45});
    builder_.join(big_, ada);
    builder_.join(big_, bob);
    builder_.join(small_, ada);
    builder_.join(quiet_, bob);
    add(kBigChatMessages, 300, 40, /*deferIndexes=*/true);
  }

  // New messages, each chat's newer than all it had, so that a file grown run by run reads as one
  // written at once.
  void add(std::int64_t big, int small, int quiet, bool deferIndexes = false) {
    testing::MessagesDbBuilder::Bulk bulk(builder_, deferIndexes);
    for (std::int64_t i = 0; i < big; ++i) {
      const std::int64_t n = next_++;
      const bool mine = n % 3 == 0;
      builder_.addMessage(big_, {.date = kFirstDate + (1'000'000 + n) * kDateStep,
                                 .fromMe = mine,
                                 .handleID = mine ? 0 : 1 + n % 2,
                                 .text = "Message " + std::to_string(n) + " of the big chat, " +
                                         std::string(static_cast<std::size_t>(20 + n % 120), 'a' + n % 26)});
    }
    for (int i = 0; i < quiet; ++i) {
      const std::int64_t n = next_++;
      builder_.addMessage(quiet_, {.date = kFirstDate + (2'000'000 + n) * kDateStep, .handleID = 2,
                                   .text = "quiet " + std::to_string(n)});
    }
    for (int i = 0; i < small; ++i) {
      const std::int64_t n = next_++;
      builder_.addMessage(small_, {.date = kFirstDate + n * kDateStep, .handleID = 1,
                                   .text = "small \"quoted\" \\ " + std::to_string(n)});
    }
  }

  void renameBigChat(const std::string& name) {
    builder_.exec("UPDATE chat SET display_name = '" + name + "' WHERE ROWID = " + std::to_string(big_));
  }

  std::int64_t bigChat() const { return big_; }
  const fs::path& database() const { return builder_.file(); }

 private:
  testing::MessagesDbBuilder builder_;
  std::int64_t big_ = 0, small_ = 0, quiet_ = 0;
  std::int64_t next_ = 0;
};

struct RunOutcome {
  bool killed = false;  // the signal ended it, not its own exit
  std::chrono::microseconds ran{};         // from the start of the run to its end
  std::chrono::microseconds firstWrite{};  // from the start to its first open file in the folder
  std::string result;                      // its SyncResult line when it finished
};

// When to kill a run: so long after its start, after it first opens a file in the folder, or
// when it reaches a stage ("JournalSaved", "FilesWritten", "StateSaved", with ":N" for the N-th).
struct KillPoint {
  enum class From { Start, FirstWrite, Stage } from = From::Start;
  std::chrono::microseconds after{};
  std::string stage;
};

// True when process `pid` has a file open in `folder` (a file being written, or a temporary).
bool holdsFileIn(pid_t pid, const std::string& folder) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const fs::path target = fs::read_symlink(fd.path(), error);
    if (!error && target.string().starts_with(folder)) return true;
  }
  return false;
}

// Runs the export helper into `folder`, killing it at `kill` when given.
RunOutcome runExport(const fs::path& folder, std::optional<KillPoint> kill) {
  if (kill && kill->from == KillPoint::From::Stage) {
    setenv("VANTORI_FAULT_STOP_AT", kill->stage.c_str(), 1);
  } else {
    unsetenv("VANTORI_FAULT_STOP_AT");
  }
  testing::ChildProcess run({VANTORI_FAULT_EXPORT, folder.string()});
  unsetenv("VANTORI_FAULT_STOP_AT");
  RunOutcome outcome;
  const auto started = run.readLine(60s);
  EXPECT_EQ(started, "syncing");
  const auto start = std::chrono::steady_clock::now();
  const auto since = [start] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  };
  const std::string inFolder = folder.string() + "/";
  bool writing = false;
  std::string early;  // the result line, when a run never got to its stage
  if (kill && kill->from == KillPoint::From::Stage) {
    // The run stops there until its input closes; a run that never gets there just ends.
    const auto line = run.readLine(120s);
    if (line == "stage " + kill->stage.substr(0, kill->stage.find(':'))) {
      run.kill();
    } else if (line) {
      early = *line + "\n";
    }
  }
  for (;;) {
    if (run.exited()) break;
    if (!writing && holdsFileIn(run.pid(), inFolder)) {
      writing = true;
      outcome.firstWrite = since();
    }
    if (kill && kill->from != KillPoint::From::Stage && (kill->from == KillPoint::From::Start || writing)) {
      const auto base = kill->from == KillPoint::From::Start ? std::chrono::microseconds(0) : outcome.firstWrite;
      if (since() >= base + kill->after) {
        run.kill();
        break;
      }
    }
    // Watching for the first open needs a fine grain; otherwise a coarser one will do.
    std::this_thread::sleep_for(writing ? 200us : 50us);
  }
  const int status = run.wait();
  outcome.ran = since();
  outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!outcome.killed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    outcome.result = early + run.readRest();
  }
  return outcome;
}

// The export files of the folder (hidden temporaries left aside).
std::vector<fs::path> exportFiles(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".")) continue;
    out.push_back(entry.path());
  }
  return out;
}

// Checks that no export file ends in a torn line or holds a line that is not a record; a file
// already checked in the same state (inode, size, modification time) is not read again.
class WholeFiles {
 public:
  void expectIn(const fs::path& folder) {
    for (const auto& file : exportFiles(folder)) {
      SCOPED_TRACE(file.filename().string());
      struct stat info{};
      ASSERT_EQ(::stat(file.c_str(), &info), 0);
      const Signature signature{info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
      if (checked_[file.string()] == signature) continue;
      const testing::LinesCheck check = testing::checkLines(file, /*records=*/false);
      EXPECT_TRUE(check.endsWithLineFeed);
      EXPECT_TRUE(check.badLines.empty()) << check.badLines.size() << " bad lines, first: " << check.badLines.front();
      EXPECT_GT(check.lines, 0u) << "an empty export file";
      checked_[file.string()] = signature;
    }
  }

 private:
  using Signature = std::tuple<ino_t, off_t, time_t, long>;
  std::map<std::string, Signature> checked_;
};

void removeFilesOfChat(const fs::path& folder, std::int64_t chatID) {
  const std::string tail = " (" + std::to_string(chatID) + ") Vantori Wrapped.jsonl.txt";
  for (const auto& file : exportFiles(folder)) {
    if (file.filename().string().ends_with(tail)) fs::remove(file);
  }
}

// Every export file of `folder` by name, with its bytes.
std::map<std::string, std::string> filesOf(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& file : exportFiles(folder)) out[file.filename().string()] = testing::readFile(file);
  return out;
}

TEST(KillDuringExport, killedRunsLeaveEveryMessageExactlyOnce) {
  testing::FixtureHome home;
  History history(home);
  const fs::path folder = home.home() / "export";
  const fs::path stateFile = home.home() / ".local/share/VantoriSync/state.json";

  // A whole run from nothing sets the time scale over which the kills are spread.
  const RunOutcome first = runExport(folder, std::nullopt);
  ASSERT_FALSE(first.killed);
  ASSERT_EQ(nlohmann::json::parse(first.result)["errors"], nlohmann::json::array());
  const std::chrono::microseconds wholeRun = first.ran;
  // The big chat comes first, so this is where its records start to go to disk; from here to
  // the end the run writes files and the state.
  const std::chrono::microseconds writing = first.ran - first.firstWrite;
  ASSERT_GT(first.firstWrite.count(), 0);

  // Stops at each stage: before a chat's change (its journal saved), after all files were written
  // but before the state was saved, and after that but before the journal went.
  const std::vector<std::string> stages = {"JournalSaved", "JournalSaved:2", "FilesWritten", "StateSaved"};
  std::mt19937 random(20240601);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  int killedMidRun = 0;
  WholeFiles whole;
  for (int i = 0; i < kKills; ++i) {
    // Each run has a whole chat to write: a deleted file, a lost state (every file written anew),
    // or a renamed group (its file started afresh); and a few messages arrived for every chat.
    switch (i % 4) {
      case 0:
        removeFilesOfChat(folder, history.bigChat());
        break;
      case 2:
        history.renameBigChat(i % 8 == 2 ? "Big Chat, renamed" : "Big Chat");
        break;
      case 3:
        fs::remove(stateFile);
        break;
      default:
        break;  // appends only
    }
    history.add(200, 3, 1);
    const bool hadState = fs::exists(stateFile);

    KillPoint point;
    std::string label;
    if (i % 3 == 2) {
      point.from = KillPoint::From::Stage;
      point.stage = stages[static_cast<std::size_t>(i / 3) % stages.size()];
      label = "at " + point.stage;
    } else {
      // Stratified points: some spread over the whole run, others over the part that writes
      // (which is short, and where a torn line would come from).
      const double share = (i / 2 + within(random)) / (kKills / 2);
      if (i % 2 == 0) {
        point.after =
            std::chrono::microseconds(static_cast<std::int64_t>(share * static_cast<double>(wholeRun.count())));
        label = std::to_string(point.after.count()) + " us into the run";
      } else {
        point.from = KillPoint::From::FirstWrite;
        point.after =
            std::chrono::microseconds(static_cast<std::int64_t>(share * static_cast<double>(writing.count())));
        label = std::to_string(point.after.count()) + " us into writing";
      }
    }
    SCOPED_TRACE("kill " + std::to_string(i) + " " + label);
    const RunOutcome outcome = runExport(folder, point);
    if (outcome.killed) ++killedMidRun;

    if (fs::exists(stateFile)) {
      EXPECT_TRUE(decodeState(testing::readFile(stateFile)).has_value()) << "state.json does not decode";
    } else {
      EXPECT_FALSE(hadState) << "state.json vanished";
    }
    whole.expectIn(folder);
    if (::testing::Test::HasFailure()) break;
  }
  // Most points must land inside a run, or the test would prove nothing.
  EXPECT_GE(killedMidRun, kKills / 2);

  const RunOutcome normal = runExport(folder, std::nullopt);
  ASSERT_FALSE(normal.killed);
  EXPECT_EQ(nlohmann::json::parse(normal.result)["errors"], nlohmann::json::array());
  whole.expectIn(folder);
  EXPECT_EQ(testing::hiddenEntries(folder), std::vector<std::string>{});

  // A clean export of the same history, with a state and a folder of its own.
  const fs::path cleanFolder = home.home() / "clean-export";
  setenv("VANTORI_SYNC_HOME", (home.home() / "clean-support").c_str(), 1);
  const RunOutcome clean = runExport(cleanFolder, std::nullopt);
  unsetenv("VANTORI_SYNC_HOME");
  ASSERT_FALSE(clean.killed);
  const auto state = decodeState(testing::readFile(stateFile));
  ASSERT_TRUE(state.has_value());
  // The files the state names; a file left under a title the big chat had before a state was lost
  // is no longer one of them.
  std::map<std::string, std::string> files;
  for (const auto& [guid, entry] : state->chats) files[entry.fileName] = testing::readFile(folder / entry.fileName);
  const std::map<std::string, std::string> cleanFiles = filesOf(cleanFolder);
  ASSERT_EQ(files.size(), cleanFiles.size());
  for (const auto& [name, bytes] : cleanFiles) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(files.contains(name));
    EXPECT_TRUE(files.at(name) == bytes) << testing::checkLines(folder / name).lines << " lines, clean export "
                                         << testing::checkLines(cleanFolder / name).lines;
  }

  const auto last = testing::lastRowsInDatabase(history.database());
  ASSERT_EQ(state->chats.size(), last.size());
  for (const auto& [guid, entry] : state->chats) {
    SCOPED_TRACE(guid);
    EXPECT_EQ(entry.lastRowID, last.at(guid));
    EXPECT_EQ(entry.formatVersion, kFormatVersion);
    ASSERT_TRUE(entry.epoch.has_value());
    EXPECT_EQ(entry.epoch->size(), 36u);
    ASSERT_TRUE(entry.messages.has_value());
    EXPECT_EQ(*entry.messages, static_cast<std::int64_t>(testing::checkLines(folder / entry.fileName).lines));
  }

  // And the run after that finds nothing new and leaves everything as it was.
  const std::string stateBefore = testing::readFile(stateFile);
  const RunOutcome again = runExport(folder, std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(again.result), (nlohmann::json{{"added", 0}, {"chatsTouched", 0}, {"errors", nlohmann::json::array()}}));
  EXPECT_EQ(decodeState(testing::readFile(stateFile)), decodeState(stateBefore));
  for (const auto& [name, bytes] : files) EXPECT_TRUE(testing::readFile(folder / name) == bytes) << name;
}

}  // namespace
}  // namespace vantori
