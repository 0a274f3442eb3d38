/*
 * Runs export sessions on a temporary home with a small message history and one contact card, and
 * checks when a round is due, what it writes and how it reports failure. The fixture makes a new
 * ExportSession for each call, so whatever one run passes to the next lies on disk or in the
 * signature and chat list that the test holds. An automatic round is check() followed by
 * runRound(); syncNow() and the transfer calls go ahead without that check. In the expected
 * SyncResult values the first number counts messages written, the second chat files written, and
 * the list holds errors.
 */
#include "session/export_session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backup/backup_keybag.h"
#include "db/chat_list_follower.h"
#include "db/messages_source.h"
#include "export/exporter.h"
#include "sample/encrypted_backup_builder.h"
#include "sample/messages_db_builder.h"
#include "tests/support/fixture_home.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// An exported message takes one line, so this counts messages. A file that can't be opened gives
// 0, and a last line without a newline still counts.
std::size_t lineCount(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// A home with one history of two chats ("club", "pair") and a vCard naming the pair's member.
class ExportSessionTest : public ::testing::Test {
 protected:
  ExportSessionTest() {
    db_ = std::make_unique<testing::MessagesDbBuilder>(home_.messagesDB());
    pairHandle_ = db_->addHandle("+15550104477");
    club_ = db_->addChat({.guid = "club", .displayName = "Book Club", .style = 43});
    // The pair has no display name of its own, so its title, and with it its file name, has to
    // come from the contact card.
    pair_ = db_->addChat({.guid = "pair", .identifier = "+15550104477", .style = 45});
    db_->join(pair_, pairHandle_);
    add(club_, "welcome");
    add(pair_, "hello");
    fs::create_directories(home_.contactsFolder());
    // The card writes the number with spaces and the history without, so the name is found only
    // when the two spellings are matched as one number.
    std::ofstream(home_.contactsFolder() / "jane.vcf", std::ios::binary)
        << "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jane;;;\r\nFN:Jane Doe\r\nTEL:+1 555 010 4477\r\nEND:VCARD\r\n";
  }

  void add(std::int64_t chat, const std::string& text) {
    // Static, so dates go on rising by 60 over all tests of the process and no two messages share
    // one; the first gets 738'936'060.
    static std::int64_t date = 738'936'000;
    date += 60;
    db_->addMessage(chat, {.date = date, .handleID = chat == pair_ ? pairHandle_ : 0, .text = text});
  }

  // The last field carries the keys of an encrypted backup; a plain history needs none.
  ExportSession session() const { return ExportSession({home_.places(), home_.messagesDB(), "", nullptr}); }
  fs::path folder() const { return home_.home() / "out"; }
  fs::path clubFile() const { return folder() / Exporter::exportFileName("Book Club", club_); }
  // This path holds only if the session found the card, so a missing contact name shows up as a
  // missing file.
  fs::path pairFile() const { return folder() / Exporter::exportFileName("Jane Doe", pair_); }

  // The round as the tool makes it: check, then run what is due; the signature remembered.
  RunOutcome round(const std::set<std::string>& selected, std::optional<RunSignature>& last) const {
    const RoundCheck check = session().check(selected, folder(), last);
    // When nothing is due the outcome is empty and the remembered signature stays as it was.
    if (!check.due) return {};
    RunOutcome outcome = session().runRound(check, std::nullopt, nullptr);
    // Assigned even when the run gives no signature. A skipped or failed run thus clears the old
    // one, and the next check is due again.
    last = outcome.ran;
    return outcome;
  }

  testing::FixtureHome home_;
  std::unique_ptr<testing::MessagesDbBuilder> db_;
  std::int64_t pairHandle_ = 0, club_ = 0, pair_ = 0;
};

TEST_F(ExportSessionTest, aRoundRunsOnlyWhenSomethingItReadsOrLeavesChanged) {
  std::optional<RunSignature> last;
  const RunOutcome first = round({"club", "pair"}, last);
  EXPECT_EQ(first.result, (SyncResult{2, 2, {}}));
  EXPECT_EQ(first.names.name("+15550104477"), "Jane Doe");
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(session().check({"club", "pair"}, folder(), last).due);

  struct Case {
    const char* label;
    std::set<std::string> selected;
    std::function<void()> change;
    SyncResult expected;
  };
  // The cases build on each other: files, messages and signature carry over, so their order
  // matters. Another selection makes a round due but finds the club up to date, hence 0 and 0. The
  // removed file is written anew with "welcome" and "news", hence 2 messages in 1 file.
  const Case cases[] = {
      {"a new message", {"club", "pair"}, [&] { add(club_, "news"); }, {1, 1, {}}},
      {"another selection", {"club"}, [] {}, {0, 0, {}}},
      {"an export file removed", {"club"}, [&] { fs::remove(clubFile()); }, {2, 1, {}}},
      {"a card rewritten", {"club"}, [&] {
         // Copying and renaming puts a new file with the same bytes in place. The round is due
         // because the file was replaced, yet it writes nothing, since the names come out the
         // same.
         const fs::path card = home_.contactsFolder() / "jane.vcf";
         fs::copy_file(card, card.string() + ".tmp");
         fs::rename(card.string() + ".tmp", card);
       }, {0, 0, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.change();
    // Asking must not use up the change: round() checks again right after this and still has to
    // find it.
    EXPECT_TRUE(session().check(c.selected, folder(), last).due);
    EXPECT_EQ(round(c.selected, last).result, c.expected);
    // The run leaves nothing for the round after it.
    EXPECT_FALSE(session().check(c.selected, folder(), last).due);
  }
  // Two lines and not three: exporting the removed file again started it afresh. The pair stays at
  // one line, as it got no new message.
  EXPECT_EQ(lineCount(clubFile()), 2u);
  EXPECT_EQ(lineCount(pairFile()), 1u);
}

TEST_F(ExportSessionTest, aRoundExportsTheSelectedChatsTheSourceStillHasAndNothingWhenNoneIsLeft) {
  std::optional<RunSignature> last;
  // A selected chat that the history no longer has is passed over without an error, and the others
  // are still exported.
  EXPECT_EQ(round({"gone", "pair"}, last).result, (SyncResult{1, 1, {}}));
  EXPECT_TRUE(fs::exists(pairFile()));
  EXPECT_FALSE(fs::exists(clubFile()));

  // Cleared so that the last check can show that a round with no chats left doesn't even make the
  // folder.
  fs::remove_all(folder());
  std::optional<RunSignature> none;
  const RunOutcome nothing = round({"gone"}, none);
  EXPECT_EQ(nothing.result, SyncResult{});
  EXPECT_FALSE(nothing.ran.has_value());  // the next round looks again
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(ExportSessionTest, aRoundSkipsWhileAnotherRunHoldsTheLockAndRunsAgainAfter) {
  const fs::path support = home_.places().supportFolder();
  // flock() locks belong to the open file and not to the process, so this separate descriptor
  // blocks the session just as another process would.
  const int held = ::open((support / "export.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::optional<RunSignature> last;
  const RunOutcome skipped = round({"club"}, last);
  EXPECT_TRUE(skipped.result.skipped);
  // No signature is kept from a skipped round, so the next one is due without any further change.
  EXPECT_FALSE(last.has_value());
  ::close(held);
  EXPECT_EQ(round({"club"}, last).result, (SyncResult{1, 1, {}}));
}

TEST_F(ExportSessionTest, anUnreadableSourceIsOneErrorOfTheRunAndNamesItsPath) {
  const fs::path missing = home_.home() / "nowhere" / "chat.db";
  const ExportSession lost({home_.places(), missing, "", nullptr});
  const RoundCheck check = lost.check({"club"}, folder(), std::nullopt);
  // A missing history still makes the round due, because it is the run that reports the error.
  EXPECT_TRUE(check.due);
  EXPECT_FALSE(check.source.source.has_value());
  ChatListFollower chatList;
  const RunOutcome outcome = lost.runRound(check, std::nullopt, &chatList);
  EXPECT_EQ(outcome.result.errors, std::vector<std::string>{missing.string() + ": No such file or folder."});
  EXPECT_FALSE(outcome.ran.has_value());
  const ChatsOutcome chats = lost.readChats(chatList);
  EXPECT_FALSE(chats.chats.has_value());
  // The problem keeps path and cause apart and also joins them as "path: cause", the same text
  // that the run gives as its one error.
  EXPECT_EQ(chats.problem, (ReadProblem{missing, "No such file or folder.", missing.string() + ": No such file or folder."}));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(ExportSessionTest, syncNowGivesItsNamesWhatItLeftAndTheChatListAfterIt) {
  ChatListFollower chatList;
  const LoadOutcome loaded = session().load(chatList);
  ASSERT_TRUE(loaded.chats.chats.has_value());
  std::vector<ChatInfo> picked;
  for (const ChatInfo& chat : *loaded.chats.chats) {
    if (chat.guid == "pair") picked.push_back(chat);
  }
  ASSERT_EQ(picked.size(), 1u);
  // Added after the list was read, so the picked entry is out of date. The run must go by the
  // history itself and export 2 messages.
  add(pair_, "again");
  const RunOutcome outcome = session().syncNow({"pair"}, picked, folder(), &chatList);
  EXPECT_EQ(outcome.result, (SyncResult{2, 1, {}}));
  EXPECT_EQ(Exporter::title(picked.front(), outcome.names), "Jane Doe");
  ASSERT_TRUE(outcome.ran.has_value());
  // A sync by hand leaves a signature that the automatic check accepts, so the same work isn't
  // done again right after it.
  EXPECT_FALSE(session().check({"pair"}, folder(), outcome.ran).due);
  ASSERT_TRUE(outcome.chats && outcome.chats->chats);
  std::int64_t pairMessages = 0;
  for (const ChatInfo& chat : *outcome.chats->chats) {
    if (chat.guid == "pair") pairMessages = chat.messageCount;
  }
  EXPECT_EQ(pairMessages, 2);
}

TEST_F(ExportSessionTest, aTransferExportsItsChatAndFindsItsItem) {
  ChatListFollower chatList;
  const std::vector<ChatInfo> chats = *session().readChats(chatList).chats;
  const ChatInfo pair = *std::find_if(chats.begin(), chats.end(), [](const ChatInfo& chat) { return chat.guid == "pair"; });
  // The names come before the export, so the chat's title can be shown while the file is still to
  // be written.
  const TransferStart start = session().beginTransfer();
  EXPECT_EQ(Exporter::title(pair, start.names), "Jane Doe");
  const TransferOutcome outcome = session().exportForTransfer(start, pair, folder());
  EXPECT_EQ(outcome.result, (SyncResult{1, 1, {}}));
  ASSERT_TRUE(outcome.item.has_value());
  // The item names its file without the folder.
  EXPECT_EQ(outcome.item->file, pairFile().filename().string());
  EXPECT_EQ(outcome.item->size, static_cast<std::int64_t>(fs::file_size(pairFile())));
  EXPECT_FALSE(fs::exists(clubFile()));
}

TEST_F(ExportSessionTest, startSetsAsideAJournalNoRunWroteAndSaysSoOnce) {
  const fs::path support = home_.places().supportFolder();
  // A folder under the journal's name is something no run writes. It can't be read as a journal
  // and has to be moved out of the way.
  fs::create_directories(support / "export-journal.json");
  ChatListFollower chatList;
  const StartOutcome started = session().start(chatList);
  ASSERT_TRUE(started.recovery.has_value());
  // rfind() with position 0 tests only the beginning, because the name the journal is set aside
  // under ends in a part that isn't fixed.
  EXPECT_EQ(started.recovery->rfind("Can't finish the interrupted export: " + (support / "export-journal.json").string() +
                                        " is not a regular file; set aside as export-journal.rejected-",
                                    0),
            0u)
      << *started.recovery;
  EXPECT_TRUE(started.loaded.chats.chats.has_value());
  EXPECT_EQ(started.loaded.names.name("+15550104477"), "Jane Doe");
  // The first start has already moved the folder aside, so the second finds no journal and has
  // nothing to say.
  EXPECT_FALSE(session().start(chatList).recovery.has_value());
}

TEST_F(ExportSessionTest, theDefaultExportFolderIsMadePrivateAndAChosenOneIsLeftAsItIs) {
  const fs::path own = home_.places().defaultOutputFolder();
  ChatListFollower chatList;
  const std::vector<ChatInfo> chats = *session().readChats(chatList).chats;
  for (const fs::path& target : {own, folder()}) {
    SCOPED_TRACE(target);
    fs::create_directories(target);
    // Both folders begin as 0755, set explicitly so that the umask plays no part. A run must then
    // tighten the default folder to 0700 and leave the chosen one alone.
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    EXPECT_TRUE(session().syncNow({"club"}, chats, target, nullptr).result.errors.empty());
    const fs::perms expected = target == own ? fs::perms::owner_all
                                             : fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec;
    EXPECT_EQ(fs::status(target).permissions(), expected);
  }
}

TEST_F(ExportSessionTest, aRunSaysWhetherTheHistoryOrTheExportFolderFailed) {
  ChatListFollower chatList;
  const std::vector<ChatInfo> chats = *session().readChats(chatList).chats;
  const std::vector<ChatInfo> club = {*std::find_if(chats.begin(), chats.end(), [](const ChatInfo& chat) {
    return chat.guid == "club";
  })};
  const fs::path missing = home_.home() / "nowhere" / "chat.db";
  const fs::path notADatabase = home_.home() / "notes.db";
  std::ofstream(notADatabase) << "not a database";
  struct Case {
    const char* label;
    fs::path source;
    std::function<void()> breakIt;
    bool failed;
    bool sourceFailed;
  };
  // In the last case a folder stands where the club's file belongs. Reading works and writing
  // fails, so there are errors but sourceFailed stays false.
  const Case cases[] = {
      {"all well", home_.messagesDB(), [] {}, false, false},
      {"the history missing", missing, [] {}, true, true},
      {"the history not a database", notADatabase, [] {}, true, true},
      {"the export file blocked by a folder",
       home_.messagesDB(),
       [&] { fs::create_directories(clubFile() / "blocker"); },
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(folder());
    // Without this, state kept from the case before could affect the next one; the decisive
    // failure has to come from the case itself.
    fs::remove_all(home_.places().supportFolder());
    c.breakIt();
    const ExportSession over({home_.places(), c.source, "", nullptr});
    const RunOutcome now = over.syncNow({"club"}, club, folder(), nullptr);
    EXPECT_EQ(!now.result.errors.empty(), c.failed);
    EXPECT_EQ(now.sourceFailed, c.sourceFailed);
    // The automatic round tells them apart the same way.
    fs::remove_all(home_.places().supportFolder());
    const RunOutcome round = over.runRound(over.check({"club"}, folder(), std::nullopt), club, nullptr);
    EXPECT_EQ(!round.result.errors.empty(), c.failed);
    EXPECT_EQ(round.sourceFailed, c.sourceFailed);
  }
}

TEST_F(ExportSessionTest, anEncryptedBackupIsReadWithTheKeysTheSessionCarries) {
  const fs::path device = home_.home() / "Backups" / "00008110-000A1B2C3D4E5F60";
  {
    testing::EncryptedBackupBuilder builder(device, {"open sesame", 10, 40});
    builder.store("HomeDomain", "Library/SMS/sms.db", home_.messagesDB());
    builder.finish();
  }
  // The session is given the folder above the backup and finds the device folder by itself, which
  // is why the problem names the device and not the path given here.
  const ExportSession locked({home_.places(), device.parent_path(), "", nullptr});
  ChatListFollower chatList;
  const ChatsOutcome refused = locked.readChats(chatList);
  ASSERT_FALSE(refused.chats.has_value());
  EXPECT_EQ(refused.problem.path, device);
  EXPECT_TRUE(refused.problem.cause.starts_with("This iPhone backup is encrypted.")) << refused.problem.cause;
  // Without the keys a sync counts as a failure of the history, not of the export folder.
  EXPECT_TRUE(locked.syncNow({"club"}, {}, folder(), nullptr).sourceFailed);

  // The password is needed only here. Sessions carry the unlocked keys, shared and read-only.
  const auto keys = std::make_shared<const backup::BackupKeys>(MessagesSource::unlock(device, "open sesame"));
  const ExportSession unlocked({home_.places(), device.parent_path(), "", keys});
  const ChatsOutcome read = unlocked.readChats(chatList);
  ASSERT_TRUE(read.chats.has_value()) << read.problem.message;
  ASSERT_EQ(read.chats->size(), 2u);
  const std::vector<ChatInfo> chats = *read.chats;
  const RunOutcome outcome = unlocked.syncNow({"club", "pair"}, chats, folder(), nullptr);
  EXPECT_EQ(outcome.result, (SyncResult{2, 2, {}}));
  EXPECT_EQ(lineCount(clubFile()), 1u);
  EXPECT_EQ(lineCount(pairFile()), 1u);
  // The decrypted copy serves the next run without the keys while the backup is unchanged.
  EXPECT_TRUE(locked.readChats(chatList).chats.has_value());
}

}  // namespace
}  // namespace vantori
