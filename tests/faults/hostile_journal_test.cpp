// Journals that no export run wrote: names outside the folder, another chat's file, sizes out of
// range, something other than a file at the journal's name. None is acted on: each is set aside
// beside the state under a dated name, reported once, and the runs go on.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "contacts/contact_names.h"
#include "db/messages_db.h"
#include "export/export_state.h"
#include "export/export_store.h"
#include "export/exporter.h"
#include "sample/messages_db_builder.h"
#include "storage/paths.h"
#include "tests/faults/fault_support.h"
#include "tests/support/fixture_home.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These titles double as keys: fileOf and guidOf compare a title with kMaya by value and take
// anything else for the book chat, so a third chat needs a change in both.
constexpr const char* kMaya = "Maya Chen";
constexpr const char* kBook = "Book Club";

// Two chats exported once into `folder`, a private file beside the folder and a file of the user's
// own inside it.
struct Exported {
  // In the initializers and the body, home is the fixture passed in, which hides the path member
  // of the same name.
  explicit Exported(const testing::FixtureHome& home)
      : builder(home.messagesDB()), home(home.home()), folder(home.home() / "export") {
    maya = builder.addChat({.guid = "iMessage;+;chat-maya", .displayName = kMaya, .style = 43});
    book = builder.addChat({.guid = "iMessage;+;chat-book", .displayName = kBook, .style = 43});
    // Three rounds give each chat three messages, so the first run has to report six added and two
    // chats touched.
    for (int i = 0; i < 3; ++i) add();
    EXPECT_EQ(run(), (SyncResult{6, 2, {}}));
    testing::writeFile(victim(), "secret\n");
    testing::writeFile(folder / "notes.txt", "my notes\n");
  }

  // One message for each chat. Braced initializers are evaluated left to right, so the text sees
  // the counter after the date has raised it: the first message is dated 600'000'000 and reads
  // "message 1".
  void add() {
    for (const auto chat : {maya, book}) {
      builder.addMessage(chat, {.date = 600'000'000 + next++, .fromMe = true, .text = "message " + std::to_string(next)});
    }
  }
  // Opens the store and lists the chats anew on each call, so one run learns of another only
  // through what lies on disk. That is why a journal planted between two runs is met as if a
  // killed process had left it.
  SyncResult run() const {
    return Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), MessagesDB(testing::messagesPath()).chats(),
                          ContactNames{}, folder);
  }
  fs::path victim() const { return home / "victim.txt"; }
  std::string fileOf(const char* title) const { return Exporter::exportFileName(title, std::string_view(title) == kMaya ? maya : book); }
  std::string guidOf(const char* title) const { return std::string_view(title) == kMaya ? "iMessage;+;chat-maya" : "iMessage;+;chat-book"; }
  // Reads the state from disk again. at() throws for a chat without an entry, so a run must have
  // recorded the chat first.
  ChatState entryOf(const char* title) const { return ExportStore(testing::supportFolder()).loadState().chats.at(guidOf(title)); }

  // A journal of one uncommitted change to chat `title`'s file, as a killed run would leave it.
  json journal(json file) const {
    // The real device and inode of the folder go into the journal, so that the folder part agrees
    // with the disk and a case can put its flaw into the file entry.
    struct stat info{};
    EXPECT_EQ(::stat(folder.c_str(), &info), 0);
    return {{"folder", fs::absolute(folder).string()},
            {"folderDevice", static_cast<std::uint64_t>(info.st_dev)},
            {"folderInode", static_cast<std::uint64_t>(info.st_ino)},
            {"files", json::array({std::move(file)})}};
  }
  // The part shared by append() and temporary(). The row after the change lies 40 past the
  // committed one, so a last row of 5 gives 45, which marks the change as not yet in the state.
  // The chat's entry must hold an epoch, as it is dereferenced here.
  json change(const char* title, const std::string& fileName) const {
    const ChatState entry = entryOf(title);
    return {{"guid", guidOf(title)},
            {"fileName", fileName},
            {"lastRowIDBefore", entry.lastRowID},
            {"lastRowIDAfter", entry.lastRowID + 40},
            {"epochAfter", *entry.epoch}};
  }
  // fileName is what the journal claims, while file is what is looked up on disk for the identity
  // and the size; keeping them apart lets a case pair any name with a real inode. sizeBefore is
  // JSON rather than an integer type so that it can hold -1 as well as 2^64 - 1.
  json append(const char* title, const std::string& fileName, const fs::path& file, json sizeBefore,
              std::uint64_t inodeShift = 0) const {
    struct stat info{};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    json entry = change(title, fileName);
    entry["device"] = static_cast<std::uint64_t>(info.st_dev);
    entry["inode"] = static_cast<std::uint64_t>(info.st_ino) + inodeShift;
    entry["sizeBefore"] = std::move(sizeBefore);
    // The present size stands as the size after the append, as if all bytes had reached the file
    // and only the state was not saved.
    entry["sizeAfter"] = static_cast<std::int64_t>(info.st_size);
    return entry;
  }
  // A change that brings in a new file: it has the name of a temporary instead of a device, an
  // inode and sizes. The final name is the chat's own, which leaves the temporary as the part a
  // case varies.
  json temporary(const char* title, const std::string& name) const {
    json entry = change(title, fileOf(title));
    entry["temporary"] = name;
    return entry;
  }

  testing::MessagesDbBuilder builder;
  fs::path home;
  fs::path folder;
  std::int64_t maya = 0, book = 0;
  // Shared by both chats, so no two messages have the same date or text.
  int next = 0;
};

