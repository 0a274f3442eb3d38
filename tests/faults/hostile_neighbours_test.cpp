// Neighbours that cannot be trusted: links planted where export files go (never followed, written
// or served), a umask that would open the support folder to everyone, and a pairing record that
// another user planted.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contacts/contact_names.h"
#include "db/messages_db.h"
#include "export/export_state.h"
#include "export/exporter.h"
#include "platform/crypto.h"
#include "sample/messages_db_builder.h"
#include "storage/pairing_store.h"
#include "storage/paths.h"
#include "tests/faults/fault_support.h"
#include "tests/support/fixture_home.h"
#include "sample/messages_db_builder.h"
#include "export/export_store.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// Two chats exported once into `folder`.
struct TwoChats {
  // Each chat gets one message and nothing is exported here; a test calls run() when it wants the
  // first export.
  explicit TwoChats(const testing::FixtureHome& home) : builder(home.messagesDB()), folder(home.home() / "export") {
    maya = builder.addChat({.displayName = "Maya Chen", .identifier = "chat-maya", .style = 43});
    book = builder.addChat({.displayName = "Book Club", .identifier = "chat-book", .style = 43});
    add();
  }

  // Raises next by one for each chat, so next / 2 is the number of messages in either chat. The
  // link test relies on this for its line count.
  void add() {
    for (const auto chat : {maya, book}) builder.addMessage(chat, {.date = 600'000'000 + next++, .fromMe = true, .text = "hi"});
  }

  // Reads the store and the chat list anew, so messages added since the last call are seen.
  SyncResult run() const { return Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), MessagesDB(testing::messagesPath()).chats(), ContactNames{}, folder); }
  std::string fileOf(std::int64_t chat, const std::string& title) const {
    return Exporter::exportFileName(title, chat);
  }

  testing::MessagesDbBuilder builder;
  fs::path folder;
  std::int64_t maya = 0, book = 0;
  std::int64_t next = 0;
};

// Both cases work on the same home, so messages pile up: the book file has three lines at the
// check in the first pass and five in the second.
TEST(HostileNeighbours, aLinkAtAnExportFileIsNeverFollowedWrittenOrServed) {
  struct Case {
    const char* label;
    bool inside;  // the link points to a private file in the folder's parent, or far outside
  };
  testing::FixtureHome home;
  TwoChats chats(home);
  for (const Case& c : {Case{"a private file", true}, Case{"an outside file", false}}) {
    SCOPED_TRACE(c.label);
    // Nothing is there on either pass, as the first has no export yet and the second removed its
    // link at the end. Removing a missing path returns false and does not throw.
    fs::remove(chats.folder / chats.fileOf(chats.maya, "Maya Chen"));
    // Brings files and state level, writing the missing file anew on the second pass. Without it
    // the counts of the next run would include old messages.
    chats.run();
    chats.add();
    ASSERT_EQ(chats.run(), (SyncResult{2, 2, {}}));
    const std::string mayaFile = chats.fileOf(chats.maya, "Maya Chen");
    const fs::path target = c.inside ? home.home() / "private.txt" : home.home() / "elsewhere" / "notes.txt";
    fs::create_directories(target.parent_path());
    testing::writeFile(target, "secret\n");
    ::chmod(target.c_str(), 0600);
    // The name has to be free, as create_symlink fails on an existing entry.
    fs::remove(chats.folder / mayaFile);
    fs::create_symlink(target, chats.folder / mayaFile);
    chats.add();

    const SyncResult result = chats.run();
    // The book chat's message is the one added; the linked chat gives an error and does not stop
    // the run.
    EXPECT_EQ(result, (SyncResult{1, 1, {"Maya Chen: Not a regular file: " + mayaFile}}));
    EXPECT_EQ(testing::readFile(target), "secret\n");
    // The link must not be replaced by a fresh export file either.
    EXPECT_TRUE(fs::is_symlink(chats.folder / mayaFile));
    EXPECT_EQ(testing::checkLines(chats.folder / chats.fileOf(chats.book, "Book Club")).lines,
              static_cast<std::size_t>(chats.next / 2));

    // The manifest leaves it out, and the server serves it neither by file route nor by transfer.
    std::set<std::string> all;
    // Every chat is allowed, so a chat absent from the manifest is absent because of its file and
    // not because of this filter.
    for (const auto& chat : MessagesDB(testing::messagesPath()).chats()) all.insert(chat.guid);
    const auto items = Exporter::manifest(ExportStore(testing::supportFolder()), chats.folder, all);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "Book Club");
    testing::ListeningServer listening(all, chats.folder);
    ASSERT_NE(listening.port, 0);
    // Loaded once the server is up, because nothing earlier in this test makes a pairing record.
    const auto pairing = PairingStore(testing::supportFolder()).load();
    ASSERT_TRUE(pairing.has_value());
    std::string encoded;
    // A raw space would end the path in the request line, so "Maya Chen" is sent as "Maya%20Chen".
    // Other characters go through as they are.
    for (const char ch : mayaFile) encoded += ch == ' ' ? std::string("%20") : std::string(1, ch);
    const auto chunk = testing::ask(listening.port, "GET /v1/files/" + encoded + "?offset=0 HTTP/1.1\r\nAuthorization: Bearer " +
                                                        pairing->token + "\r\n\r\n");
    ASSERT_TRUE(chunk.has_value());
    // The request has the valid token, so the refusal is about the file and not about access.
    EXPECT_EQ(chunk->status, 404);
    EXPECT_FALSE(listening.issueTransfer(mayaFile).has_value());
    // Removes the link itself and leaves its target, which frees the name for the next pass.
    fs::remove(chats.folder / mayaFile);
  }
}

