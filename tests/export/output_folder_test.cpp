/*
 * Checks that the default output folder is recognised however its path is spelled, and that
 * outputFolderKey gives one spelling per path.
 */
#include "export/output_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/fixture_home.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

TEST(DefaultOutputFolder, isRecognisedUnderAnySpellingOfItsPath) {
  testing::FixtureHome home;
  struct Case {
    fs::path folder;
    bool isDefault;
  };
  // A trailing slash and the "." and "x/.." steps make no difference, but a parent, a subfolder or
  // a bare relative name is another folder.
  const Case cases[] = {
      {home.home() / "Documents/Tolvenar", true},
      {home.home() / "Documents/Tolvenar/", true},
      {home.home() / "Documents/./x/../Tolvenar", true},
      {home.home() / "Documents/Tolvenar/Chats", false},
      {home.home() / "Documents", false},
      {"Tolvenar", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(isDefaultOutputFolder(c.folder, home.home() / "Documents/Tolvenar"), c.isDefault);
  }
  // The root keeps its slash, since dropping it would leave an empty path.
  EXPECT_EQ(outputFolderKey("/"), "/");
  EXPECT_EQ(outputFolderKey("/srv/export/"), "/srv/export");
}

}  // namespace
}  // namespace vantori
