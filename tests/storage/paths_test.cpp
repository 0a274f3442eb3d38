/*
 * Tests which folder the app's support files go to and the one-time copy from the older
 * TolvenarSync folder. VANTORI_SYNC_HOME decides when set; otherwise it is VantoriSync in the data
 * home, filled from the older folder if it did not exist yet. Asking for the folder has effects,
 * since it can create directories and copy files. Each test therefore sets its variables and seeds
 * its folders before the first call to supportFolder.
 */
#include "storage/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "sample/temp_dir.h"
#include "tests/support/fixture_home.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every entry below `root` (relative path to contents, "<dir>" for folders, "-> target" for links).
std::map<std::string, std::string> tree(const fs::path& root) {
  // A map is ordered by name, so two trees compare equal whatever order the file system lists them
  // in.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    // Tested first because is_directory follows links and would report a link to a folder as a
    // folder.
    if (it->is_symlink()) {
      out[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[name] = "<dir>";
    } else {
      // Whatever is neither link nor folder gets opened and read, so this must not be used on a
      // tree with a FIFO, where the open would block.
      std::ifstream in(it->path(), std::ios::binary);
      out[name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

// Looked up on each call, so it follows the environment of the moment; a FixtureHome has to exist
// before it is used.
fs::path legacyFolder() { return testing::processPlaces().data / "TolvenarSync"; }
fs::path currentFolder() { return testing::processPlaces().data / "VantoriSync"; }

// Covers what a copy could miss: hidden names, nested and dotted folders, an empty folder and a
// file with a narrow mode.
void seedLegacy() {
  put(legacyFolder() / "state.json", R"({"chats":{}})");
  put(legacyFolder() / "pairing.json", R"({"token":"t","key":"AAAA"})");
  put(legacyFolder() / ".hidden", "hidden file");
  put(legacyFolder() / "nested" / "deeper" / "file.txt", "deep");
  put(legacyFolder() / "nested" / ".dot" / "x", "dotted folder");
  fs::create_directories(legacyFolder() / "empty");
  fs::permissions(legacyFolder() / "pairing.json", fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Paths, supportDefaultsToTheDataHomeFolder) {
  testing::FixtureHome home;
  const fs::path support = testing::supportFolder();
  EXPECT_EQ(support, home.home() / ".local/share/VantoriSync");
  EXPECT_TRUE(fs::is_directory(support));
  EXPECT_TRUE(fs::is_empty(support));
  // Looking for the older folder must not bring it into being.
  EXPECT_FALSE(fs::exists(legacyFolder()));
}

TEST(Paths, supportFollowsXdgDataHomeAndCreatesItsParents) {
  testing::FixtureHome home;
  setenv("XDG_DATA_HOME", (home.home() / "elsewhere/data").c_str(), 1);
  EXPECT_EQ(testing::supportFolder(), home.home() / "elsewhere/data/VantoriSync");
  EXPECT_TRUE(fs::is_directory(home.home() / "elsewhere/data/VantoriSync"));
}

TEST(Paths, supportHonoursVantoriSyncHomeAndCreatesMissingParents) {
  testing::FixtureHome home;
  // Seeded although the variable is set, so an unwanted copy would show up in the custom folder or
  // in the default one.
  seedLegacy();
  const fs::path custom = home.home() / "a" / "b" / "c";
  setenv("VANTORI_SYNC_HOME", custom.c_str(), 1);
  EXPECT_EQ(testing::supportFolder(), custom);
  EXPECT_TRUE(fs::is_directory(custom));
  EXPECT_TRUE(fs::is_empty(custom));
  EXPECT_FALSE(fs::exists(currentFolder()));
}

TEST(Paths, supportTakesVantoriSyncHomeExactlyAsGiven) {
  testing::FixtureHome home;
  const fs::path previous = fs::current_path();
  // Relative values resolve against the working directory, which is process-wide. It moves into
  // the temporary home for the calls and is put back afterwards.
  fs::current_path(home.home());
  struct Case {
    const char* value;
    const char* created;  // relative to the working directory
  };
  const Case cases[] = {
      {"relative/support", "relative/support"},
      {"~/support", "~/support"},
      {"dots/../kept", "dots/../kept"},
      {"trailing/", "trailing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("VANTORI_SYNC_HOME", c.value, 1);
    // The text comes back unchanged: no expansion of "~", no folding of "..", and the trailing
    // slash stays.
    EXPECT_EQ(testing::supportFolder().string(), c.value);
    EXPECT_TRUE(fs::is_directory(home.home() / c.created));
  }
  fs::current_path(previous);
  // Creating "dots/../kept" also makes "dots"; a path simplified to "kept" beforehand would not
  // have.
  EXPECT_TRUE(fs::exists(home.home() / "dots"));
}

TEST(Paths, emptyVantoriSyncHomeStillCountsAndNamesTheWorkingDirectory) {
  testing::FixtureHome home;
  seedLegacy();
  const fs::path previous = fs::current_path();
  // Anything created relative to the working directory lands in the temporary home, not where the
  // tests were started.
  fs::current_path(home.home());
  setenv("VANTORI_SYNC_HOME", "", 1);
  const fs::path support = testing::supportFolder();
  fs::current_path(previous);
  EXPECT_EQ(support, fs::path());
  EXPECT_FALSE(fs::exists(currentFolder()));
}

TEST(Paths, vantoriSyncHomeWithAFileInTheWayIsReturnedUnchanged) {
  testing::FixtureHome home;
  const fs::path file = home.home() / "not-a-folder";
  put(file, "file contents");
  setenv("VANTORI_SYNC_HOME", file.c_str(), 1);
  EXPECT_EQ(testing::supportFolder(), file);
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(tree(home.home()).at("not-a-folder"), "file contents");
  // Nothing can be created below a regular file, yet the path is still returned without an error,
  // so a caller notices only when it uses the folder.
  setenv("VANTORI_SYNC_HOME", (file / "below").c_str(), 1);
  EXPECT_EQ(testing::supportFolder(), file / "below");
}

TEST(Paths, legacyFolderIsCopiedWhollyAndLeftUnchanged) {
  testing::FixtureHome home;
  seedLegacy();
  fs::create_symlink("state.json", legacyFolder() / "link");
  // Taken before the first call to supportFolder, because that call does the copying. It then
  // serves to check both the copy and the source.
  const auto before = tree(legacyFolder());
  const fs::path support = testing::supportFolder();
  EXPECT_EQ(support, currentFolder());
  EXPECT_EQ(tree(support), before);
  EXPECT_EQ(tree(legacyFolder()), before);
  EXPECT_TRUE(fs::is_symlink(support / "link"));
  // The copy keeps the mode 0600 set by seedLegacy instead of taking one from the umask.
  EXPECT_EQ(fs::status(support / "pairing.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Paths, bothFoldersPresentCopiesNothing) {
  testing::FixtureHome home;
  seedLegacy();
  // The mere existence of the new folder, even empty, prevents the copy.
  fs::create_directories(currentFolder());
  EXPECT_EQ(testing::supportFolder(), currentFolder());
  EXPECT_TRUE(fs::is_empty(currentFolder()));
}

TEST(Paths, legacyFileGivesAnEmptyNewFolder) {
  testing::FixtureHome home;
  // Only a folder counts as something to copy; a file of that name is left alone.
  put(legacyFolder(), "a file, not a folder");
  EXPECT_EQ(testing::supportFolder(), currentFolder());
  EXPECT_TRUE(fs::is_directory(currentFolder()));
  EXPECT_TRUE(fs::is_empty(currentFolder()));
  EXPECT_TRUE(fs::is_regular_file(legacyFolder()));
}

TEST(Paths, laterAccessesCopyNothingAndGiveTheSameFolder) {
  testing::FixtureHome home;
  seedLegacy();
  const fs::path first = testing::supportFolder();
  // Makes the two folders differ both ways. A repeated copy would bring back the deleted file or
  // fetch the added one.
  fs::remove(first / "state.json");
  put(legacyFolder() / "added-later.json", "{}");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(testing::supportFolder(), first);
    EXPECT_FALSE(fs::exists(first / "state.json"));
    EXPECT_FALSE(fs::exists(first / "added-later.json"));
  }
}

TEST(Paths, aFailedCopyOfOneEntryDoesNotStopTheOthers) {
  testing::FixtureHome home;
  seedLegacy();
  // A FIFO cannot be copied; the entries listed around it still are.
  const fs::path fifo = legacyFolder() / "a-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path support = testing::supportFolder();
  // Listing order is unspecified, so the FIFO may come up before or after these entries; all of
  // them have to arrive either way.
  EXPECT_TRUE(fs::exists(support / "state.json"));
  EXPECT_TRUE(fs::exists(support / "nested" / "deeper" / "file.txt"));
  EXPECT_TRUE(fs::exists(support / ".hidden"));
}

}  // namespace
}  // namespace vantori
