// The tray program and vantori-export read one preferences file: odd files read the same in both.
#include "app/app_state.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "export/exporter.h"
#include "tests/app/app_fixture.h"
#include "tests/support/file_opens.h"

namespace vantori::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a poll may ask for the tool's output before
// the tool has created it.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// vantori-export started with `args`, its output going to files; stopped with SIGTERM.
class ToolProcess {
 public:
  ToolProcess(const std::vector<std::string>& args, const fs::path& capture)
      : out_(capture / "out"), err_(capture / "err") {
    // The child only redirects its output and becomes the tool. If execv returns at all it has
    // failed, and _exit(127) ends the child without running the test program's exit handlers a
    // second time.
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      // execv wants the program's name first and a null pointer last.
      std::vector<char*> argv{const_cast<char*>(VANTORI_EXPORT_TOOL)};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(VANTORI_EXPORT_TOOL, argv.data());
      ::_exit(127);
    }
  }
  // Ends and reaps a tool that is still running when a failed check leaves the scope early. After
  // an explicit stop() pid_ is -1 and nothing is left to do.
  ~ToolProcess() {
    if (pid_ > 0) stop();
  }
  // A copy would signal and reap the same process a second time.
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Its exit status once it ended (by itself, or after SIGTERM when `terminate`).
  int stop(bool terminate = true) {
    if (terminate) ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the number may be given to another process, so it is forgotten here and the
    // destructor cannot signal a stranger.
    pid_ = -1;
    // A tool killed by the signal gives -1, so expecting 0 after SIGTERM also proves that it
    // caught the signal and left in order.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out() const { return readText(out_); }
  std::string err() const { return readText(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
};

// Polls `done` (each poll is cheap) until it holds; false after `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The steady clock keeps the limit true when the system time is changed. The condition is tried
  // before the deadline is looked at, so it is polled at least once.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(5'000);
  }
  return true;
}

// Two chats with one message each, so either can produce an export file and the files found in a
// folder tell which chats were exported.
class SettingsAgreementTest : public AppFixture {
 protected:
  SettingsAgreementTest() {
    MessagesDbBuilder db(home_.messagesDB());
    chatA_ = db.addChat({.guid = "a", .displayName = "Chat A", .style = 43});
    chatB_ = db.addChat({.guid = "b", .displayName = "Chat B", .style = 43});
    db.addMessage(chatA_, {.date = 731340429, .fromMe = true, .text = "to a"});
    db.addMessage(chatB_, {.date = 731340430, .fromMe = true, .text = "to b"});
  }

  // Takes any guid but "a" as "b". The name comes from Exporter itself and needs the chat's id,
  // which is why the constructor keeps both ids.
  fs::path fileOf(const fs::path& folder, const std::string& guid) const {
    return guid == "a" ? folder / Exporter::exportFileName("Chat A", chatA_)
                       : folder / Exporter::exportFileName("Chat B", chatB_);
  }

  // The guids whose export files exist in `folder`.
  std::set<std::string> exportedIn(const fs::path& folder) const {
    std::set<std::string> out;
    for (const char* guid : {"a", "b"}) {
      if (fs::exists(fileOf(folder, guid))) out.insert(guid);
    }
    return out;
  }

  std::int64_t chatA_ = 0, chatB_ = 0;
};

