/*
 * Runs Exporter::sync against a small Messages database built on disk and checks three things
 * together: the returned counts and errors, the records in the export file, and the entry saved in
 * state.json. Many tests do a first run, change the database, the file or the state, and run
 * again. The saved entry decides whether the second run appends or writes the file anew; a new
 * epoch goes with a file written anew. Several failure tests check that file and entry still agree
 * after an error. Tests that lower process-wide limits or rights make the run in a child process.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <regex>

#include "db/messages_db.h"
#include "export/export_state.h"
#include "export/exporter.h"
#include "sample/messages_db_builder.h"
#include "storage/paths.h"
#include "tests/export/export_fixture.h"
#include "tests/support/fixture_home.h"
#include "tests/support/forked_child.h"
#include "sample/messages_db_builder.h"
#include "export/export_store.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGuid = "iMessage;+;chat7";
constexpr const char* kTitle = "Book Club";
// The 1 is the chat's row id, as the fixture adds this chat first to an empty database.
constexpr const char* kFileName = "Book Club (1) Vantori Wrapped.jsonl.txt";

// One named group of three messages and an output folder in a fixture home. The database path
// is fixed for the life of a process, so table cases reuse one home and start from a clean slate.
struct BookClub {
  // Held by reference, so the home must outlive the BookClub; the loops below make one home and a
  // new BookClub per case.
  testing::FixtureHome& home;
  std::unique_ptr<testing::MessagesDbBuilder> db;
  std::int64_t chatID = 0;
  std::int64_t date = 731340429;
  fs::path folder;

  explicit BookClub(testing::FixtureHome& fixtureHome) : home(fixtureHome) {
    // The old database, output and support folder go before the builder opens the path again.
    // Otherwise rows might not start at 1, and the first run could find an earlier state and not
    // return {3, 1, {}}.
    fs::remove(home.messagesDB());
    fs::remove_all(home.home() / "out");
    fs::remove_all(home.home() / ".local/share/VantoriSync");
    db = std::make_unique<testing::MessagesDbBuilder>(home.messagesDB());
    const auto ada = db->addHandle("ada@example.com");
    chatID = db->addChat({.guid = kGuid, .displayName = kTitle, .identifier = "chat7", .style = 43});
    db->join(chatID, ada);
    for (int i = 0; i < 3; ++i) addMessage("message " + std::to_string(i));
    folder = home.home() / "out";
  }

  std::int64_t addMessage(const std::string& text) {
    // The date moves on by one second per message, so insertion order and date order agree. Handle
    // 1 is the one added in the constructor.
    return db->addMessage(chatID, {.date = date++, .handleID = 1, .text = text});
  }

  // Reads the chat list afresh from the database, so a title changed by SQL reaches the next
  // run().
  std::vector<ChatInfo> chats() const { return MessagesDB(testing::messagesPath()).chats(); }
  SyncResult run() const { return Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), chats(), {}, folder); }
  fs::path file() const { return folder / kFileName; }
  fs::path stateFile() const { return testing::supportFolder() / "state.json"; }
  ChatState entry() const { return ExportStore(testing::supportFolder()).loadState().chats.at(kGuid); }
  std::string id(std::int64_t row) const { return std::string("mac:") + kGuid + ":" + std::to_string(row); }
};

// Names in `folder` that begin with "." (temporaries).
std::vector<std::string> hiddenEntries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".")) out.push_back(entry.path().filename().string());
  }
  return out;
}

bool isUpperCaseUuid(const std::string& text) {
  // The third group must start with 4 and the fourth with 8, 9, A or B, as in a random (version 4)
  // UUID. Lower-case digits are refused.
  static const std::regex pattern("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  return std::regex_match(text, pattern);
}

TEST(ExportSync, firstRunCreatesTheFileAndAFreshEntry) {
  testing::FixtureHome home;
  BookClub club(home);
  const SyncResult result = club.run();
  // SyncResult holds the messages added, the chats touched and the errors, in that order.
  EXPECT_EQ(result, (SyncResult{3, 1, {}}));
  EXPECT_EQ(testing::recordIDs(club.file()), (std::vector<std::string>{club.id(1), club.id(2), club.id(3)}));
  const ChatState entry = club.entry();
  EXPECT_EQ(entry.lastRowID, 3);
  EXPECT_EQ(entry.fileName, kFileName);
  EXPECT_EQ(entry.title, kTitle);
  EXPECT_EQ(entry.messages, 3);
  EXPECT_EQ(entry.formatVersion, 4);
  ASSERT_TRUE(entry.epoch);
  EXPECT_TRUE(isUpperCaseUuid(*entry.epoch)) << *entry.epoch;
}

// Each row: what changes between a first run and a second one, and what the second run must do.
TEST(ExportSync, stateTransitionsFollowTheTable) {
  // Epoch::Same stands for a file that was kept or appended to, Epoch::New for one written from
  // the first record. In the table, New goes with all three messages being added again, Same with
  // none or just the new ones.
  enum class Epoch { Same, New };
  struct Case {
    const char* label;
    std::function<void(BookClub&)> change;
    SyncResult result;
    std::vector<std::int64_t> fileRows;  // the ids of the file after the second run
    std::int64_t messages;
    std::int64_t lastRowID;
    Epoch epoch;
    const char* title = kTitle;
  };
  const std::vector<Case> cases = {
      {"nothing new", [](BookClub&) {}, {0, 0, {}}, {1, 2, 3}, 3, 3, Epoch::Same},
      {"two new messages are appended",
       [](BookClub& c) {
         c.addMessage("four");
         c.addMessage("five");
       },
       {2, 1, {}}, {1, 2, 3, 4, 5}, 5, 5, Epoch::Same},
      {"group renamed: rewritten under the same name",
       [](BookClub& c) { c.db->exec("UPDATE chat SET display_name = 'Reading Circle'"); },
       {3, 1, {}}, {1, 2, 3}, 3, 3, Epoch::New, "Reading Circle"},
      {"a canonically equal title is no rename",
       [](BookClub& c) {
         // The database title is e plus a combining accent, while the saved one uses the single
         // letter. They differ in bytes but are canonically equal, so nothing is rewritten; the
         // entry still takes over the database's spelling, as after.title is compared with it byte
         // for byte.
         c.db->exec("UPDATE chat SET display_name = 'Cafe\xCC\x81'");  // e + combining acute
         auto state = ExportStore(testing::supportFolder()).loadState();
         state.chats.at(kGuid).title = "Caf\xC3\xA9";  // precomposed é
         (void)ExportStore(testing::supportFolder()).saveState(state);
       },
       {0, 0, {}}, {1, 2, 3}, 3, 3, Epoch::Same, "Cafe\xCC\x81"},
      {"export file deleted: recreated", [](BookClub& c) { fs::remove(c.file()); }, {3, 1, {}}, {1, 2, 3}, 3, 3,
       Epoch::New},
      {"state file deleted: the same file written anew", [](BookClub& c) { fs::remove(c.stateFile()); },
       {3, 1, {}}, {1, 2, 3}, 3, 3, Epoch::New},
      {"entry of format version 3: fresh entry, the existing file written anew",
       [](BookClub& c) {
         auto state = ExportStore(testing::supportFolder()).loadState();
         // Both an old version and an old file name are planted. The entry must come back with
         // version 4 and kFileName, so the recorded name is not carried over.
         state.chats.at(kGuid).formatVersion = 3;
         state.chats.at(kGuid).fileName = "Legacy.txt";
         (void)ExportStore(testing::supportFolder()).saveState(state);
         testing::writeFile(c.folder / "Legacy.txt", "old\n");
       },
       {3, 1, {}}, {1, 2, 3}, 3, 3, Epoch::New},
      {"entry without format version: fresh entry",
       [](BookClub&) {
         auto state = ExportStore(testing::supportFolder()).loadState();
         state.chats.at(kGuid).formatVersion.reset();
         (void)ExportStore(testing::supportFolder()).saveState(state);
       },
       {3, 1, {}}, {1, 2, 3}, 3, 3, Epoch::New},
  };
  testing::FixtureHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BookClub club(home);
    ASSERT_EQ(club.run(), (SyncResult{3, 1, {}}));
    const ChatState before = club.entry();
    c.change(club);
    // Backdate the state file, so that a rewrite shows in its modification time.
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    if (fs::exists(club.stateFile())) fs::last_write_time(club.stateFile(), longAgo);
    const std::string fileBefore = testing::readFile(club.file());

    EXPECT_EQ(club.run(), c.result);

    std::vector<std::string> ids;
    for (const auto row : c.fileRows) ids.push_back(club.id(row));
    EXPECT_EQ(testing::recordIDs(club.file()), ids);
    const ChatState after = club.entry();
    EXPECT_EQ(after.fileName, kFileName);
    EXPECT_EQ(after.messages, c.messages);
    EXPECT_EQ(after.lastRowID, c.lastRowID);
    EXPECT_EQ(after.formatVersion, 4);
    EXPECT_EQ(after.title, c.title);
    EXPECT_EQ(after.epoch == before.epoch, c.epoch == Epoch::Same);
    ASSERT_TRUE(after.epoch);
    EXPECT_TRUE(isUpperCaseUuid(*after.epoch));
    // The state file is replaced on every run, also when nothing was added.
    ASSERT_TRUE(fs::exists(club.stateFile()));
    EXPECT_GT(fs::last_write_time(club.stateFile()), longAgo + std::chrono::hours(1));
    if (c.result.added == 0) {
      EXPECT_EQ(testing::readFile(club.file()), fileBefore);
    }
    // A rename that rewrote the file must show the new title in it and no trace of the old one.
    // The canonically equal title is left out, as its file keeps the title of the first run.
    if (c.title != std::string_view(kTitle) && c.epoch == Epoch::New) {
      EXPECT_NE(testing::readFile(club.file()).find(std::string("\"conversationName\":\"") + c.title + "\""),
                std::string::npos);
      EXPECT_EQ(testing::readFile(club.file()).find(kTitle), std::string::npos);
    }
  }
}

TEST(ExportSync, namesUpToTheLimitExportAndGrow) {
  const std::string han = "\xE6\xBC\xA2";  // three bytes in UTF-8
  const std::string bubble = "\xF0\x9F\x92\xAC";  // four
  struct Case {
    std::string title;
    std::size_t nameBytes;
  };
  std::vector<Case> cases;
  std::string han73;
  // 73 characters of three bytes are 219 bytes, and the ending for row 1 has 30, so the extra
  // letters give 249 + extra: from 250 up to exactly 255.
  for (int i = 0; i < 73; ++i) han73 += han;
  for (std::size_t extra = 1; extra <= 6; ++extra) cases.push_back({han73 + std::string(extra, 'a'), 249 + extra});
  cases.push_back({han73 + han + han + han, 255});  // cut back to the 75 characters that fit
  std::string bubbles;
  // 56 emoji are 224 bytes, and 224 + 30 = 254 fits, so the whole title stays.
  for (int i = 0; i < 56; ++i) bubbles += bubble;
  cases.push_back({bubbles, 254});  // 56 emoji pass the limit; 56 - 1 fit
  testing::FixtureHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nameBytes);
    BookClub club(home);
    club.db->exec("UPDATE chat SET display_name = '" + c.title + "'");
    ASSERT_EQ(club.run(), (SyncResult{3, 1, {}}));
    const std::string name = club.entry().fileName;
    EXPECT_EQ(name.size(), c.nameBytes);
    EXPECT_EQ(testing::recordIDs(club.folder / name).size(), 3u);
    // The append run must find the file under the name saved by the first run, even at 255 bytes,
    // and leave no temporary behind.
    club.addMessage("four");
    EXPECT_EQ(club.run(), (SyncResult{1, 1, {}}));
    EXPECT_EQ(testing::recordIDs(club.folder / name).size(), 4u);
    EXPECT_EQ(hiddenEntries(club.folder), std::vector<std::string>{});
  }
}

TEST(ExportSync, oldEntryFileIsLeftWhereItIs) {
  testing::FixtureHome home;
  BookClub club(home);
  ASSERT_EQ(club.run(), (SyncResult{3, 1, {}}));
  auto state = ExportStore(testing::supportFolder()).loadState();
  state.chats.at(kGuid).formatVersion = 3;
  state.chats.at(kGuid).fileName = "Legacy.txt";
  (void)ExportStore(testing::supportFolder()).saveState(state);
  testing::writeFile(club.folder / "Legacy.txt", "old\n");
  club.run();
  EXPECT_EQ(testing::readFile(club.folder / "Legacy.txt"), "old\n");
}

TEST(ExportSync, lockedDatabaseGivesTheSingleErrorAndTouchesNothing) {
  testing::FixtureHome home;
  {
    // Without its message table the file is still a database but cannot serve as a Messages one.
    // The block ends the builder before the sync starts.
    testing::MessagesDbBuilder db(home.messagesDB());
    db.exec("DROP TABLE message");
  }
  const auto folder = home.home() / "out";
  ChatInfo chat;
  chat.id = 1;
  chat.guid = "G";
  chat.displayName = "Chat";
  const SyncResult result = Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), {chat}, {}, folder);
  EXPECT_EQ(result, (SyncResult{0, 0, {"Messages database is locked by macOS privacy settings."}}));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(testing::supportFolder() / "state.json"));
}

TEST(ExportSync, missingDatabaseGivesTheOpenError) {
  testing::FixtureHome home;
  // The chat list is empty, yet the error is still reported, so the database is opened whatever
  // the list holds.
  const SyncResult result = Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), {}, {}, home.home() / "out");
  EXPECT_EQ(result, (SyncResult{0, 0, {"Can't open the Messages database."}}));
  EXPECT_FALSE(fs::exists(home.home() / "out"));
}

TEST(ExportSync, outputFolderThatCannotBeCreatedEndsTheRun) {
  struct Case {
    const char* label;
    const char* folder;  // below the home; "blocker" is a regular file
  };
  // "blocker" fails as the folder itself, "blocker/Tolvenar" because its parent is no folder. Both
  // give the same message, and the run ends before any state is saved.
  const Case cases[] = {{"a file where the folder should be", "blocker"},
                        {"a file where a parent should be", "blocker/Tolvenar"}};
  testing::FixtureHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BookClub club(home);
    testing::writeFile(club.home.home() / "blocker", "in the way");
    const SyncResult result = Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), club.chats(), {}, club.home.home() / c.folder);
    EXPECT_EQ(result, (SyncResult{0, 0, {"Can't create output folder: Not a directory"}}));
    EXPECT_FALSE(fs::exists(club.stateFile()));
  }
}

TEST(ExportSync, oneChatFailingDoesNotStopTheNext) {
  testing::FixtureHome home;
  BookClub club(home);
  // Bob's chat gets id 2 and his message row 4, after the book club's three, hence the name and
  // record id expected below.
  const auto other = club.db->addChat({.guid = "iMessage;-;bob", .displayName = "Bob", .style = 45});
  club.db->addMessage(other, {.date = 731340500, .text = "hi"});
  // A folder (not empty, so it cannot simply be removed) stands where the book club's file goes.
  fs::create_directories(club.file() / "keep");

  std::vector<ChatInfo> chats = club.chats();
  // Ascending ids put the failing book club first; with Bob first the test would not show that the
  // run goes on after a failure.
  std::sort(chats.begin(), chats.end(), [](const ChatInfo& a, const ChatInfo& b) { return a.id < b.id; });
  const SyncResult result = Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), chats, {}, club.folder);

  EXPECT_EQ(result, (SyncResult{1, 1, {"Book Club: Is a directory"}}));
  EXPECT_EQ(testing::recordIDs(club.folder / "Bob (2) Vantori Wrapped.jsonl.txt"),
            (std::vector<std::string>{"mac:iMessage;-;bob:4"}));
  const auto state = ExportStore(testing::supportFolder()).loadState();
  EXPECT_FALSE(state.chats.contains(kGuid));
  EXPECT_TRUE(state.chats.contains("iMessage;-;bob"));
}

TEST(ExportSync, runWhereEveryChatFailedStillSavesTheState) {
  testing::FixtureHome home;
  BookClub club(home);
  fs::create_directories(club.file() / "keep");
  EXPECT_EQ(club.run(), (SyncResult{0, 0, {"Book Club: Is a directory"}}));
  ASSERT_TRUE(fs::exists(club.stateFile()));
  EXPECT_EQ(ExportStore(testing::supportFolder()).loadState(), ExportState{});
}

TEST(ExportSync, readFailureKeepsThePreviousEntry) {
  testing::FixtureHome home;
  BookClub club(home);
  // The list is taken while the tables are whole and reused after the drop, so the failure comes
  // from reading messages inside sync.
  const auto chats = club.chats();
  ASSERT_EQ(Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), chats, {}, club.folder), (SyncResult{3, 1, {}}));
  const ChatState before = club.entry();
  club.addMessage("four");
  club.db->exec("DROP TABLE chat_message_join");

  const SyncResult result = Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), chats, {}, club.folder);

  EXPECT_EQ(result, (SyncResult{0, 0, {"Book Club: no such table: chat_message_join"}}));
  EXPECT_EQ(club.entry(), before);
  EXPECT_EQ(testing::recordIDs(club.file()).size(), 3u);
}

TEST(ExportSync, recordThatCannotBeWrittenIsReportedWithTheTitle) {
  testing::FixtureHome home;
  BookClub club(home);
  std::vector<ChatInfo> chats = club.chats();
  // C3 opens a two-byte UTF-8 sequence that is cut off here. The error shows the title, not this
  // guid, and no file is created.
  chats[0].guid = "bad\xC3";  // not UTF-8, so no record can be made
  const SyncResult result = Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), chats, {}, club.folder);
  EXPECT_EQ(result, (SyncResult{0, 0, {"Book Club: A record holds text that is not valid UTF-8."}}));
  EXPECT_FALSE(fs::exists(club.file()));
  EXPECT_EQ(ExportStore(testing::supportFolder()).loadState(), ExportState{});
}

TEST(ExportSync, unsavableStateFailsTheRunAndLeavesTheFileAsItWas) {
  struct Case {
    const char* label;
    std::function<void(BookClub&)> block;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"the support folder is a file",
       [](BookClub& c) {
         const auto blocked = c.home.home() / "support-is-a-file";
         testing::writeFile(blocked, "x");
         // The variable redirects the support folder for this process, so later runs look below a
         // regular file and fail with "Not a directory".
         setenv("VANTORI_SYNC_HOME", blocked.c_str(), 1);
       },
       "Not a directory"},
      {"state.json is a folder",
       [](BookClub& c) {
         fs::remove(c.stateFile());
         fs::create_directories(c.stateFile() / "keep");
       },
       "Is a directory"},
  };
  testing::FixtureHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    unsetenv("VANTORI_SYNC_HOME");
    BookClub club(home);
    ASSERT_EQ(club.run(), (SyncResult{3, 1, {}}));
    club.addMessage("four");
    const std::string fileBefore = testing::readFile(club.file());
    c.block(club);
    // Three failing runs in a row: if a run left its new record in the file, the bytes would
    // differ at the next check. With the state unsaved, the file must hold what it held before.
    for (int run = 0; run < 3; ++run) {
      EXPECT_EQ(club.run(), (SyncResult{0, 0, {std::string("Can't save the export state: ") + c.reason}}));
      EXPECT_EQ(testing::readFile(club.file()), fileBefore);
    }
    EXPECT_EQ(hiddenEntries(club.folder), std::vector<std::string>{});
  }
  unsetenv("VANTORI_SYNC_HOME");
}

TEST(ExportSync, entryNamingAPathOutsideTheFolderIsReplaced) {
  testing::FixtureHome home;
  BookClub club(home);
  ASSERT_EQ(club.run(), (SyncResult{3, 1, {}}));
  auto state = ExportStore(testing::supportFolder()).loadState();
  // Relative to out, this is escaped.txt in the home itself. The entry is not followed: the file
  // is written anew under its regular name, so four messages are added and not one.
  state.chats.at(kGuid).fileName = "../escaped.txt";
  (void)ExportStore(testing::supportFolder()).saveState(state);
  club.addMessage("four");

  EXPECT_EQ(club.run(), (SyncResult{4, 1, {}}));
  EXPECT_FALSE(fs::exists(club.home.home() / "escaped.txt"));
  EXPECT_EQ(club.entry().fileName, kFileName);
}

// Flattens a result into one string, such as "0/0|Book Club: Permission denied", because the child
// process hands its outcome back as text.
std::string joined(const SyncResult& result) {
  std::string out = std::to_string(result.added) + "/" + std::to_string(result.chatsTouched);
  for (const auto& error : result.errors) out += "|" + error;
  return out;
}

TEST(ExportSync, readOnlyExportFileIsReportedAndLeftAsItWas) {
  testing::FixtureHome home;
  BookClub club(home);
  ASSERT_EQ(club.run(), (SyncResult{3, 1, {}}));
  const ChatState before = club.entry();
  club.addMessage("four");
  fs::permissions(club.file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string fileBefore = testing::readFile(club.file());

  // What the child gives up stays given up in the child alone, so the parent's own rights are
  // unchanged. A process running as root would otherwise ignore the read-only bits.
  const std::string outcome = testing::inChild([&club] {
    testing::shedPermissionOverrides();
    return joined(club.run());
  });

  EXPECT_EQ(outcome, "0/0|Book Club: Permission denied");
  EXPECT_EQ(testing::readFile(club.file()), fileBefore);
  EXPECT_EQ(club.entry(), before);
}

TEST(ExportSync, appendCutShortByAFullDiskLeavesNoTornLine) {
  testing::FixtureHome home;
  BookClub club(home);
  ASSERT_EQ(club.run(), (SyncResult{3, 1, {}}));
  const ChatState before = club.entry();
  club.addMessage(std::string(4000, 'x'));
  const std::string fileBefore = testing::readFile(club.file());
  // The size limit below holds for the state file as well. This makes sure that it is well under
  // the limit, so the append is what fails.
  ASSERT_GT(fileBefore.size(), testing::readFile(club.stateFile()).size() + 100);

  const std::string outcome = testing::inChild([&club, size = fileBefore.size()] {
    // The file may grow by 100 bytes only: the append fails part-way, as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    // With the signal ignored, a write past the limit returns an error rather than ending the
    // process. The hard limit is lowered too, which an unprivileged process cannot undo, hence the
    // child.
    const rlimit limit{size + 100, size + 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return joined(club.run());
  });

  EXPECT_EQ(outcome, "0/0|Book Club: File too large");
  EXPECT_EQ(testing::readFile(club.file()), fileBefore);
  EXPECT_EQ(club.entry(), before);
}

TEST(ExportSync, aDeletedLastMessageKeepsItsRecordAndNewOnesAppend) {
  testing::FixtureHome home;
  BookClub club(home);
  ASSERT_EQ(club.run(), (SyncResult{3, 1, {}}));
  const ChatState before = club.entry();
  // The entry remembers the guid of row 3 besides its number, so a row that took over the number
  // could be told from the exported one.
  ASSERT_EQ(before.lastRowGuid, club.db->messageGuid(3));
  // The user deletes the newest message: its row is gone, no other message has taken its id.
  club.db->exec("DELETE FROM chat_message_join WHERE message_id = 3");
  club.db->exec("DELETE FROM message WHERE ROWID = 3");
  const std::int64_t four = club.addMessage("four");

  EXPECT_EQ(club.run(), (SyncResult{1, 1, {}}));
  // The file keeps four records though the database now holds three messages: what follows row 3
  // is appended and the exported record stays.
  EXPECT_EQ(testing::recordIDs(club.file()), (std::vector<std::string>{club.id(1), club.id(2), club.id(3), club.id(four)}));
  EXPECT_EQ(club.entry().epoch, before.epoch);
  EXPECT_EQ(club.entry().messages, 4);
}

// A file changed behind the exporter's back is written anew, never appended to.
TEST(ExportSync, anExportFileChangedByOthersIsWrittenAnew) {
  struct Case {
    const char* label;
    std::function<void(BookClub&)> change;
    bool afresh;
  };
  const std::vector<Case> cases = {
      {"untouched: appended", [](BookClub&) {}, false},
      {"cut short mid-record", [](BookClub& c) { fs::resize_file(c.file(), 100); }, true},
      {"grown by someone else",
       [](BookClub& c) { testing::writeFile(c.file(), testing::readFile(c.file()) + "{\"id\":\"planted\"}\n"); }, true},
      {"torn at the same size",
       [](BookClub& c) {
         // The size still matches the entry, so the length alone cannot reveal the change; the
         // last byte is what differs.
         std::string bytes = testing::readFile(c.file());
         bytes.back() = '}';
         testing::writeFile(c.file(), bytes);
       },
       true},
      {"torn under an entry of an older version (no size)",
       [](BookClub& c) {
         auto state = ExportStore(testing::supportFolder()).loadState();
         // Without a size there is nothing to compare the length with; the loss of the last ten
         // bytes must be noticed from the file itself.
         state.chats.at(kGuid).size.reset();
         (void)ExportStore(testing::supportFolder()).saveState(state);
         std::string bytes = testing::readFile(c.file());
         bytes.resize(bytes.size() - 10);
         testing::writeFile(c.file(), bytes);
       },
       true},
  };
  testing::FixtureHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BookClub club(home);
    ASSERT_EQ(club.run(), (SyncResult{3, 1, {}}));
    const ChatState before = club.entry();
    EXPECT_EQ(before.size, static_cast<std::int64_t>(fs::file_size(club.file())));
    c.change(club);
    const std::int64_t four = club.addMessage("four");

    // Written anew, the file takes in all four messages; appended to, just the new one. The
    // records end up the same either way, so the count and the epoch are what tell the two apart.
    EXPECT_EQ(club.run(), (SyncResult{c.afresh ? 4 : 1, 1, {}}));

    EXPECT_EQ(testing::recordIDs(club.file()), (std::vector<std::string>{club.id(1), club.id(2), club.id(3), club.id(four)}));
    const ChatState after = club.entry();
    EXPECT_EQ(after.epoch != before.epoch, c.afresh);
    EXPECT_EQ(after.messages, 4);
    EXPECT_EQ(after.size, static_cast<std::int64_t>(fs::file_size(club.file())));
    EXPECT_EQ(hiddenEntries(club.folder), std::vector<std::string>{});
  }
}

TEST(ExportSync, aFileCutShortIsWrittenAnewAlsoWithNothingNew) {
  testing::FixtureHome home;
  BookClub club(home);
  ASSERT_EQ(club.run(), (SyncResult{3, 1, {}}));
  const std::string whole = testing::readFile(club.file());
  // The file is cut to 40 bytes while no message is new, so the damage itself must trigger the
  // rewrite, and the bytes come out as before.
  fs::resize_file(club.file(), 40);
  EXPECT_EQ(club.run(), (SyncResult{3, 1, {}}));
  EXPECT_EQ(testing::readFile(club.file()), whole);
}

}  // namespace
}  // namespace vantori
