/*
 * Checks preferences against the JSON file behind them, from both sides: setters are followed by a
 * parse of the raw file, and files written by hand are read back through the typed getters. The
 * getters return optionals, so a value that is missing or of another JSON type shows as
 * std::nullopt, not as a default. A test that needs existing content writes it before building the
 * object.
 */
#include "app/preferences.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/app/app_fixture.h"

namespace vantori::testing {
namespace {

using PreferencesTest = AppFixture;

// Parses the file without the class under test. A missing file gives empty text, on which parse()
// throws, so the test fails instead of comparing nothing.
nlohmann::json readJsonFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

TEST_F(PreferencesTest, fileLivesInConfigHomeUnderVantoriSync) {
  Preferences preferences(preferencesFile());
  EXPECT_EQ(std::filesystem::path(preferences.fileName().toStdString()), preferencesFile());
  preferences.setBoolean("autoSync", false);
  EXPECT_TRUE(std::filesystem::exists(preferencesFile()));
}

TEST_F(PreferencesTest, writtenValuesKeepTheirJsonTypes) {
  Preferences preferences(preferencesFile());
  preferences.setStringArray("selected", {"chat-b", "chat-a"});
  preferences.setBoolean("autoSync", false);
  preferences.setString("folder", "/srv/exports/Tolvenar");
  // Read while `preferences` is still alive, so each setter must have reached the disk by now, not
  // at destruction.
  const nlohmann::json stored = readJsonFile(preferencesFile());
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.at("selected"), nlohmann::json::array({"chat-b", "chat-a"}));
  EXPECT_EQ(stored.at("autoSync"), nlohmann::json(false));
  EXPECT_EQ(stored.at("folder"), nlohmann::json("/srv/exports/Tolvenar"));
  EXPECT_EQ(preferences.stringArray("selected"), (std::vector<std::string>{"chat-b", "chat-a"}));
  // The getter's optional is compared with false itself: nullopt would not be equal, so a stored
  // false is told apart from no value.
  EXPECT_EQ(preferences.boolean("autoSync"), false);
  EXPECT_EQ(preferences.string("folder"), "/srv/exports/Tolvenar");
}

TEST_F(PreferencesTest, storedFileReadsBackWithTypes) {
  // The second "g1" has to survive in its place, so lists come back as stored, repeats included.
  writePreferences(R"({"selected":["g1","g2","g1"],"autoSync":false,"folder":"/data/out","other":3})");
  Preferences preferences(preferencesFile());
  EXPECT_EQ(preferences.stringArray("selected"), (std::vector<std::string>{"g1", "g2", "g1"}));
  EXPECT_EQ(preferences.boolean("autoSync"), false);
  EXPECT_EQ(preferences.string("folder"), "/data/out");
}

TEST_F(PreferencesTest, valuesOfAnotherTypeCountAsAbsent) {
  writePreferences(
      R"({"selected":["g1",2],"autoSync":"true","folder":["x"],"emptyList":[],"number":1,"nothing":null})");
  Preferences preferences(preferencesFile());
  // One element of another type voids the whole list: ["g1",2] does not come back as just "g1".
  EXPECT_EQ(preferences.stringArray("selected"), std::nullopt);
  EXPECT_EQ(preferences.boolean("autoSync"), std::nullopt);
  EXPECT_EQ(preferences.string("folder"), std::nullopt);
  // An empty list has the right type, so it is a value and not nullopt.
  EXPECT_EQ(preferences.stringArray("emptyList"), std::vector<std::string>{});
  EXPECT_EQ(preferences.boolean("number"), std::nullopt);
  EXPECT_EQ(preferences.string("number"), std::nullopt);
  EXPECT_EQ(preferences.string("nothing"), std::nullopt);
  EXPECT_EQ(preferences.string("missing"), std::nullopt);
}

TEST_F(PreferencesTest, unreadableFileGivesNothing) {
  writePreferences("{not json");
  Preferences preferences(preferencesFile());
  EXPECT_EQ(preferences.stringArray("selected"), std::nullopt);
  EXPECT_EQ(preferences.boolean("autoSync"), std::nullopt);
}

TEST_F(PreferencesTest, textOutsideAsciiRoundTrips) {
  Preferences preferences(preferencesFile());
  preferences.setStringArray("selected", {"chat;-;Zoë ❤️"});
  // The raw file is checked as well as the getter, since an encoding mistake made both ways would
  // cancel out in the getter.
  EXPECT_EQ(readJsonFile(preferencesFile()).at("selected").at(0), "chat;-;Zoë ❤️");
  EXPECT_EQ(preferences.stringArray("selected"), std::vector<std::string>{"chat;-;Zoë ❤️"});
}

}  // namespace
}  // namespace vantori::testing