// The entries of the support folder whose names begin with "export-journal".
std::vector<fs::path> journalsIn(const fs::path& support) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(support)) {
    // The prefix matches the live name as well as the set-aside ones, so a journal that was copied
    // instead of moved would be counted twice.
    if (entry.path().filename().string().starts_with("export-journal")) out.push_back(entry.path());
  }
  return out;
}

TEST(HostileJournal, aJournalNoRunWroteIsSetAsideAndNeverActedOn) {
  struct Case {
    const char* label;
    // Plants the journal (or what stands at its name).
    std::function<void(const Exported&, const fs::path&)> plant;
    // The type the entry must still have after it was set aside: a link has to stay a link, not
    // become a copy of its target.
    fs::file_type setAsideType = fs::file_type::regular;
  };
  // Turns a function that makes JSON into one that plants it. The JSON is made only when the case
  // runs, because inodes, sizes and epochs exist only once that case's Exported has been built.
  // make is captured by value since the returned function outlives this call.
  const auto written = [](std::function<json(const Exported&)> make) {
    return [make](const Exported& e, const fs::path& journal) { testing::writeFile(journal, make(e).dump()); };
  };
  const auto mayaFile = [](const Exported& e) { return e.folder / e.fileOf(kMaya); };
  const auto bookFile = [](const Exported& e) { return e.folder / e.fileOf(kBook); };
  const std::vector<Case> cases = {
      {"a temporary outside the folder",
       written([](const Exported& e) { return e.journal(e.temporary(kMaya, "../victim.txt")); })},
      {"an absolute temporary",
       written([](const Exported& e) { return e.journal(e.temporary(kMaya, e.victim().string())); })},
      {"a temporary naming the user's own file",
       written([](const Exported& e) { return e.journal(e.temporary(kMaya, "notes.txt")); })},
      {"a file outside the folder",
       written([](const Exported& e) { return e.journal(e.append(kMaya, "../victim.txt", e.victim(), 0)); })},
      {"an absolute file name",
       written([](const Exported& e) { return e.journal(e.append(kMaya, e.victim().string(), e.victim(), 0)); })},
      {"another chat's committed file",
       written([bookFile](const Exported& e) { return e.journal(e.append(kMaya, e.fileOf(kBook), bookFile(e), 10)); })},
      {"a committed file cut to a size its state does not hold",
       written([bookFile](const Exported& e) { return e.journal(e.append(kBook, e.fileOf(kBook), bookFile(e), 10)); })},
      {"a file of another inode",
       written([mayaFile](const Exported& e) {
         // Name, device and size before are all the true ones; only the inode is off by one.
         return e.journal(e.append(kMaya, e.fileOf(kMaya), mayaFile(e), *e.entryOf(kMaya).size, 1));
       })},
      {"a negative size",
       written([mayaFile](const Exported& e) { return e.journal(e.append(kMaya, e.fileOf(kMaya), mayaFile(e), -1)); })},
      {"a size of 2^64 - 1",
       written([mayaFile](const Exported& e) {
         // Kept unsigned, as this value turns into -1 when it is narrowed to a signed 64-bit
         // integer.
         return e.journal(e.append(kMaya, e.fileOf(kMaya), mayaFile(e), std::uint64_t{18446744073709551615u}));
       })},
      {"a journal folder that is not absolute",
       written([mayaFile](const Exported& e) {
         json journal = e.journal(e.append(kMaya, e.fileOf(kMaya), mayaFile(e), 10));
         // Replaced after the journal was built, so the device and inode still belong to the real
         // folder while the path would depend on the working directory.
         journal["folder"] = "export";
         return journal;
       })},
      {"text that is not a journal", [](const Exported&, const fs::path& journal) { testing::writeFile(journal, "{"); }},
      {"a link to a journal elsewhere",
       [](const Exported& e, const fs::path& journal) {
         testing::writeFile(e.home / "elsewhere.json", e.journal(e.temporary(kMaya, "notes.txt")).dump());
         fs::create_symlink(e.home / "elsewhere.json", journal);
       },
       fs::file_type::symlink},
      {"a FIFO", [](const Exported&, const fs::path& journal) { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); },
       fs::file_type::fifo},
      {"a folder", [](const Exported&, const fs::path& journal) { fs::create_directories(journal / "keep"); },
       fs::file_type::directory},
  };
  // Each case gets a home, a state and an export of its own, so a journal set aside by one case is
  // not counted in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FixtureHome home;
    Exported e(home);
    const fs::path journal = testing::supportFolder() / "export-journal.json";
    c.plant(e, journal);
    const std::string elsewhere = testing::readFile(e.home / "elsewhere.json");
    // Taken after planting and before the new messages, so these are the committed bytes that the
    // run must keep.
    const std::string mayaBefore = testing::readFile(mayaFile(e));
    const std::string bookBefore = testing::readFile(bookFile(e));
    e.add();

    const SyncResult result = e.run();

    // Nothing outside the folder, no file of the user's and no committed record was touched.
    EXPECT_EQ(testing::readFile(e.victim()), "secret\n");
    EXPECT_EQ(testing::readFile(e.folder / "notes.txt"), "my notes\n");
    EXPECT_EQ(testing::readFile(e.home / "elsewhere.json"), elsewhere);
    // A prefix is compared, not the whole file, because the run appends a new message. A file cut
    // to 10 bytes and then grown again would differ from byte 10 on.
    EXPECT_TRUE(testing::readFile(mayaFile(e)).starts_with(mayaBefore));
    EXPECT_TRUE(testing::readFile(bookFile(e)).starts_with(bookBefore));
    // The run went on, and said once where the journal was, what was wrong with it and under which
    // name it was set aside as it was.
    EXPECT_EQ(result.added, 2);
    EXPECT_EQ(result.chatsTouched, 2);
    const std::vector<fs::path> journals = journalsIn(testing::supportFolder());
    EXPECT_EQ(journals.size(), 1u);
    EXPECT_EQ(result.errors.size(), 1u);
    // Indexing below needs one of each. Skipping to the next case, where ASSERT would leave the
    // whole test, lets the remaining cases still run.
    if (journals.size() != 1 || result.errors.size() != 1) continue;
    EXPECT_TRUE(journals[0].filename().string().starts_with("export-journal.rejected-"));
    // symlink_status looks at the entry itself; status would follow the link and report a regular
    // file.
    EXPECT_EQ(fs::symlink_status(journals[0]).type(), c.setAsideType);
    const std::string prefix = "Can't finish the interrupted export: " + journal.string() + " ";
    EXPECT_TRUE(result.errors[0].starts_with(prefix)) << result.errors[0];
    EXPECT_TRUE(result.errors[0].ends_with("; set aside as " + journals[0].filename().string())) << result.errors[0];

    // The next run finds a clean slate, and every message is in its file exactly once.
    EXPECT_EQ(e.run(), (SyncResult{0, 0, {}}));
    const auto expected = testing::recordIDsInDatabase(home.messagesDB());
    for (const char* title : {kMaya, kBook}) {
      const testing::LinesCheck check = testing::checkLines(e.folder / e.fileOf(title));
      EXPECT_EQ(check.badLines, std::vector<std::string>{});
      // The set comparison finds missing and foreign records but not repeats. The count below
      // finds those: with four messages, a fifth line repeating one of them passes here and fails
      // there.
      EXPECT_EQ(std::set<std::string>(check.ids.begin(), check.ids.end()), expected.at(e.guidOf(title)));
      EXPECT_EQ(check.ids.size(), expected.at(e.guidOf(title)).size());
    }
  }
}

