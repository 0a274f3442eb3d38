/*
 * Runs the built vantori-export executable as a child process and checks what a user sees: exit
 * code, standard output, standard error and the files it leaves. A test typically builds a home
 * folder with a Messages database or an iPhone backup, and the child inherits this process's
 * environment. Exit code 0 means success, 1 a failed run and 2 wrong usage. Later tests switch
 * folders or sources between runs and compare the result with a first export made with an empty
 * state.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/messages_source.h"
#include "export/export_state.h"
#include "sample/backup_builder.h"
#include "sample/messages_db_builder.h"
#include "sample/temp_dir.h"
#include "storage/paths.h"
#include "tests/export/export_fixture.h"
#include "tests/support/file_opens.h"
#include "tests/support/fixture_home.h"
#include "sample/messages_db_builder.h"
#include "sample/temp_dir.h"
#include "export/export_store.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the vantori-export executable with `args` in this process's environment.
Outcome runTool(const std::vector<std::string>& args) {
  // Output goes to files rather than pipes, so a long output cannot fill a buffer and block the
  // child. They are read after waitpid, when the child has written everything, and capture lives
  // until the return value is built.
  const testing::TempDir capture;
  const fs::path outFile = capture.path() / "out", errFile = capture.path() / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // execv takes non-const pointers, hence the casts. The entries point into args, which lives
    // until the child's image is replaced, and the list must end with a null pointer. If execv
    // fails, _exit(127) leaves without running the test program's own exit handlers in the forked
    // copy.
    std::vector<char*> argv{const_cast<char*>(VANTORI_EXPORT_TOOL)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(VANTORI_EXPORT_TOOL, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::readFile(outFile), testing::readFile(errFile)};
}

// The titles in these names are those --list prints; 1 and 2 are the chats' row ids.
constexpr const char* kGroupFile = "Ada Lovelace, +15550109999 (1) Vantori Wrapped.jsonl.txt";
constexpr const char* kSingleFile = "+44 20 7946 0018 (2) Vantori Wrapped.jsonl.txt";

TEST(VantoriExportTool, listPrintsEveryChatInTheReadersOrder) {
  testing::FixtureHome home;
  testing::writeGoldenHistory(home.messagesDB(), home.contactsFolder());
  // The columns are row id, guid, number of messages, date and title, split by tabs.
  const Outcome outcome = runTool({"--list"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  // The reader orders by the stored date values, and chat 1's nanoseconds outrank chat 2's seconds.
  EXPECT_EQ(outcome.out,
            "1\tiMessage;+;chat100\t10\t2024-03-05T14:07:18.000Z\tAda Lovelace, +15550109999\n"
            "2\tiMessage;-;+442079460018\t1\t2024-03-05T14:07:19.000Z\t+44 20 7946 0018\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(VantoriExportTool, databaseErrorsAreOneLineAndExitOne) {
  struct Case {
    const char* label;
    bool lockedFile;
    const char* message;
  };
  // The tool's words differ from the errors Exporter::sync returns for the same two conditions: it
  // names the path and says what is wrong with it.
  const Case cases[] = {{"no database", false, "No such file or folder."},
                        {"locked database", true, "This is not a Messages database."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FixtureHome home;
    if (c.lockedFile) testing::MessagesDbBuilder(home.messagesDB()).exec("DROP TABLE message");
    for (const auto& args : {std::vector<std::string>{"--list"}, std::vector<std::string>{"1"}}) {
      const Outcome outcome = runTool(args);
      EXPECT_EQ(outcome.exitCode, 1);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, "vantori-export: " + home.messagesDB().string() + ": " + c.message + "\n");
    }
    EXPECT_FALSE(fs::exists(home.home() / "Documents"));
  }
}

TEST(VantoriExportTool, exportsChatsByGuidOrRowIDAndThenIsUpToDate) {
  testing::FixtureHome home;
  testing::writeGoldenHistory(home.messagesDB(), home.contactsFolder());
  const fs::path folder = home.home() / "out";

  // The golden history holds ten messages in chat 1 and one in chat 2, hence 11. Here chat 1 is
  // named by guid; the second run names it by row id and must still meet the same entry, or it
  // would not be up to date.
  const Outcome first = runTool({"--folder", folder.string(), "iMessage;+;chat100", "2"});
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, "Added 11 messages in 2 chats\n");
  EXPECT_EQ(testing::recordIDs(folder / kGroupFile).size(), 10u);
  EXPECT_EQ(testing::recordIDs(folder / kSingleFile), std::vector<std::string>{"mac:iMessage;-;+442079460018:11"});
  EXPECT_EQ(ExportStore(testing::supportFolder()).loadState().chats.size(), 2u);

  const Outcome second = runTool({"--folder=" + folder.string(), "1", "2"});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, "Up to date\n");
}

TEST(VantoriExportTool, writesTheSameBytesAsTheLibrary) {
  testing::FixtureHome home;
  testing::writeGoldenHistory(home.messagesDB(), home.contactsFolder());
  ASSERT_EQ(runTool({"--folder", (home.home() / "tool").string(), "1"}).exitCode, 0);
  // Without this the second run would find chat 1's entry from the first folder. Removing the
  // state makes both runs first exports, so they can be compared byte for byte.
  fs::remove(testing::supportFolder() / "state.json");
  ASSERT_EQ(runTool({"--folder", (home.home() / "again").string(), "1"}).exitCode, 0);
  const std::string bytes = testing::readFile(home.home() / "tool" / kGroupFile);
  EXPECT_FALSE(bytes.empty());
  // Only the epoch lives outside the file, so two fresh exports of a chat are identical.
  EXPECT_EQ(bytes, testing::readFile(home.home() / "again" / kGroupFile));
}

TEST(VantoriExportTool, defaultFolderIsThePreferenceElseTheProgramsDefault) {
  struct Case {
    const char* label;
    const char* preferences;  // nullptr: no preferences file
    bool cloudDrive;
    const char* expectedBelowHome;
  };
  // The cases rank the choices: a folder in the preferences wins even when the cloud drive exists,
  // the cloud drive wins over Documents, and preferences that name no folder or do not parse count
  // as none and cause no error.
  const Case cases[] = {
      {"no preference, no cloud drive", nullptr, false, "Documents/Tolvenar"},
      {"no preference, cloud drive present", nullptr, true, "Library/Mobile Documents/com~apple~CloudDocs/Tolvenar"},
      {"folder preference", R"({"autoSync":true,"folder":"HOME/Chosen"})", true, "Chosen"},
      {"preference without folder", R"({"autoSync":false})", false, "Documents/Tolvenar"},
      {"unreadable preferences", "{not json", false, "Documents/Tolvenar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FixtureHome home;
    testing::writeGoldenHistory(home.messagesDB(), home.contactsFolder());
    if (c.preferences != nullptr) {
      std::string text = c.preferences;
      // HOME in the table is a placeholder, since the fixture home has no path until the loop
      // creates it. Cases without the word are written as they are.
      if (const auto at = text.find("HOME"); at != std::string::npos) text.replace(at, 4, home.home().string());
      fs::create_directories(home.home() / ".config/VantoriSync");
      testing::writeFile(home.home() / ".config/VantoriSync/VantoriSync.json", text);
    }
    if (c.cloudDrive) fs::create_directories(home.home() / "Library/Mobile Documents/com~apple~CloudDocs");

    const Outcome outcome = runTool({"2"});

    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_TRUE(fs::exists(home.home() / c.expectedBelowHome / kSingleFile));
  }
}

TEST(VantoriExportTool, unknownChatIsAnErrorBeforeAnythingIsWritten) {
  testing::FixtureHome home;
  testing::writeGoldenHistory(home.messagesDB(), home.contactsFolder());
  const fs::path folder = home.home() / "out";
  // Chat 1 exists and stands first, yet it is not exported: the chats are resolved before the
  // first write. Both unknown ones are reported, in the order given.
  const Outcome outcome = runTool({"--folder", folder.string(), "1", "no-such-chat", "99"});
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "vantori-export: unknown chat: no-such-chat\nvantori-export: unknown chat: 99\n");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(testing::supportFolder() / "state.json"));
}

TEST(VantoriExportTool, runErrorsGoToStandardErrorWithExitOne) {
  testing::FixtureHome home;
  testing::writeGoldenHistory(home.messagesDB(), home.contactsFolder());
  testing::writeFile(home.home() / "blocker", "x");
  const Outcome blocked = runTool({"--folder", (home.home() / "blocker").string(), "1"});
  EXPECT_EQ(blocked.exitCode, 1);
  EXPECT_EQ(blocked.out, "");
  EXPECT_EQ(blocked.err, "vantori-export: Can't create output folder: Not a directory\n");

  // One chat failing while the other is exported: both outcomes are shown.
  const fs::path folder = home.home() / "out";
  // A non-empty folder takes the place of the group's file, so chat 1 fails while chat 2 succeeds.
  // The summary goes to standard output and the error to standard error, and one failure is enough
  // for exit code 1.
  fs::create_directories(folder / kGroupFile / "keep");
  const Outcome partial = runTool({"--folder", folder.string(), "1", "2"});
  EXPECT_EQ(partial.exitCode, 1);
  EXPECT_EQ(partial.out, "Added 1 messages in 1 chats\n");
  EXPECT_EQ(partial.err, "vantori-export: Ada Lovelace, +15550109999: Is a directory\n");
}

TEST(VantoriExportTool, aStateThatCannotBeSavedFailsEveryRunAndAddsNothing) {
  testing::FixtureHome home;
  testing::writeGoldenHistory(home.messagesDB(), home.contactsFolder());
  const fs::path folder = home.home() / "out";
  ASSERT_EQ(runTool({"--folder", folder.string(), "1"}).exitCode, 0);
  const std::string before = testing::readFile(folder / kGroupFile);
  const fs::path state = testing::supportFolder() / "state.json";
  // The file must go first, as create_directories cannot turn a regular file into a folder. From
  // then on the tool cannot replace the state.
  fs::remove(state);
  fs::create_directories(state / "keep");
  for (int run = 0; run < 3; ++run) {
    const Outcome outcome = runTool({"--folder", folder.string(), "1"});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "vantori-export: Can't save the export state: Is a directory\n");
    EXPECT_EQ(testing::readFile(folder / kGroupFile), before);
  }
}

TEST(VantoriExportTool, waitsForAnotherRunAndSaysSo) {
  testing::FixtureHome home;
  testing::writeGoldenHistory(home.messagesDB(), home.contactsFolder());
  const fs::path folder = home.home() / "out";
  // Another run holds the export lock.
  const int held = ::open((testing::supportFolder() / "export.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const testing::TempDir capture;
  const fs::path errFile = capture.path() / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int out = ::open("/dev/null", O_WRONLY);
    ::dup2(err, STDERR_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::execl(VANTORI_EXPORT_TOOL, VANTORI_EXPORT_TOOL, "--folder", folder.c_str(), "1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string waiting = "vantori-export: another export is running; waiting for it to finish\n";
  // Polls for up to five seconds, 100 times 50 ms, until the notice is there. The next checks run
  // while the lock is still held, so the absent export file shows that the tool does not write it
  // before it gets the lock.
  for (int i = 0; i < 100 && testing::readFile(errFile) != waiting; ++i) ::usleep(50'000);
  EXPECT_EQ(testing::readFile(errFile), waiting);
  EXPECT_FALSE(fs::exists(folder / kGroupFile));
  ::close(held);
  // Closing the descriptor released the lock, so the child can now finish; waitpid blocks until it
  // has, and the export is complete when the records are counted.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::recordIDs(folder / kGroupFile).size(), 10u);
}

TEST(VantoriExportTool, manifestPrintsTheExportedFilesAsCompactJson) {
  testing::FixtureHome home;
  testing::writeGoldenHistory(home.messagesDB(), home.contactsFolder());
  const fs::path folder = home.home() / "out";
  ASSERT_EQ(runTool({"--folder", folder.string(), "1", "2"}).exitCode, 0);

  // The chats are given as 2, then 1, the reverse of their row ids. The checks on chats[0] and
  // chats[1] show that the manifest keeps the order of the arguments.
  const Outcome outcome = runTool({"--manifest", "--folder", folder.string(), "2", "iMessage;+;chat100"});

  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  ASSERT_FALSE(outcome.out.empty());
  EXPECT_EQ(outcome.out.back(), '\n');
  const auto json = nlohmann::json::parse(outcome.out);
  // Parsing and dumping gives JSON without spaces and with keys in alphabetical order, so equality
  // proves that the tool prints exactly that form, plus one line feed.
  EXPECT_EQ(json.dump() + "\n", outcome.out);
  ASSERT_EQ(json["chats"].size(), 2u);
  const auto state = ExportStore(testing::supportFolder()).loadState();
  EXPECT_EQ(json["chats"][0]["id"], "iMessage;-;+442079460018");
  EXPECT_EQ(json["chats"][0]["file"], kSingleFile);
  EXPECT_EQ(json["chats"][0]["epoch"], *state.chats.at("iMessage;-;+442079460018").epoch);
  EXPECT_EQ(json["chats"][1]["title"], "Ada Lovelace, +15550109999");
  EXPECT_EQ(json["chats"][1]["messages"], 10);
  EXPECT_EQ(json["chats"][1]["size"], fs::file_size(folder / kGroupFile));
}

TEST(VantoriExportTool, usageErrorsSayWhatIsWrongInOneLineAndExitTwo) {
  testing::FixtureHome home;
  struct Case {
    std::vector<std::string> args;
    const char* problem;
  };
  // Usage is judged before any reading: this home has no database, yet no case ends in the
  // database error and code 1. XQ has the shape of a region code and is still refused, so the
  // shape alone is not enough; the lower-case fr accepted by the next test shows that case does
  // not matter.
  const std::vector<Case> cases = {
      {{}, "no chat given"},
      {{"--folder"}, "--folder needs a folder"},
      {{"--folder="}, "--folder needs a folder"},
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"--list=yes"}, "unknown option --list=yes"},
      {{"--list", "1"}, "--list takes only --source and --region"},
      {{"--region"}, "--region needs a region code"},
      {{"--region=", "1"}, "--region needs a region code"},
      {{"--region", "France", "1"}, "--region needs a region code such as FR, not 'France'"},
      {{"--region", "XQ", "--list"}, "--region needs a region code such as FR, not 'XQ'"},
      {{"--watch", "--region", "FR"}, "--watch takes only --interval and --quiet"},
      {{"--manifest", "--region", "FR", "1"}, "--manifest takes no --region"},
      {{"--manifest"}, "no chat given"},
      {{"--folder", "x"}, "no chat given"},
      {{"--all", "1"}, "--all goes without CHAT"},
      {{"--watch", "1"}, "--watch takes only --interval and --quiet"},
      {{"--watch", "--interval", "0"}, "--interval needs a number of seconds above 0"},
      {{"--interval=5", "1"}, "--interval goes with --watch"},
      {{"--list", "--watch"}, "--list, --manifest and --watch do not go together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
    const Outcome outcome = runTool(c.args);
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, std::string("vantori-export: ") + c.problem +
                               "\nTry 'vantori-export --help' for more information.\n");
  }
}

// A French number saved as dialled at home (06 12 34 56 78) meets the international handle only
// when the run reads numbers as in France: --region, else the "region" preference, else the
// telephone locale.
TEST(VantoriExportTool, theRegionDecidesWhetherNumbersSavedTheLocalWayMeetTheirHandles) {
  testing::FixtureHome home;
  {
    testing::MessagesDbBuilder db(home.messagesDB());
    const auto handle = db.addHandle("+33612345678");
    // No display name is set, so the title is the contact's name when the number matches, else the
    // handle as it stands.
    const auto chat = db.addChat({.guid = "iMessage;-;+33612345678", .identifier = "+33612345678", .style = 45});
    db.join(chat, handle);
    db.addMessage(chat, {.date = 700000000, .handleID = handle, .text = "Salut"});
  }
  fs::create_directories(home.contactsFolder());
  testing::writeFile(home.contactsFolder() / "camille.vcf",
                     "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Camille Martin\r\nTEL:06 12 34 56 78\r\nEND:VCARD\r\n");
  const fs::path preferences = home.home() / ".config/VantoriSync/VantoriSync.json";
  fs::create_directories(preferences.parent_path());
  struct Case {
    std::vector<std::string> args;
    std::string preferences;
    const char* lcTelephone;
    std::string title;
  };
  // The rows also show the order of precedence: --region ES beats the preference FR, and the
  // preference ES beats the French locale. Under ES the number 06 12 34 56 78 does not match
  // +33612345678, so the handle itself is shown.
  const Case cases[] = {
      {{"--list"}, "{}", nullptr, "+33612345678"},  // LANG=C: no region
      {{"--list", "--region", "FR"}, "{}", nullptr, "Camille Martin"},
      {{"--list", "--region=fr"}, "{}", nullptr, "Camille Martin"},
      {{"--list"}, R"({"region":"FR"})", nullptr, "Camille Martin"},
      {{"--list", "--region", "ES"}, R"({"region":"FR"})", nullptr, "+33612345678"},  // for this run
      {{"--list"}, "{}", "fr_FR.UTF-8", "Camille Martin"},
      {{"--list"}, R"({"region":"ES"})", "fr_FR.UTF-8", "+33612345678"},
  };
  // The tool reads this process's locale; the other tests of this process find it as it was.
  struct Saved {
    const char* name;
    // No value means the variable was not set, which differs from one set to an empty string. The
    // text is copied, as the pointer from getenv may not survive a later setenv.
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"LANG", "LC_ALL", "LC_TELEPHONE"}) {
    const char* value = std::getenv(name);
    saved.push_back({name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
  }
  // A shared_ptr made with a deleter calls it even for a null pointer, so the variables are put
  // back on any way out of the test, a failed ASSERT included. saved is declared earlier and
  // therefore still exists when the deleter runs.
  const std::shared_ptr<void> restore(nullptr, [&saved](void*) {
    for (const Saved& s : saved) {
      if (s.value) {
        setenv(s.name, s.value->c_str(), 1);
      } else {
        unsetenv(s.name);
      }
    }
  });
  // LC_ALL would override LC_TELEPHONE, and LANG stands in when neither is set. Fixing these two
  // leaves LC_TELEPHONE as the one locale setting that varies between cases.
  setenv("LANG", "C", 1);
  unsetenv("LC_ALL");
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& arg : c.args) words += arg + " ";
    SCOPED_TRACE(words + c.preferences + " LC_TELEPHONE=" + (c.lcTelephone ? c.lcTelephone : ""));
    testing::writeFile(preferences, c.preferences);
    if (c.lcTelephone != nullptr) {
      setenv("LC_TELEPHONE", c.lcTelephone, 1);
    } else {
      unsetenv("LC_TELEPHONE");
    }
    const Outcome outcome = runTool(c.args);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    // 700000000 seconds counted from the start of 2001 in UTC give 2023-03-08T20:26:40.
    EXPECT_EQ(outcome.out, "1\tiMessage;-;+33612345678\t1\t2023-03-08T20:26:40.000Z\t" + c.title + "\n");
  }
  unsetenv("LC_TELEPHONE");  // the export below must owe its names to --region alone

  // An export run names the chat and its sender the same way.
  testing::writeFile(preferences, "{}");
  const fs::path folder = home.home() / "out";
  const Outcome exported = runTool({"--region", "FR", "--folder", folder.string(), "1"});
  EXPECT_EQ(exported.exitCode, 0) << exported.err;
  const std::string bytes = testing::readFile(folder / "Camille Martin (1) Vantori Wrapped.jsonl.txt");
  EXPECT_NE(bytes.find(R"("sender":"Camille Martin")"), std::string::npos) << bytes;
}

TEST(VantoriExportTool, helpAndVersionAnswerOnStandardOutput) {
  testing::FixtureHome home;
  // Neither answer needs a database: the home has none, and both runs exit with 0 and print
  // nothing on standard error.
  const Outcome help = runTool({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: vantori-export --list")) << help.out;
  EXPECT_NE(help.out.find("--watch"), std::string::npos);
  EXPECT_EQ(help.err, "");
  const Outcome version = runTool({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, std::string("vantori-export ") + VANTORI_VERSION + "\n");
  EXPECT_EQ(version.err, "");
}

TEST(VantoriExportTool, allExportsEveryChatAndQuietPrintsOnlyErrors) {
  testing::FixtureHome home;
  testing::writeGoldenHistory(home.messagesDB(), home.contactsFolder());
  const fs::path folder = home.home() / "out";
  const Outcome all = runTool({"--folder=" + folder.string(), "--all", "--quiet"});
  EXPECT_EQ(all.exitCode, 0) << all.err;
  EXPECT_EQ(all.out, "");
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(testing::recordIDs(folder / kGroupFile).size(), 10u);
  EXPECT_EQ(testing::recordIDs(folder / kSingleFile).size(), 1u);
  const Outcome again = runTool({"--folder", folder.string(), "--all"});
  EXPECT_EQ(again.out, "Up to date\n");
  const Outcome manifest = runTool({"--manifest", "--folder", folder.string(), "--all"});
  EXPECT_EQ(nlohmann::json::parse(manifest.out)["chats"].size(), 2u);
}

TEST(VantoriExportTool, watchExportsWhatArrivesAndStopsOnSigterm) {
  testing::FixtureHome home;
  auto db = std::make_unique<testing::MessagesDbBuilder>(home.messagesDB());
  const auto chat = db->addChat({.guid = "iMessage;+;chat9", .displayName = "Book Club", .style = 43});
  db->addMessage(chat, {.date = 731340429, .fromMe = true, .text = "one"});
  const fs::path folder = home.home() / "watched";
  fs::create_directories(home.home() / ".config/VantoriSync");
  // --watch accepts neither chats nor a folder on the command line, so both come from the
  // preferences.
  testing::writeFile(home.home() / ".config/VantoriSync/VantoriSync.json",
                     R"({"selected":["iMessage;+;chat9"],"folder":")" + folder.string() + R"("})");
  const fs::path file = folder / "Book Club (1) Vantori Wrapped.jsonl.txt";

  const testing::TempDir capture;
  const fs::path outFile = capture.path() / "out";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::execl(VANTORI_EXPORT_TOOL, VANTORI_EXPORT_TOOL, "--watch", "--interval", "0.1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto waitFor = [](const std::function<bool()>& done) {
    // Up to 200 waits of 25 ms, five seconds in all. The condition is tested once more at the end,
    // so a success during the last wait counts.
    for (int i = 0; i < 200 && !done(); ++i) ::usleep(25'000);
    return done();
  };
  EXPECT_TRUE(waitFor([&] { return testing::recordIDs(file).size() == 1; }));
  // The second message is added after the first was exported, so the two arrive in separate
  // passes. That is why two summary lines are expected.
  db->addMessage(chat, {.date = 731340430, .text = "two"});
  EXPECT_TRUE(waitFor([&] { return testing::recordIDs(file).size() == 2; }));
  EXPECT_EQ(testing::recordIDs(file),
            (std::vector<std::string>{"mac:iMessage;+;chat9:1", "mac:iMessage;+;chat9:2"}));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The tool handles SIGTERM and returns 0. Had the signal killed it, WIFEXITED would be false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A pass that finds nothing new prints no line: many passes may lie between the two exports at
  // this interval, yet the output has two lines.
  EXPECT_EQ(testing::readFile(outFile), "Added 1 messages in 1 chats\nAdded 1 messages in 1 chats\n");
  // It left no journal behind: every run it made was finished.
  EXPECT_FALSE(fs::exists(testing::supportFolder() / "export-journal.json"));
}

// A home whose only Messages history is the golden backup; no vCard folder.
struct BackupHome {
  testing::FixtureHome home;
  // Members are initialised in the order declared, and both paths here use members above them, so
  // the order must stay.
  fs::path backups = home.home() / "iPhone Backups";
  fs::path device = testing::writeGoldenBackup(backups / "00008110-000A1B2C3D4E5F60", home.home() / "scratch");
};

TEST(VantoriExportTool, everyModeReadsTheSourceItIsGiven) {
  // The expected list and file come from the same history kept as a plain database, in a home
  // whose scope ends before the backup's home is made.
  std::string plainList, plainGroup;
  {
    testing::FixtureHome home;
    testing::writeGoldenHistory(home.messagesDB(), home.contactsFolder());
    plainList = runTool({"--list"}).out;
    ASSERT_EQ(runTool({"--folder", (home.home() / "out").string(), "1"}).exitCode, 0);
    plainGroup = testing::readFile(home.home() / "out" / kGroupFile);
  }
  const BackupHome b;
  fs::rename(b.home.home() / "scratch", b.home.home() / "elsewhere");  // nothing but the backup remains
  // Taken before the first run on the backup and compared at the end: reading a backup must leave
  // it as it was.
  const auto before = testing::folderDigest(b.backups);
  const fs::path folder = b.home.home() / "out";

  const Outcome list = runTool({"--source", b.backups.string(), "--list"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(list.out, plainList);

  // Here the source is the backup's own folder, above it was the folder that contains it; both
  // must lead to the same history. The manifest below goes back to the containing folder and still
  // finds this run's entry.
  const Outcome exported = runTool({"--source=" + b.device.string(), "--folder", folder.string(), "1", "2"});
  EXPECT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_EQ(exported.out, "Added 11 messages in 2 chats\n");
  EXPECT_EQ(testing::readFile(folder / kGroupFile), plainGroup);

  const Outcome manifest = runTool({"--manifest", "--source", b.backups.string(), "--folder", folder.string(), "1"});
  EXPECT_EQ(manifest.exitCode, 0) << manifest.err;
  EXPECT_EQ(nlohmann::json::parse(manifest.out)["chats"][0]["file"], kGroupFile);

  // Given no --source, the tool reads the tray program's "source" preference.
  fs::create_directories(b.home.home() / ".config/VantoriSync");
  testing::writeFile(b.home.home() / ".config/VantoriSync/VantoriSync.json",
                     R"({"source":")" + b.backups.string() + R"("})");
  EXPECT_EQ(runTool({"--list"}).out, plainList);

  EXPECT_EQ(testing::folderDigest(b.backups), before);
  EXPECT_FALSE(fs::exists(b.home.messagesDB()));
}

TEST(VantoriExportTool, eachModeResolvesABackupOnce) {
  const BackupHome b;
  const fs::path folder = b.home.home() / "out";
  testing::FileOpens opens(b.device);
  // What one resolution of the backup opens once its private copy is made (as the first run made it).
  (void)MessagesSource::resolve(b.backups, testing::processPlaces().cacheFolder());
  // The first resolution also makes the private copy, which may open more files. Its counts are
  // dropped, and the second resolution sets the measure.
  opens.clear();
  (void)MessagesSource::resolve(b.backups, testing::processPlaces().cacheFolder());
  const int plist = opens.of("Manifest.plist");
  const int index = opens.of("Manifest.db");
  // With counts of zero the comparisons below would hold even if the tool's opens were not seen at
  // all.
  ASSERT_GT(plist, 0);
  ASSERT_GT(index, 0);
  const std::vector<std::string> source = {"--source", b.backups.string()};
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* out;  // its first line
  };
  // The order matters: the second case is up to date because the first exported the same chats to
  // the same folder.
  const Case cases[] = {
      {"an export run", {"--folder", folder.string(), "1", "2"}, "Added 11 messages in 2 chats"},
      {"a second run", {"--folder", folder.string(), "1", "2"}, "Up to date"},
      {"--list", {"--list"}, "1\tiMessage;+;chat100"},
      {"--manifest", {"--manifest", "--folder", folder.string(), "1"}, "{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = source;
    args.insert(args.end(), c.args.begin(), c.args.end());
    opens.clear();
    const Outcome outcome = runTool(args);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out.rfind(c.out, 0), 0u) << outcome.out;
    EXPECT_EQ(opens.of("Manifest.plist"), plist);
    EXPECT_EQ(opens.of("Manifest.db"), index);
  }
}

TEST(VantoriExportTool, unreadableSourcesNameTheirPathAndCauseAndWriteNothing) {
  const BackupHome b;
  const fs::path root = b.home.home() / "sources";
  const fs::path encrypted = root / "encrypted";
  testing::BackupBuilder locked(encrypted, true);
  const fs::path noMessages = root / "no-messages";
  testing::BackupBuilder empty(noMessages);
  const fs::path twoDevices = root / "two";
  testing::BackupBuilder first(twoDevices / "DEVICE-A");
  testing::BackupBuilder second(twoDevices / "DEVICE-B");
  const fs::path text = root / "notes.txt";
  testing::writeFile(text, "Dear diary, today I copied the wrong file.");
  fs::create_directories(root);
  fs::create_directories(b.home.home() / ".config/VantoriSync");
  struct Case {
    fs::path source;
    std::string message;
  };
  // The message starts with the path as given, followed by the cause. For several backups it lists
  // the device folders, so the user can pick one.
  const Case cases[] = {
      {encrypted, encrypted.string() +
                      ": This iPhone backup is encrypted. Make an unencrypted backup (idevicebackup2 encryption off) "
                      "and choose it again."},
      {noMessages, noMessages.string() + ": This iPhone backup holds no Messages database (Library/SMS/sms.db)."},
      {twoDevices,
       twoDevices.string() + ": This folder holds several iPhone backups (DEVICE-A, DEVICE-B); choose one of them."},
      {text, text.string() + ": This is not a Messages database."},
      {root / "missing.db", (root / "missing.db").string() + ": No such file or folder."},
  };
  const fs::path folder = b.home.home() / "out";
  // The digest covers the whole home and is taken after the fixtures are complete, since a source
  // created later would count as a change.
  const auto before = testing::folderDigest(b.home.home());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    for (const auto& args : {std::vector<std::string>{"--source", c.source.string(), "--list"},
                             std::vector<std::string>{"--source", c.source.string(), "--folder", folder.string(), "1"},
                             std::vector<std::string>{"--source", c.source.string(), "--manifest", "1"}}) {
      const Outcome outcome = runTool(args);
      EXPECT_EQ(outcome.exitCode, 1);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, "vantori-export: " + c.message + "\n");
    }
  }
  // No output folder, state, cache copy or preferences appeared; no source changed.
  EXPECT_EQ(testing::folderDigest(b.home.home()), before);
}

// The bytes of each chat's file in `folder`, by guid, under the names the state of `support` gives.
std::map<std::string, std::string> exportedFiles(const fs::path& support, const fs::path& folder) {
  // Keyed by guid, not by file name, because the name contains the chat's row id, which can differ
  // from source to source.
  std::map<std::string, std::string> out;
  for (const auto& [guid, entry] : ExportStore(support).loadState().chats) {
    out[guid] = testing::readFile(folder / entry.fileName);
  }
  return out;
}

// What a first export of `chats` from `source` writes, with a support folder and a folder of its
// own below `root` (which must not exist yet).
std::map<std::string, std::string> cleanExport(const fs::path& root, const std::string& source,
                                               const std::vector<std::string>& chats) {
  // A support folder of its own hides the state of earlier runs, which makes this a first export.
  // The variable is unset afterwards, not put back to a former value, so callers cannot rely on
  // one of their own. A failed run is reported with EXPECT, as ASSERT needs a function that
  // returns void.
  setenv("VANTORI_SYNC_HOME", (root / "support").c_str(), 1);
  std::vector<std::string> args = {"--quiet", "--source", source, "--folder", (root / "out").string()};
  args.insert(args.end(), chats.begin(), chats.end());
  const Outcome outcome = runTool(args);
  unsetenv("VANTORI_SYNC_HOME");
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  return exportedFiles(root / "support", root / "out");
}

// One chat, "Book Club", with `count` messages so far, in the fixture home's database.
struct GrowingChat {
  explicit GrowingChat(const testing::FixtureHome& home) : db(home.messagesDB()) {
    chat = db.addChat({.guid = "iMessage;+;chat7", .displayName = "Book Club", .style = 43});
  }
  void add(int messages) {
    // count runs on between calls, so dates and texts continue: after add(7), add(3) makes
    // messages 7 to 9. Even ones are sent by the user, odd ones received.
    for (int i = 0; i < messages; ++i, ++count) {
      db.addMessage(chat, {.date = 731340429 + count, .fromMe = count % 2 == 0, .text = "message " + std::to_string(count)});
    }
  }
  testing::MessagesDbBuilder db;
  std::int64_t chat = 0;
  int count = 0;
};

TEST(VantoriExportTool, switchingFoldersLeavesEachFolderAsACleanExport) {
  testing::FixtureHome home;
  GrowingChat club(home);
  const fs::path defaultFolder = home.home() / "Documents/Tolvenar";
  const fs::path chosen = home.home() / "B";
  struct Step {
    int newMessages;
    std::optional<fs::path> folder;  // none: the default folder
  };
  // Back and forth, with and without new messages (the second folder's first file is as long as
  // the first's, so only the folder tells them apart).
  const Step steps[] = {{7, std::nullopt}, {0, chosen}, {0, std::nullopt}, {3, chosen},
                        {2, std::nullopt}, {0, chosen}, {1, chosen}, {0, std::nullopt}};
  const auto folderArgs = [](const std::optional<fs::path>& folder) {
    return folder ? std::vector<std::string>{"--folder", folder->string()} : std::vector<std::string>{};
  };
  int step = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(++step));
    // Over the eight steps the chat grows to 7, 7, 7, 10, 12, 12, 13 and 13 messages. Step 4, for
    // instance, returns to folder B, where the file still has the 7 of step 2, and must leave all
    // 10 there.
    club.add(s.newMessages);
    std::vector<std::string> args = folderArgs(s.folder);
    args.push_back("iMessage;+;chat7");
    const Outcome outcome = runTool(args);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;

    const auto clean = cleanExport(home.home() / ("clean-" + std::to_string(step)), home.messagesDB().string(),
                                   {"iMessage;+;chat7"});
    ASSERT_EQ(clean.size(), 1u);
    const fs::path folder = s.folder.value_or(defaultFolder);
    EXPECT_TRUE(exportedFiles(testing::supportFolder(), folder) == clean) << outcome.out;

    // The manifest of this folder tells this file's count and epoch; the other folder's file is
    // one the state no longer counts.
    const ChatState entry = ExportStore(testing::supportFolder()).loadState().chats.at("iMessage;+;chat7");
    args = folderArgs(s.folder);
    args.insert(args.begin(), "--manifest");
    args.push_back("iMessage;+;chat7");
    const auto here = nlohmann::json::parse(runTool(args).out)["chats"];
    ASSERT_EQ(here.size(), 1u);
    EXPECT_EQ(here[0]["messages"], club.count);
    EXPECT_EQ(here[0]["epoch"], *entry.epoch);
    EXPECT_EQ(here[0]["size"], fs::file_size(folder / entry.fileName));
    // Now the folder this step did not use: the default one after a step to B, B otherwise. The
    // chat has one entry, which counts for one folder at a time, so the manifest here is an empty
    // array.
    args = folderArgs(s.folder ? std::nullopt : std::optional<fs::path>(chosen));
    args.insert(args.begin(), "--manifest");
    args.push_back("iMessage;+;chat7");
    EXPECT_EQ(nlohmann::json::parse(runTool(args).out)["chats"], nlohmann::json::array());
  }
}

// The same two chats, Ada's and Bob's, as a Mac's chat.db (which goes on growing) and as an iPhone
// backup that holds eight of their messages: same guids, other row ids. The phone holds a chat the
// Mac lacks, and both hold another chat's messages after theirs, so a row id of one names another
// message in the other.
struct TwoSources {
  // Mac rows 1 to 6 are messages 0 to 5, and rows 7 to 18 belong to the third chat; messages
  // gained later follow from row 19. On the phone, rows 1 to 3 are its own chat and messages 0 to
  // 7 take rows 4 to 11. Row 4 is thus message 3 on the Mac and message 0 on the phone.
  explicit TwoSources(const testing::FixtureHome& home) : mac(home.messagesDB()) {
    macChats = addChats(mac);
    for (; macNext < 6; ++macNext) addMessage(mac, macChats, macNext);
    addOthers(mac, macChats.back());

    testing::BackupBuilder backup(home.home() / "Backups" / "00008110-000A1B2C3D4E5F60");
    backup.folder("HomeDomain", "Library/SMS");
    {
      testing::MessagesDbBuilder phone(home.home() / "scratch" / "sms.db");
      const auto only = phone.addChat({.guid = "iMessage;-;+15550107000", .identifier = "+15550107000", .style = 45});
      for (int i = 0; i < 3; ++i) phone.addMessage(only, {.date = 731340000 + i, .text = "phone only"});
      const auto chats = addChats(phone);
      for (int n = 0; n < 8; ++n) addMessage(phone, chats, n);
      addOthers(phone, chats.back());
    }
    backup.store("HomeDomain", "Library/SMS/sms.db", home.home() / "scratch" / "sms.db");
    device = backup.device();
  }

  // Ada's, Bob's and a third chat that is never exported.
  static std::vector<std::int64_t> addChats(testing::MessagesDbBuilder& db) {
    return {db.addChat({.guid = "iMessage;+;chat-ada", .displayName = "Ada", .style = 43}),
            db.addChat({.guid = "iMessage;+;chat-bob", .displayName = "Bob", .style = 43}),
            db.addChat({.guid = "iMessage;+;chat-other", .displayName = "Other", .style = 43})};
  }
  // Message n of the conversation, in Ada's chat when n is even, else in Bob's.
  static void addMessage(testing::MessagesDbBuilder& db, const std::vector<std::int64_t>& chats, int n) {
    // The fixed guid makes message n the same message in both sources although its row id differs.
    // For example, message 4 goes to Ada's chat as received, and message 3 to Bob's as sent.
    db.addMessage(chats[n % 2], {.guid = "MSG-" + std::to_string(n), .date = 731340429 + n, .fromMe = n % 3 == 0,
                                 .text = "message " + std::to_string(n)});
  }
  static void addOthers(testing::MessagesDbBuilder& db, std::int64_t chat) {
    for (int i = 0; i < 12; ++i) db.addMessage(chat, {.date = 731350000 + i, .text = "elsewhere"});
  }
  void macGains(int messages) {
    // macNext goes on from 6, so a gain of four adds messages 6 to 9, two for each chat. The
    // backup ends at message 7.
    for (int i = 0; i < messages; ++i, ++macNext) addMessage(mac, macChats, macNext);
  }

  testing::MessagesDbBuilder mac;
  std::vector<std::int64_t> macChats;
  int macNext = 0;
  fs::path device;
};

TEST(VantoriExportTool, switchingSourcesLeavesTheFolderAsACleanExportOfTheSourceReadNow) {
  struct Step {
    bool backup;
    int macGains;  // messages the Mac receives before the step
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  // The first case goes back to a Mac that has moved on from 6 messages to 10; the second ends
  // with the backup, whose 8 messages are fewer than the 10 exported from the Mac just before.
  // There the files have to lose records, which appending could not do.
  const std::vector<Case> cases = {
      {"Mac, backup, Mac", {{false, 0}, {true, 0}, {false, 4}}},
      {"backup, Mac, backup", {{true, 0}, {false, 4}, {true, 0}}},
  };
  const std::vector<std::string> chats = {"iMessage;+;chat-ada", "iMessage;+;chat-bob"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FixtureHome home;
    TwoSources sources(home);
    const fs::path folder = home.home() / "out";
    int step = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++step));
      sources.macGains(s.macGains);
      const std::string source = s.backup ? sources.device.string() : home.messagesDB().string();
      std::vector<std::string> args = {"--source", source, "--folder", folder.string()};
      args.insert(args.end(), chats.begin(), chats.end());
      const Outcome outcome = runTool(args);
      EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
      const auto clean = cleanExport(home.home() / ("clean-" + std::to_string(step)), source, chats);
      ASSERT_EQ(clean.size(), 2u);
      EXPECT_TRUE(exportedFiles(testing::supportFolder(), folder) == clean) << outcome.out;
    }
  }
}

TEST(VantoriExportTool, anExportFileCutByHandIsWrittenAnew) {
  testing::FixtureHome home;
  testing::writeGoldenHistory(home.messagesDB(), home.contactsFolder());
  const fs::path folder = home.home() / "out";
  ASSERT_EQ(runTool({"--folder", folder.string(), "1"}).exitCode, 0);
  const std::string whole = testing::readFile(folder / kGroupFile);
  const std::string epoch = *ExportStore(testing::supportFolder()).loadState().chats.at("iMessage;+;chat100").epoch;
  fs::resize_file(folder / kGroupFile, 100);

  const Outcome outcome = runTool({"--folder", folder.string(), "1"});

  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "Added 10 messages in 1 chats\n");
  EXPECT_EQ(testing::readFile(folder / kGroupFile), whole);
  // The bytes are the same as before the cut; the new epoch records that the file was written
  // anew.
  EXPECT_NE(ExportStore(testing::supportFolder()).loadState().chats.at("iMessage;+;chat100").epoch, epoch);
}

int modeOf(const fs::path& path) {
  struct stat info{};
  // lstat looks at a link itself, not at its target. 07777 keeps the permission bits with the
  // set-id and sticky bits and drops the file type; -1 equals no real mode.
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Under a umask that opens new files to everyone, exports stay the user's: new files are 0600 and
// the default folder 0700 (narrowed when found wider and the user's); a folder the user chose, or
// one of another owner, is left as it is.
TEST(VantoriExportTool, exportsArePrivateWhileChosenFoldersKeepTheirMode) {
  struct Case {
    const char* label;
    const char* folder;  // below the home
    bool chosen;         // named with --folder
    std::function<void(const fs::path&)> before;
    int folderMode;
  };
  const auto made = [](int mode) {
    // chmod sets the mode exactly, while create_directories is subject to the umask: a wanted 0777
    // would come out as 0755 under 022.
    return [mode](const fs::path& folder) {
      fs::create_directories(folder);
      ::chmod(folder.c_str(), static_cast<mode_t>(mode));
    };
  };
  const std::vector<Case> cases = {
      {"the default folder, created", "Documents/Tolvenar", false, [](const fs::path&) {}, 0700},
      {"the default folder, found open to all", "Documents/Tolvenar", false, made(0755), 0700},
      {"the default folder, found without write for the group", "Documents/Tolvenar", false, made(0750), 0700},
      {"the default folder, found private", "Documents/Tolvenar", false, made(0700), 0700},
      {"the default folder of another owner", "Documents/Tolvenar", false,
       [made](const fs::path& folder) {
         made(0755)(folder);
         // Giving a folder away takes root, so the loop below skips this case for other users. The
         // ASSERT ends just this lambda, not the test.
         ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
       },
       0755},
      {"the default folder as a link to a shared one", "Documents/Tolvenar", false,
       [made](const fs::path& folder) {
         // Documents/Tolvenar is the link and Shared its target. The export goes through the link,
         // and the target keeps 0755.
         made(0755)(folder.parent_path() / "Shared");
         fs::create_directory_symlink(folder.parent_path() / "Shared", folder);
       },
       0755},
      {"a chosen folder, created", "Chosen/Exports", true, [](const fs::path&) {}, 0755},
      {"a chosen folder open to all", "Chosen", true, made(0777), 0777},
  };
  // The child inherits the umask. 022 leaves new files readable by others, so 0600 on an export
  // has to come from the tool; for a chosen folder that is created, it turns 0777 into the
  // expected 0755.
  const mode_t previous = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (std::string_view(c.label).find("another owner") != std::string_view::npos && ::geteuid() != 0) continue;
    testing::FixtureHome home;
    testing::writeGoldenHistory(home.messagesDB(), home.contactsFolder());
    const fs::path folder = home.home() / c.folder;
    c.before(folder);
    const Outcome outcome = runTool(c.chosen ? std::vector<std::string>{"--folder", folder.string(), "2"}
                                             : std::vector<std::string>{"2"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    struct stat target{};
    // stat follows the link, so the mode compared is that of the folder that holds the files.
    ASSERT_EQ(::stat(folder.c_str(), &target), 0);
    EXPECT_EQ(static_cast<int>(target.st_mode & 07777), c.folderMode);
    EXPECT_EQ(modeOf(folder / kSingleFile), 0600);
  }

  // A file written anew keeps the mode the user gave the one it replaces.
  testing::FixtureHome home;
  testing::writeGoldenHistory(home.messagesDB(), home.contactsFolder());
  const fs::path folder = home.home() / "out";
  ASSERT_EQ(runTool({"--folder", folder.string(), "2"}).exitCode, 0);
  ::chmod((folder / kSingleFile).c_str(), 0644);
  // With the state gone the run must write the file anew, and 0644 shows that the replacement took
  // over the old mode; a brand-new file would have had 0600.
  fs::remove(testing::supportFolder() / "state.json");
  EXPECT_EQ(runTool({"--folder", folder.string(), "2"}).out, "Added 1 messages in 1 chats\n");
  EXPECT_EQ(modeOf(folder / kSingleFile), 0644);
  ::umask(previous);
}

}  // namespace
}  // namespace vantori
