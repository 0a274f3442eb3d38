/*
 * Tests how Settings reads a JSON preferences file into typed values and writes single keys back,
 * using real files in a temporary home. A test usually plants bytes at the fixture's path, loads
 * them with Settings::read, then checks the typed lookups or parses the file again on its own. The
 * loaded object and the file are separate states: a change on disk does not show in the object by
 * itself, while set works on both. The fixture is built anew for each test, so a file planted by
 * one is not there for the next.
 */
#include "session/settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "session/places.h"
#include "tests/support/fixture_home.h"
#include "tests/support/forked_child.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// Opening is not checked, so a missing file gives an empty string, the same as an empty file.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Throws on text that is not JSON, including the empty text of a missing file, so a write that
// left nothing fails the test here.
nlohmann::json readJsonFile(const fs::path& file) { return nlohmann::json::parse(readText(file)); }

class SettingsTest : public ::testing::Test {
 protected:
  fs::path file() const { return home_.places().settingsFile(); }

  // The folder is made first because ofstream does not create parents. Older content is truncated,
  // and the temporary stream closes at the end of its statement, so the bytes are on disk before
  // the next read.
  void write(const std::string& bytes) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << bytes;
  }

  testing::FixtureHome home_;
};

TEST_F(SettingsTest, fileLivesInConfigHomeUnderVantoriSync) {
  Settings stored = Settings::read(file());
  EXPECT_EQ(stored.file(), home_.home() / ".config" / "VantoriSync" / "VantoriSync.json");
  EXPECT_FALSE(fs::exists(file()));  // reading makes nothing
  // Neither this test nor the fixture's constructor makes the containing folder, so the first set
  // has to work from a bare home.
  EXPECT_TRUE(stored.set(settings::autoSync, false));
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(SettingsTest, writtenValuesKeepTheirJsonTypes) {
  Settings stored = Settings::read(file());
  // The ids are out of alphabetical order, so a store that sorted them would fail the comparisons
  // below.
  stored.set(settings::selected, {"chat-b", "chat-a"});
  stored.set(settings::autoSync, false);
  stored.set(settings::folder, std::string("/srv/exports/Tolvenar"));
  const nlohmann::json written = readJsonFile(file());
  ASSERT_TRUE(written.is_object());
  EXPECT_EQ(written.at("selected"), nlohmann::json::array({"chat-b", "chat-a"}));
  EXPECT_EQ(written.at("autoSync"), nlohmann::json(false));
  EXPECT_EQ(written.at("folder"), nlohmann::json("/srv/exports/Tolvenar"));
  // The same checks run on the object that did the writing and on a fresh read, so memory and file
  // must agree. An empty optional equals no plain value, so each comparison also proves the key
  // was found.
  for (const Settings& settings : {stored, Settings::read(file())}) {
    EXPECT_EQ(settings.find(settings::selected), (std::vector<std::string>{"chat-b", "chat-a"}));
    EXPECT_EQ(settings.find(settings::autoSync), false);
    EXPECT_EQ(settings.find(settings::folder), "/srv/exports/Tolvenar");
  }
}

TEST_F(SettingsTest, storedFileReadsBackWithTypes) {
  write(R"({"selected":["g1","g2","g1"],"autoSync":false,"folder":"/data/out","other":3})");
  const Settings stored = Settings::read(file());
  // The repeated "g1" stays: lists are neither deduplicated nor reordered, and the unknown key
  // "other" does no harm.
  EXPECT_EQ(stored.find(settings::selected), (std::vector<std::string>{"g1", "g2", "g1"}));
  EXPECT_EQ(stored.find(settings::autoSync), false);
  EXPECT_EQ(stored.find(settings::folder), "/data/out");
  EXPECT_FALSE(stored.mistyped(settings::selected));
}

TEST_F(SettingsTest, valuesOfAnotherTypeCountAsAbsent) {
  // Nothing is converted: the text "true" is not a boolean, 1 is not true, and one number in
  // "selected" rejects the whole list instead of leaving just "g1". An empty list still counts as
  // a list of strings.
  write(R"({"selected":["g1",2],"autoSync":"true","folder":["x"],"emptyList":[],"number":1,"nothing":null})");
  const Settings stored = Settings::read(file());
  const SettingKey<std::vector<std::string>> emptyList{"emptyList", {"fallback"}};
  const SettingKey<bool> numberAsBoolean{"number", true};
  const SettingKey<std::string> numberAsText{"number", "fallback"};
  const SettingKey<std::string> nothing{"nothing", "fallback"};
  const SettingKey<std::string> missing{"missing", "fallback"};
  EXPECT_EQ(stored.find(settings::selected), std::nullopt);
  EXPECT_EQ(stored.find(settings::autoSync), std::nullopt);
  EXPECT_EQ(stored.find(settings::folder), std::nullopt);
  EXPECT_EQ(stored.find(emptyList), std::vector<std::string>{});
  EXPECT_EQ(stored.find(numberAsBoolean), std::nullopt);
  EXPECT_EQ(stored.find(numberAsText), std::nullopt);
  EXPECT_EQ(stored.find(nothing), std::nullopt);
  EXPECT_EQ(stored.find(missing), std::nullopt);
  // Each then reads as its key's fallback, and says it was of another type.
  EXPECT_EQ(stored.value(settings::selected), std::vector<std::string>{});
  // This true is the key's fallback, not the stored text "true" converted; find gave nothing for
  // the same key.
  EXPECT_TRUE(stored.value(settings::autoSync));
  EXPECT_EQ(stored.value(numberAsText), "fallback");
  EXPECT_TRUE(stored.mistyped(settings::selected));
  // A stored null is present but of the wrong type, whereas a key that is not in the file at all
  // is not mistyped.
  EXPECT_TRUE(stored.mistyped(nothing));
  EXPECT_FALSE(stored.mistyped(missing));
  EXPECT_FALSE(stored.mistyped(emptyList));
}

TEST_F(SettingsTest, unreadableFilesGiveNothing) {
  const std::string valid = R"({"selected":["g1"],"autoSync":false})";
  struct Case {
    const char* label;
    std::function<void()> plant;
  };
  // The lambdas capture the fixture and the valid text by reference, so they may run only inside
  // this test. Several of these files hold a well-formed autoSync, which must be lost along with
  // the rest: a file is taken whole or not at all. The padded one is proper JSON, but its wrapper
  // takes it past kMaxBytes.
  const Case cases[] = {
      {"not JSON", [&] { write("{not json"); }},
      {"JSON but not an object", [&] { write(R"(["g1"])"); }},
      {"a string", [&] { write(R"("selected")"); }},
      {"empty", [&] { write(""); }},
      {"not UTF-8", [&] { write("{\"selected\":[\"g\xff\"],\"autoSync\":false}"); }},
      {"larger than a preferences file can be",
       [&] { write(R"({"autoSync":false,"pad":")" + std::string(Settings::kMaxBytes, 'x') + "\"}"); }},
      {"a link to a valid file",
       [&] {
         // The target holds valid settings, so following the link would make both keys appear.
         const fs::path target = home_.home() / "elsewhere.json";
         std::ofstream(target, std::ios::binary) << valid;
         fs::create_directories(file().parent_path());
         fs::create_symlink(target, file());
       }},
      {"a FIFO (reading never blocks)",
       [&] {
         fs::create_directories(file().parent_path());
         // With no writer, an ordinary blocking open of a FIFO for reading would hang the test. A
         // failing ASSERT leaves only this lambda, not the test.
         ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
       }},
      {"a folder", [&] { fs::create_directories(file()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears whatever the last case planted. Otherwise write() could go through the leftover link
    // or block on the FIFO.
    fs::remove_all(file().parent_path());
    c.plant();
    const Settings stored = Settings::read(file());
    EXPECT_EQ(stored.find(settings::selected), std::nullopt);
    EXPECT_EQ(stored.find(settings::autoSync), std::nullopt);
    EXPECT_FALSE(stored.mistyped(settings::selected));
  }
}

TEST_F(SettingsTest, textOutsideAsciiRoundTrips) {
  Settings stored = Settings::read(file());
  stored.set(settings::selected, {"chat;-;Zoë ❤️"});
  // Compares the decoded value, so it does not matter whether the file holds the characters raw or
  // as escapes.
  EXPECT_EQ(readJsonFile(file()).at("selected").at(0), "chat;-;Zoë ❤️");
  EXPECT_EQ(Settings::read(file()).find(settings::selected), std::vector<std::string>{"chat;-;Zoë ❤️"});
}

TEST_F(SettingsTest, aPathThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  Settings stored = Settings::read(file());
  EXPECT_TRUE(stored.set(settings::folder, std::string("/srv/caf\xe9")));
  // The lone byte E9 is not complete UTF-8 and becomes U+FFFD, stored as EF BF BD. The write
  // reports success although the text read back differs from the one given.
  EXPECT_EQ(Settings::read(file()).find(settings::folder), "/srv/caf\xef\xbf\xbd");
}

TEST_F(SettingsTest, writingKeepsEveryOtherKeyAsTheFileHoldsItNow) {
  write(R"({"autoSync":true,"later":{"nested":[1,2.5,null]},"selected":["x"]})");
  Settings stored = Settings::read(file());
  // Another program (or a hand) changes the file after it was read.
  write(R"({"autoSync":true,"later":{"nested":[1,2.5,null]},"selected":["x"],"theirs":"kept","region":"FR"})");
  ASSERT_TRUE(stored.set(settings::autoSync, false));
  EXPECT_EQ(readJsonFile(file()), nlohmann::json::parse(R"({"autoSync":false,"later":{"nested":[1,2.5,null]},
                                                            "selected":["x"],"theirs":"kept","region":"FR"})"));
  // This key was not in the file at the first read, so set also brings the object up to date with
  // what the file holds.
  EXPECT_EQ(stored.find(settings::region), "FR");
}

TEST_F(SettingsTest, aFileThatReadAsEmptyIsReplacedAndALinkIsNeverWrittenThrough) {
  const fs::path target = home_.home() / "elsewhere.json";
  std::ofstream(target, std::ios::binary) << R"({"theirs":true})";
  fs::create_directories(file().parent_path());
  fs::create_symlink(target, file());
  Settings stored = Settings::read(file());
  // Reading refused the link, so the write starts from an empty object and "theirs" is not carried
  // over. The link itself gives way to a regular file.
  ASSERT_TRUE(stored.set(settings::autoSync, false));
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(readJsonFile(file()), nlohmann::json::parse(R"({"autoSync":false})"));
  EXPECT_EQ(readText(target), R"({"theirs":true})");

  write("{not json");
  ASSERT_TRUE(Settings::read(file()).set(settings::autoSync, true));
  EXPECT_EQ(readJsonFile(file()), nlohmann::json::parse(R"({"autoSync":true})"));
}

TEST_F(SettingsTest, aWriteKeepsTheModeOfTheFileItReplacesAndANewFileFollowsTheUmask) {
  write("{}");
  // Under a umask of 022 a new file would get 0644, so 0640 shows the mode came from the old file.
  ASSERT_EQ(::chmod(file().c_str(), 0640), 0);
  ASSERT_TRUE(Settings::read(file()).set(settings::autoSync, false));
  struct stat info{};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  fs::remove(file());
  // The umask belongs to the whole process, so it is put back before any check can end the test
  // early. A request for 0666 under 077 gives 0600.
  const mode_t previous = ::umask(077);
  const bool written = Settings::read(file()).set(settings::autoSync, false);
  ::umask(previous);
  ASSERT_TRUE(written);
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Nothing but the file is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsTest, aFailedWriteKeepsTheValueAndTheOldFile) {
  write(R"({"autoSync":true})");
  const std::optional<std::string> outcome = testing::inPermissionBoundChild([&] {
    Settings stored = Settings::read(file());
    // Mode 0500 still lets the file be read but allows no new entry in the folder, while writing
    // into the existing file in place would still be possible.
    if (::chmod(file().parent_path().c_str(), 0500) != 0) return std::string("chmod failed");
    const bool written = stored.set(settings::autoSync, false);
    ::chmod(file().parent_path().c_str(), 0700);
    // "held" means the object keeps the new false although the file still says true, so after a
    // failed write the two differ.
    return std::string(written ? "written" : "not written") +
           (stored.find(settings::autoSync) == false ? ", held" : ", lost");
  });
  if (!outcome) GTEST_SKIP() << "this process cannot give up its permission overrides";
  EXPECT_EQ(*outcome, "not written, held");
  EXPECT_EQ(readJsonFile(file()), nlohmann::json::parse(R"({"autoSync":true})"));
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vantori
