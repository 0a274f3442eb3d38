// An export run killed with SIGKILL at points spread over the run, again and again: the files and
// the state it leaves are always whole, and the next normal run puts every message in place.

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
#include "tests/faults/fault_support.h"
#include "tests/support/fixture_home.h"
#include "tests/support/messages_db_builder.h"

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

  // New messages: the big chat gets the newest (it is exported first), the quiet one the oldest.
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
      builder_.addMessage(quiet_, {.date = kFirstDate + (n - 1'000'000) * kDateStep, .handleID = 2,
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

// When to kill a run: so long after its start, or after it first opens a file in the folder.
struct KillPoint {
  enum class From { Start, FirstWrite } from = From::Start;
  std::chrono::microseconds after{};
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
  testing::ChildProcess run({VANTORI_FAULT_EXPORT, folder.string()});
  RunOutcome outcome;
  const auto started = run.readLine(60s);
  EXPECT_EQ(started, "syncing");
  const auto start = std::chrono::steady_clock::now();
  const auto since = [start] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  };
  const std::string inFolder = folder.string() + "/";
  bool writing = false;
  for (;;) {
    if (run.exited()) break;
    if (!writing && holdsFileIn(run.pid(), inFolder)) {
      writing = true;
      outcome.firstWrite = since();
    }
    if (kill && (kill->from == KillPoint::From::Start || writing)) {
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
    outcome.result = run.readRest();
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

TEST(KillDuringExport, killedRunsLeaveWholeFilesAndTheNextRunHasEveryMessage) {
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

  std::mt19937 random(20240601);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  int killedMidRun = 0;
  WholeFiles whole;
  for (int i = 0; i < kKills; ++i) {
    // Each run has a whole chat to write: a deleted file, a lost state (everything appended
    // again), or a renamed group (its file started afresh); and a few messages arrived.
    switch (i % 4) {
      case 0:
        removeFilesOfChat(folder, history.bigChat());
        break;
      case 2:
        history.renameBigChat(i % 8 == 2 ? "Big Chat, renamed" : "Big Chat");
        break;
      default:
        fs::remove(stateFile);
        break;
    }
    history.add(200, 3, 1);
    const bool hadState = fs::exists(stateFile);

    // Stratified points: half of the kills spread over the whole run, the other half over the
    // part that writes (which is short, and where a torn line would come from).
    const int stratum = i / 2;
    const double share = (stratum + within(random)) / (kKills / 2);
    KillPoint point;
    if (i % 2 == 0) {
      point.after = std::chrono::microseconds(static_cast<std::int64_t>(share * static_cast<double>(wholeRun.count())));
    } else {
      point.from = KillPoint::From::FirstWrite;
      point.after = std::chrono::microseconds(static_cast<std::int64_t>(share * static_cast<double>(writing.count())));
    }
    SCOPED_TRACE("kill " + std::to_string(i) + " after " + std::to_string(point.after.count()) + " us" +
                 (i % 2 == 0 ? " of the run" : " of writing"));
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

  const auto state = decodeState(testing::readFile(stateFile));
  ASSERT_TRUE(state.has_value());
  const auto expected = testing::recordIDsInDatabase(history.database());
  const auto last = testing::lastRowsInDatabase(history.database());
  ASSERT_EQ(state->chats.size(), expected.size());
  for (const auto& [guid, ids] : expected) {
    SCOPED_TRACE(guid);
    ASSERT_TRUE(state->chats.contains(guid));
    const ChatState& entry = state->chats.at(guid);
    EXPECT_EQ(entry.lastRowID, last.at(guid));
    EXPECT_EQ(entry.formatVersion, kFormatVersion);
    ASSERT_TRUE(entry.epoch.has_value());
    EXPECT_EQ(entry.epoch->size(), 36u);
    ASSERT_TRUE(entry.title.has_value());
    const testing::LinesCheck check = testing::checkLines(folder / entry.fileName);
    const std::set<std::string> found(check.ids.begin(), check.ids.end());
    std::vector<std::string> missing;
    for (const auto& id : ids) {
      if (!found.contains(id)) missing.push_back(id);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " messages missing, first " << missing.front();
    EXPECT_EQ(found.size(), ids.size()) << "records of other chats in the file";
    EXPECT_EQ(check.titles, std::set<std::string>{*entry.title});
    // Runs killed after their append but before their state was saved leave repeated records,
    // which the count of the state does not include; without repeats it is the line count.
    ASSERT_TRUE(entry.messages.has_value());
    EXPECT_LE(*entry.messages, static_cast<std::int64_t>(check.lines));
    if (found.size() == check.lines) {
      EXPECT_EQ(*entry.messages, static_cast<std::int64_t>(check.lines));
    }
  }

  // And the run after that finds nothing new and leaves everything as it was.
  const std::string stateBefore = testing::readFile(stateFile);
  const RunOutcome again = runExport(folder, std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(again.result), (nlohmann::json{{"added", 0}, {"chatsTouched", 0}, {"errors", nlohmann::json::array()}}));
  EXPECT_EQ(decodeState(testing::readFile(stateFile)), decodeState(stateBefore));
}

}  // namespace
}  // namespace vantori
