// A support folder where nothing can be written: the pairing lives in memory only, an export run
// fails with the reason and leaves every export file as it was, and nothing crashes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "contacts/contact_names.h"
#include "db/messages_db.h"
#include "export/export_state.h"
#include "export/exporter.h"
#include "sample/messages_db_builder.h"
#include "storage/pairing_store.h"
#include "tests/faults/fault_support.h"
#include "tests/support/fixture_home.h"
#include "sample/messages_db_builder.h"
#include "export/export_store.h"
#include "storage/paths.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// One way of making the support folder unwritable; the checks run in a child process that has
// shed the capabilities with which root writes anyway.
struct Unwritable {
  const char* what;
  // Prepares the folder and returns the value for VANTORI_SYNC_HOME.
  std::function<fs::path(const fs::path& root)> prepare;
};

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. A new kind added here is picked up by every test that uses
// forEveryUnwritableFolder().
const std::vector<Unwritable>& unwritableFolders() {
  static const std::vector<Unwritable> cases = {
      {"below a regular file",
       [](const fs::path& root) {
         // A path that runs through a regular file can be neither opened nor created, whatever
         // rights the process has, so this kind does not depend on shed capabilities.
         testing::writeFile(root / "a-file", "x");
         return root / "a-file" / "support";
       }},
      {"a folder without write permission",
       [](const fs::path& root) {
         fs::create_directories(root / "support");
         // Read and search rights stay, so the folder can still be listed and files in it looked
         // up; only creating, renaming and deleting entries is refused.
         fs::permissions(root / "support", fs::perms::owner_read | fs::perms::owner_exec);
         return root / "support";
       }},
  };
  return cases;
}

// Runs `body` for every unwritable kind, in a child process with VANTORI_SYNC_HOME set; `expected`
// is what the body must return.
void forEveryUnwritableFolder(const testing::FixtureHome& home, const std::function<std::string(const fs::path&)>& body,
                              const std::string& expected) {
  int index = 0;
  for (const auto& kind : unwritableFolders()) {
    SCOPED_TRACE(kind.what);
    // Each kind gets a root of its own, case0 and case1, so nothing left by one can affect the
    // other.
    const fs::path root = home.home() / ("case" + std::to_string(index++));
    fs::create_directories(root);
    const fs::path support = kind.prepare(root);
    // The environment change and the dropped capabilities end with the child, so the parent can
    // prepare the next kind with its usual rights. Only the returned string comes back, which is
    // why each body packs its findings into text.
    const std::string outcome = testing::inChild([&] {
      testing::shedPermissionOverrides();
      setenv("VANTORI_SYNC_HOME", support.c_str(), 1);
      return body(support);
    });
    EXPECT_EQ(outcome, expected);
    // Checked for both kinds: below a regular file exists() reports false instead of throwing,
    // since a path that cannot be resolved counts as not found.
    EXPECT_FALSE(fs::exists(support / "pairing.json"));
    EXPECT_FALSE(fs::exists(support / "state.json"));
  }
}

TEST(ReadOnlySupport, pairingIsMadeAndUsedInMemoryOnly) {
  testing::FixtureHome home;
  forEveryUnwritableFolder(
      home,
      [](const fs::path& support) {
        std::string out;
        const Pairing first = PairingStore(testing::supportFolder()).reset();
        const Pairing second = PairingStore(testing::supportFolder()).reset();
        // The expected text begins with 22/32: a token of 22 characters and a key of 32 bytes,
        // even though neither could be saved.
        out += std::to_string(first.token.size()) + "/" + std::to_string(first.key.size());
        // With nothing stored, the two resets share no record, so equal pairings would mean the
        // secret is not made anew each time.
        out += first == second ? " same" : " fresh";
        out += PairingStore(testing::supportFolder()).load() ? " stored" : " not stored";
        // The server makes its own record in memory and answers as usual.
        testing::ListeningServer listening({"chat"}, support);
        if (listening.port == 0) return out + " no listener";
        const auto unauthorised = testing::ask(listening.port, "GET /v1/manifest HTTP/1.1\r\n\r\n");
        out += unauthorised ? " " + std::to_string(unauthorised->status) + (unauthorised->body.empty() ? " empty" : " body")
                            : " no reply";
        // The token from the first reset was never stored and the server has made a pairing of its
        // own, so even this well-formed token gets 401.
        const auto guess = testing::ask(listening.port, "GET /v1/manifest HTTP/1.1\r\nAuthorization: Bearer " +
                                                            first.token + "\r\n\r\n");
        out += guess ? " " + std::to_string(guess->status) : " no reply";
        return out;
      },
      "22/32 fresh not stored 401 empty 401");
}

// `result` as "added/chatsTouched|error...", the reason of a state failure left out (it differs
// between the ways a folder can be unwritable).
std::string withoutReason(const SyncResult& result) {
  // A run that adds nothing and cannot save its state becomes "0/0|state failure". Any other error
  // is kept word for word, so an unexpected one still breaks the comparison.
  std::string out = std::to_string(result.added) + "/" + std::to_string(result.chatsTouched);
  for (const auto& error : result.errors) {
    out += "|" + (error.starts_with("Can't save the export state: ") ? std::string("state failure") : error);
  }
  return out;
}