TEST_F(SettingsAgreementTest, oddPreferenceFilesReadTheSameInTheTrayAndInTheTool) {
  // The two folders tell the readings apart: exports land in `chosen` only if the "folder" key was
  // honoured, and in `fallback` if the file gave none.
  const fs::path chosen = home_.home() / "chosen";
  const fs::path fallback = home_.places().defaultOutputFolder();
  const std::string folder = R"("folder":")" + chosen.string() + R"(")";
  const fs::path file = preferencesFile();
  const std::string notAList = "vantori-export: " + file.string() + ": \"selected\" is not a list of chat guids; no chat is selected\n";
  enum class Kind { text, link, fifo };
  struct Case {
    const char* label;
    Kind kind;
    std::string text;  // the file's text, or the text of the file a link names
    std::set<std::string> selected;
    fs::path folder;
    bool saysNotAList;
  };
  // A wrong "selected" voids that key alone: [1,"a"] selects nothing, yet the folder still counts.
  // Null is reported as not a list, while an absent key is not. Broken JSON, a top-level list, a
  // link and a FIFO all read as no preferences, so both keys fall back without a message.
  const Case cases[] = {
      {"a list of strings", Kind::text, R"({"selected":["a"],)" + folder + "}", {"a"}, chosen, false},
      {"a list holding a number", Kind::text, R"({"selected":[1,"a"],)" + folder + "}", {}, chosen, true},
      {"a string", Kind::text, R"({"selected":"a",)" + folder + "}", {}, chosen, true},
      {"an object", Kind::text, R"({"selected":{"a":true},)" + folder + "}", {}, chosen, true},
      {"nulls", Kind::text, R"({"selected":null,"folder":null})", {}, fallback, true},
      {"repeats and unknown keys", Kind::text,
       R"({"selected":["b","a","b"],"later":{"x":[1,null]},"autoSync":"yes",)" + folder + "}", {"a", "b"}, chosen,
       false},
      {"no selection", Kind::text, "{" + folder + "}", {}, chosen, false},
      {"invalid JSON", Kind::text, R"({"selected":["a"],)" + folder, {}, fallback, false},
      {"a list, not an object", Kind::text, R"([{"selected":["a"]}])", {}, fallback, false},
      {"a link to a valid file", Kind::link, R"({"selected":["a"],)" + folder + "}", {}, fallback, false},
      {"a FIFO", Kind::fifo, "", {}, fallback, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removing the whole folder also clears a link or FIFO of the case before, which would
    // otherwise stand where the next file goes.
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    fs::remove_all(chosen);
    fs::remove_all(fallback);
    fs::remove(supportFolder() / "state.json");
    switch (c.kind) {
      case Kind::text: writePreferences(c.text); break;
      case Kind::link: {
        const fs::path target = home_.home() / "linked.json";
        // The temporary stream is closed at the end of this statement, so the target is complete
        // before the link to it exists.
        std::ofstream(target, std::ios::binary) << c.text;
        fs::create_symlink(target, file);
        break;
      }
      // Opening a FIFO for reading normally blocks until a writer comes, so a reader that takes it
      // for a plain file would hang.
      case Kind::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
    }

    // The tray program's reading.
    {
      // Both values are checked straight after construction, with no event loop run in between.
      // The scope ends the controller before the tool works on the same home.
      const AppState tray(home_.places(), seams());
      EXPECT_EQ(tray.selected(), c.selected);
      EXPECT_EQ(tray.outputFolder(), c.folder);
    }

    // The tool's: a run exports into the folder the tray would use.
    const TempDir capture;
    {
      // The chat is named on the command line, so "b" is exported whatever "selected" says and
      // only the folder is under test.
      ToolProcess run({"b"}, capture.path());
      EXPECT_EQ(run.stop(/*terminate=*/false), 0) << run.err();
      EXPECT_EQ(exportedIn(c.folder), std::set<std::string>{"b"});
    }
    // The "b" file of the single run has to go, or the watch's results could not be compared with
    // the selection.
    fs::remove_all(chosen);
    fs::remove_all(fallback);
    fs::remove(supportFolder() / "state.json");

    // --watch exports the chats the tray selected, or says once that it selects nothing. A link is
    // never opened, so its rounds cannot be counted; the run above showed it read as nothing.
    if (c.kind == Kind::link) continue;
    // Counting starts before the tool does, so its first read is included.
    FileOpens opens(file.parent_path());
    ToolProcess watch({"--watch", "--interval", "0.02"}, capture.path());
    const std::string name = file.filename().string();
    if (!c.selected.empty()) {
      EXPECT_TRUE(eventually([&] { return exportedIn(c.folder) == c.selected; })) << watch.err();
    }
    if (c.saysNotAList) {
      // The whole error output is compared, so a second copy of the message or any other text
      // would not match.
      EXPECT_TRUE(eventually([&] { return watch.err() == notAList; })) << watch.err();
    }
    // Two more rounds read the file and change nothing.
    const int seen = opens.of(name);
    EXPECT_TRUE(eventually([&] { return opens.of(name) >= seen + 2; }));
    EXPECT_EQ(watch.stop(), 0);
    EXPECT_EQ(exportedIn(c.folder), c.selected);
    // The folder in use already matches, so an equal total means that the other one stayed empty:
    // for two selected chats, 2 + 0 = 2.
    EXPECT_EQ(exportedIn(chosen).size() + exportedIn(fallback).size(), c.selected.size());
    EXPECT_EQ(occurrences(watch.err(), "is not a list"), c.saysNotAList ? 1u : 0u) << watch.err();
    EXPECT_TRUE(c.saysNotAList || watch.err().empty()) << watch.err();
  }
}

}  // namespace
}  // namespace vantori::testing