TEST(HostileJournal, aFifoWhereAJournaledFileShouldBeIsNeverOpenedBlocking) {
  testing::FixtureHome home;
  Exported e(home);
  const fs::path maya = e.folder / e.fileOf(kMaya);
  // What a killed run's append would have left, then a FIFO in the file's place.
  const json journal = e.journal(e.append(kMaya, e.fileOf(kMaya), maya, *e.entryOf(kMaya).size));
  testing::writeFile(testing::supportFolder() / "export-journal.json", journal.dump());
  // Only after the journal was built, since append() reads the inode and size of the regular file
  // at this path.
  fs::remove(maya);
  // Opening a FIFO for reading blocks until a writer appears, and there is none, so a plain open
  // would hang the test here instead of failing it.
  ASSERT_EQ(::mkfifo(maya.c_str(), 0600), 0);
  e.add();

  const SyncResult result = e.run();

  // Two separate refusals in this order: first the journal that names the file, then the export of
  // the chat itself.
  ASSERT_EQ(result.errors.size(), 2u);
  EXPECT_TRUE(result.errors[0].ends_with(journalsIn(testing::supportFolder()).at(0).filename().string())) << result.errors[0];
  EXPECT_NE(result.errors[0].find("which is not a regular file"), std::string::npos) << result.errors[0];
  EXPECT_EQ(result.errors[1], std::string(kMaya) + ": Not a regular file: " + e.fileOf(kMaya));
  // Only the book chat's message; the other chat waits until its file can be written.
  EXPECT_EQ(result.added, 1);
  EXPECT_TRUE(fs::is_fifo(maya));

  fs::remove(maya);
  // With the FIFO gone the file is written from the start, with its three old messages and the new
  // one. The book chat is up to date, so one chat is touched.
  EXPECT_EQ(e.run(), (SyncResult{4, 1, {}}));
}

}  // namespace
}  // namespace vantori
