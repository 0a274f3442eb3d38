/*
 * Checks Exporter::manifest, which lists the exported chats a caller has selected, and the JSON
 * form of its items. The list joins two sources: title, message count and epoch come from the
 * saved state, size and modification time from the file on disk. ManifestHome prepares both, and
 * its state reaches the manifest only after save(). The last tests cover the JSON of single items
 * and the complete body.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "contacts/contact_names.h"
#include "db/messages_db.h"
#include "export/export_state.h"
#include "export/exporter.h"
#include "export/manifest_item.h"
#include "storage/paths.h"
#include "tests/export/export_fixture.h"
#include "tests/support/fixture_home.h"
#include "export/export_store.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// A fixture home whose state is written by hand and whose files are made on demand.
struct ManifestHome {
  testing::FixtureHome home;
  // Members are initialised in the order they are declared, so home has to stay above folder,
  // whose path is built from it.
  fs::path folder = home.home() / "out";
  ExportState state;

  ManifestHome() {
    fs::create_directories(folder);
    // Collation follows the process locale; pin it, since a fresh machine may have none.
    unsetenv("LC_ALL");
    // LC_ALL overrides LC_COLLATE, which overrides LANG, so both have to be gone for the LANG
    // below to decide the sort order.
    unsetenv("LC_COLLATE");
    setenv("LANG", "en_US.UTF-8", 1);
  }

  // Writes the file and records the entry in memory only; call save() afterwards. The file name is
  // used before the entry is moved into the map, so the two lines cannot be swapped.
  void add(const std::string& guid, ChatState entry, const std::string& bytes = "{}\n") {
    testing::writeFile(folder / entry.fileName, bytes);
    state.chats[guid] = std::move(entry);
  }
  // The result is dropped, so a failed save shows up later as a manifest that lacks its entries.
  void save() const { (void)ExportStore(testing::supportFolder()).saveState(state); }
};

// Leaves folder, lastRowGuid and size empty, so a size seen in the manifest must come from the
// file itself.
ChatState entryFor(const std::string& title, const std::string& file) {
  return {1, file, title, 1, "E-" + title, 4, {}, {}, {}};
}

std::vector<std::string> titles(const std::vector<ManifestItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.title);
  return out;
}

// An empty selection means no chats, not all of them, even though G1 has both a state entry and a
// file.
TEST(Manifest, emptySelectionGivesEmptyList) {
  ManifestHome m;
  m.add("G1", entryFor("A", "a.txt"));
  m.save();
  EXPECT_TRUE(Exporter::manifest(ExportStore(testing::supportFolder()), m.folder, {}).empty());
}

TEST(Manifest, listsSelectedChatsWithFilesOnly) {
  ManifestHome m;
  m.add("listed", entryFor("Listed", "listed.txt"), "one\ntwo\n");
  m.add("deleted", entryFor("Deleted", "deleted.txt"));
  m.add("unselected", entryFor("Unselected", "unselected.txt"));
  m.save();
  fs::remove(m.folder / "deleted.txt");

  // Each missing chat fails for its own reason: "deleted" has an entry but no file,
  // "never-exported" has no entry, and "unselected" is not asked for.
  const auto items = Exporter::manifest(ExportStore(testing::supportFolder()), m.folder, {"listed", "deleted", "never-exported"});

  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "listed");
  EXPECT_EQ(items[0].title, "Listed");
  EXPECT_EQ(items[0].file, "listed.txt");
  // "one\n" and "two\n" are 4 bytes each. The count below stays 1, as saved, although the file has
  // two lines.
  EXPECT_EQ(items[0].size, 8);
  EXPECT_EQ(items[0].messages, 1);
  EXPECT_EQ(items[0].epoch, "E-Listed");
  EXPECT_TRUE(fs::exists(m.folder / "unselected.txt"));
}

// Without a title the file name stands in, a missing message count becomes 0, and a missing epoch
// becomes the text "0".
TEST(Manifest, entryWithoutOptionalFieldsUsesTheDefaults) {
  ManifestHome m;
  m.add("G", {5, "bare.txt", {}, {}, {}, {}, {}, {}, {}});
  m.save();
  const auto items = Exporter::manifest(ExportStore(testing::supportFolder()), m.folder, {"G"});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].title, "bare.txt");
  EXPECT_EQ(items[0].messages, 0);
  EXPECT_EQ(items[0].epoch, "0");
}

TEST(Manifest, sortsByTitleIgnoringCaseAndKeepingStateOrderForEqualTitles) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> guidAndTitle;  // state order is guid order
    std::vector<std::string> expected;
  };
  // The first two cases swap the spelling of g2 and g3: as titles equal but for case keep state
  // order, the result swaps too. In the third, ignoring accents would make all three equal and
  // leave g1, the accented one, in front; it comes last instead.
  const Case cases[] = {
      {"Alpha first in the state", {{"g1", "beta"}, {"g2", "Alpha"}, {"g3", "alpha"}}, {"Alpha", "alpha", "beta"}},
      {"alpha first in the state", {{"g1", "beta"}, {"g2", "alpha"}, {"g3", "Alpha"}}, {"alpha", "Alpha", "beta"}},
      {"accents still count", {{"g1", "\u00c9mile"}, {"g2", "Emile"}, {"g3", "emile"}}, {"Emile", "emile", "\u00c9mile"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new home for each case keeps the reused guids g1 to g3 from meeting entries of the case
    // before.
    ManifestHome m;
    std::set<std::string> guids;
    for (const auto& [guid, title] : c.guidAndTitle) {
      m.add(guid, entryFor(title, guid + ".txt"));
      guids.insert(guid);
    }
    m.save();
    EXPECT_EQ(titles(Exporter::manifest(ExportStore(testing::supportFolder()), m.folder, guids)), c.expected);
  }
}

TEST(Manifest, updatedIsTheModificationTimeInWholeSeconds) {
  ManifestHome m;
  m.add("G", entryFor("T", "t.txt"));
  m.save();
  // 2024-03-05T14:07:09.7Z
  const timespec times[2] = {{1709647629, 700'000'000}, {1709647629, 700'000'000}};
  // Must follow add(), since writing the file would set a new time. The second element is the
  // modification time; its .7 seconds would round up to :10, but the manifest cuts it to :09.
  ASSERT_EQ(::utimensat(AT_FDCWD, (m.folder / "t.txt").c_str(), times, 0), 0);
  const auto items = Exporter::manifest(ExportStore(testing::supportFolder()), m.folder, {"G"});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].updated, "2024-03-05T14:07:09Z");
}

TEST(Manifest, grownFileShowsItsNewSizeWithTheSavedCount) {
  ManifestHome m;
  m.add("G", entryFor("T", "t.txt"), "a\n");
  m.save();
  testing::writeFile(m.folder / "t.txt", "a\nb\nc\n");
  const auto items = Exporter::manifest(ExportStore(testing::supportFolder()), m.folder, {"G"});
  ASSERT_EQ(items.size(), 1u);
  // Three lines of 2 bytes give 6, while the count remains that of the last save.
  EXPECT_EQ(items[0].size, 6);
  EXPECT_EQ(items[0].messages, 1);
}

TEST(Manifest, brokenStateGivesEmptyList) {
  ManifestHome m;
  m.add("G", entryFor("T", "t.txt"));
  // Written by hand in place of m.save(), which would store a valid entry. This one lacks
  // lastRowID, so the state does not decode and nothing is listed, although t.txt exists.
  testing::writeFile(testing::supportFolder() / "state.json", R"({"chats":{"G":{"fileName":"t.txt"}}})");
  EXPECT_TRUE(Exporter::manifest(ExportStore(testing::supportFolder()), m.folder, {"G"}).empty());
}

TEST(Manifest, onlyPlainFilesInsideTheFolderAreListed) {
  ManifestHome m;
  m.add("plain", entryFor("Plain", "plain.txt"));
  fs::create_directories(m.folder / "folder.txt");
  // Put straight into the state because add() would try to write a file at this path. Both bad
  // targets exist on disk, a directory and a file one level above the folder, so testing for
  // existence alone would list them.
  m.state.chats["folder"] = entryFor("Folder", "folder.txt");
  testing::writeFile(m.home.home() / "secret.txt", "private");
  m.state.chats["outside"] = entryFor("Outside", "../secret.txt");
  m.save();
  EXPECT_EQ(titles(Exporter::manifest(ExportStore(testing::supportFolder()), m.folder, {"plain", "folder", "outside"})), std::vector<std::string>{"Plain"});
}

TEST(Manifest, reflectsARealExportRun) {
  ManifestHome m;
  testing::writeGoldenHistory(m.home.messagesDB(), m.home.contactsFolder());
  // The run saves its own state, so m.save() must not be called here: it would replace that with
  // the empty one in m.
  const auto result = Exporter::sync(ExportStore(testing::supportFolder()), testing::messagesPath(), MessagesDB(testing::messagesPath()).chats(), ContactNames::load(testing::processPlaces().vcards), m.folder);
  ASSERT_TRUE(result.errors.empty());
  const auto items = Exporter::manifest(ExportStore(testing::supportFolder()), m.folder, {"iMessage;+;chat100", "iMessage;-;+442079460018"});
  ASSERT_EQ(items.size(), 2u);
  // The title starting with "+" sorts before the one starting with a letter, so the chat with 1
  // message comes first and the group with 10 second.
  EXPECT_EQ(items[0].title, "+44 20 7946 0018");
  EXPECT_EQ(items[0].messages, 1);
  EXPECT_EQ(items[1].title, "Ada Lovelace, +15550109999");
  EXPECT_EQ(items[1].messages, 10);
  EXPECT_EQ(items[1].size, static_cast<std::int64_t>(fs::file_size(m.folder / items[1].file)));
  EXPECT_EQ(items[1].epoch, ExportStore(testing::supportFolder()).loadState().chats.at("iMessage;+;chat100").epoch);
}

// Keys come out in alphabetical order, and an absent updated leaves no key behind. The slash in
// "T/x" is not escaped at this level; only manifestBody does that.
TEST(ManifestItemJson, encodesEveryFieldAndLeavesOutAnAbsentUpdated) {
  ManifestItem item{"G", "T/x", "f.txt", 10, 2, "E", "2024-03-05T14:07:09Z"};
  EXPECT_EQ(toJson(item).dump(),
            R"({"epoch":"E","file":"f.txt","id":"G","messages":2,"size":10,"title":"T/x","updated":"2024-03-05T14:07:09Z"})");
  item.updated.reset();
  EXPECT_EQ(toJson(item).dump(), R"({"epoch":"E","file":"f.txt","id":"G","messages":2,"size":10,"title":"T/x"})");
}

TEST(ManifestItemJson, decodesWithUpdatedOptionalAndTheRestRequired) {
  const ManifestItem item{"G", "T", "f", 1, 2, "E", std::nullopt};
  EXPECT_EQ(manifestItemFromJson(toJson(item)), item);
  ManifestItem dated = item;
  dated.updated = "2024-03-05T14:07:09Z";
  EXPECT_EQ(manifestItemFromJson(toJson(dated)), dated);
  // Each round starts from a full item and removes one key, so a rejection can be blamed on that
  // key alone. A number given as text is refused as well.
  for (const char* key : {"id", "title", "file", "size", "messages", "epoch"}) {
    SCOPED_TRACE(key);
    auto json = toJson(item);
    json.erase(key);
    EXPECT_FALSE(manifestItemFromJson(json));
  }
  auto wrong = toJson(item);
  wrong["size"] = "1";
  EXPECT_FALSE(manifestItemFromJson(wrong));
}

TEST(ManifestItemJson, bodyIsCompactSortedAndEscapesSlashes) {
  const std::vector<ManifestItem> items = {{"iMessage;+;chat/1", "Café", "a (1) b.txt", 3, 1, "E", std::nullopt}};
  // The id's slash becomes \/ while "é" stays as UTF-8. An empty list still gives an object with a
  // "chats" array.
  EXPECT_EQ(manifestBody(items),
            R"({"chats":[{"epoch":"E","file":"a (1) b.txt","id":"iMessage;+;chat\/1","messages":1,"size":3,"title":"Café"}]})");
  EXPECT_EQ(manifestBody({}), R"({"chats":[]})");
}

}  // namespace
}  // namespace vantori