TEST(HostileNeighbours, underAnOpenUmaskTheSupportFolderAndItsFilesStayPrivate) {
  testing::FixtureHome home;
  TwoChats chats(home);
  // The umask belongs to the whole process, so it is changed in a child and the other tests keep
  // theirs.
  const std::string outcome = testing::inChild([&] {
    ::umask(0);
    const fs::path support = testing::supportFolder();
    (void)PairingStore(testing::supportFolder()).reset();
    const SyncResult result = chats.run();
    std::string out = testing::joined(result);
    // reset() leaves the pairing record, and the run leaves the state and the lock.
    for (const fs::path& path : {support, support / "pairing.json", support / "state.json", support / "export.lock"}) {
      // A space, up to four octal digits and the terminator take six bytes.
      char mode[8];
      std::snprintf(mode, sizeof mode, " %o", testing::modeOf(path));
      out += mode;
    }
    return out;
  });
  // Two messages in two chats, then the folder and its three files. With the umask at 0 nothing is
  // masked off, so these modes come from the code that creates the entries.
  EXPECT_EQ(outcome, "2/2 700 600 600 600");
}

TEST(HostileNeighbours, aWideSupportFolderOfOursIsNarrowed) {
  testing::FixtureHome home;
  const fs::path support = testing::supportFolder();
  ::chmod(support.c_str(), 0777);
  // This call does the narrowing, so it has to come before the mode is read.
  EXPECT_EQ(testing::supportFolder(), support);
  EXPECT_EQ(testing::modeOf(support), 0700);
}

TEST(HostileNeighbours, aPairingRecordPlantedByAnotherUserIsReplaced) {
  // Only root may give a file to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "planting a file of another owner needs root";
  testing::FixtureHome home;
  const Pairing planted = Pairing::make();
  const fs::path file = testing::supportFolder() / "pairing.json";
  // A properly encoded record, so that its owner is what speaks against it.
  testing::writeFile(file, *PairingStore::encode(planted));
  ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
  EXPECT_EQ(PairingStore(testing::supportFolder()).load(), std::nullopt);

  // The server does not answer the planter's token; it makes and stores a record of its own.
  testing::ListeningServer listening({}, home.home());
  ASSERT_NE(listening.port, 0);
  const auto reply = testing::ask(listening.port, "GET /v1/manifest HTTP/1.1\r\nAuthorization: Bearer " + planted.token +
                                                      "\r\n\r\n");
  ASSERT_TRUE(reply.has_value());
  // The planted token is refused, which shows that the server did not take it over at start.
  EXPECT_EQ(reply->status, 401);
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
  // The mask drops the file type bits and keeps the set-ID and sticky bits, so a stray one of
  // those would fail too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const auto own = PairingStore(testing::supportFolder()).load();
  ASSERT_TRUE(own.has_value());
  EXPECT_NE(own->token, planted.token);
}

TEST(HostileNeighbours, aLinkAtThePairingRecordIsReplacedNotFollowed) {
  testing::FixtureHome home;
  const fs::path elsewhere = home.home() / "elsewhere.json";
  const Pairing planted = Pairing::make();
  testing::writeFile(elsewhere, *PairingStore::encode(planted));
  ::chmod(elsewhere.c_str(), 0644);
  // The target holds a record that decodes, so following the link would hand the planted pairing
  // to load().
  fs::create_symlink(elsewhere, testing::supportFolder() / "pairing.json");
  EXPECT_EQ(PairingStore(testing::supportFolder()).load(), std::nullopt);
  (void)PairingStore(testing::supportFolder()).reset();
  // is_symlink examines the name itself, so this holds only if reset() put a file of its own there
  // instead of writing through the link.
  EXPECT_FALSE(fs::is_symlink(testing::supportFolder() / "pairing.json"));
  // The file the link pointed to is neither rewritten nor narrowed.
  EXPECT_EQ(testing::readFile(elsewhere), *PairingStore::encode(planted));
  EXPECT_EQ(testing::modeOf(elsewhere), 0644);
}

}  // namespace
}  // namespace vantori