TEST(ReadOnlySupport, everyRunFailsAndWritesNoExport) {
  testing::FixtureHome home;
  testing::MessagesDbBuilder builder(home.messagesDB());
  const auto chat = builder.addChat({.displayName = "Book Club", .identifier = "chat-club", .style = 43});
  for (int i = 0; i < 3; ++i) builder.addMessage(chat, {.date = 600'000'000 + i, .fromMe = true, .text = "hi"});
  const fs::path folder = home.home() / "export";
  forEveryUnwritableFolder(
      home,
      [&folder](const fs::path&) {
        const auto chats = MessagesDB(testing::messagesPath()).chats();
        // The run is repeated to show that a failed one leaves nothing behind that lets the next
        // succeed or count messages as already exported.
        std::string out = withoutReason(Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), chats, ContactNames{}, folder));
        out += " " + withoutReason(Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), chats, ContactNames{}, folder));
        out += " state " + std::to_string(ExportStore(testing::supportFolder()).loadState().chats.size());
        out += " manifest " + std::to_string(Exporter::manifest(ExportStore(testing::supportFolder()), folder, {chats[0].guid}).size());
        // No saved state can name the file here, so the name is worked out from the title and chat
        // id. It must follow the exporter's naming, or the check would look for a file that never
        // exists.
        const auto file = folder / Exporter::exportFileName("Book Club", chats[0].id);
        out += fs::exists(file) ? " a file" : " no file";
        return out;
      },
      "0/0|state failure 0/0|state failure state 0 manifest 0 no file");
}

TEST(ReadOnlySupport, existingFilesAreReadButNeverReplaced) {
  testing::FixtureHome home;
  testing::MessagesDbBuilder builder(home.messagesDB());
  const auto chat = builder.addChat({.displayName = "Book Club", .identifier = "chat-club", .style = 43});
  for (int i = 0; i < 3; ++i) builder.addMessage(chat, {.date = 600'000'000 + i, .fromMe = true, .text = "hi"});
  const fs::path folder = home.home() / "export";
  const fs::path support = home.home() / "support";
  setenv("VANTORI_SYNC_HOME", support.c_str(), 1);
  // Pairing, state and export file are all made while the folder is still writable; the child
  // later compares against this pairing.
  const Pairing pairing = PairingStore(testing::supportFolder()).reset();
  const auto chats = MessagesDB(testing::messagesPath()).chats();
  ASSERT_EQ(Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), chats, ContactNames{}, folder), (SyncResult{3, 1, {}}));
  // Gives the failing runs something to export. Without it their 0/0 could simply mean that
  // nothing was new.
  builder.addMessage(chat, {.date = 600'000'100, .text = "new"});
  const std::string stateBefore = testing::readFile(support / "state.json");
  // Only the folder loses its write permission, the files in it keep theirs. It has to come after
  // the first sync and reset, which must be able to save.
  fs::permissions(support, fs::perms::owner_read | fs::perms::owner_exec);

  const std::string outcome = testing::inChild([&] {
    testing::shedPermissionOverrides();
    // The full reason is compared here, unlike in the test above, because there is just one kind
    // of unwritable folder and so one system message.
    std::string out = testing::joined(Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), chats, ContactNames{}, folder));
    out += " " + testing::joined(Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), chats, ContactNames{}, folder));
    out += " manifest " + std::to_string(Exporter::manifest(ExportStore(testing::supportFolder()), folder, {chats[0].guid}).size());
    // The stored pairing still authorises requests; a reset cannot replace it.
    testing::ListeningServer listening({chats[0].guid}, folder);
    const auto reply = testing::ask(listening.port, "GET /v1/manifest HTTP/1.1\r\nAuthorization: Bearer " +
                                                        pairing.token + "\r\n\r\n");
    out += reply ? " " + std::to_string(reply->status) : " no reply";
    // A reset still hands out a new pairing when it cannot save it, hence "fresh", while the next
    // line loads the old one from disk, hence "kept".
    out += PairingStore(testing::supportFolder()).reset() == pairing ? " same" : " fresh";
    out += PairingStore(testing::supportFolder()).load() == pairing ? " kept" : " lost";
    return out;
  });
  EXPECT_EQ(outcome,
            "0/0|Can't save the export state: Permission denied 0/0|Can't save the export state: Permission denied "
            "manifest 1 200 fresh kept");
  EXPECT_EQ(testing::readFile(support / "state.json"), stateBefore);
  // A hidden entry would be a temporary file left by a save that did not finish.
  EXPECT_EQ(testing::hiddenEntries(support), std::vector<std::string>{});
  // Nothing went out that the state does not count.
  EXPECT_EQ(testing::checkLines(folder / ExportStore(testing::supportFolder()).loadState().chats.at(chats[0].guid).fileName).ids.size(), 3u);
}

}  // namespace
}  // namespace vantori
