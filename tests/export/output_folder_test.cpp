#include "export/output_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/export/export_fixture.h"
#include "tests/support/fixture_home.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

TEST(DefaultOutputFolder, isTolvenarInTheCloudDriveWhenAnythingIsThereElseInDocuments) {
  struct Case {
    const char* label;
    int cloud;  // 0 nothing, 1 a folder, 2 a regular file
    const char* expectedBelowHome;
  };
  const Case cases[] = {
      {"no cloud drive", 0, "Documents/Tolvenar"},
      {"cloud drive folder", 1, "Library/Mobile Documents/com~apple~CloudDocs/Tolvenar"},
      {"a file stands there: only existence counts", 2, "Library/Mobile Documents/com~apple~CloudDocs/Tolvenar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FixtureHome home;
    const fs::path cloud = home.home() / "Library/Mobile Documents/com~apple~CloudDocs";
    if (c.cloud == 1) fs::create_directories(cloud);
    if (c.cloud == 2) {
      fs::create_directories(cloud.parent_path());
      testing::writeFile(cloud, "x");
    }
    EXPECT_EQ(defaultOutputFolder(), home.home() / c.expectedBelowHome);
    EXPECT_FALSE(fs::exists(home.home() / c.expectedBelowHome));  // nothing is created
  }
}

TEST(DefaultOutputFolder, isTolvenarInTheDocumentsFolderThatUserDirsNames) {
  struct Case {
    const char* label;
    const char* userDirs;           // nullptr: no file
    const char* expectedBelowHome;  // nullptr: expectedAbsolute
    const char* expectedAbsolute;
  };
  const Case cases[] = {
      {"no user-dirs.dirs", nullptr, "Documents/Tolvenar", nullptr},
      {"a localised folder under home",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
       "Dokumente/Tolvenar", nullptr},
      {"an absolute folder", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", nullptr, "/srv/docs/Tolvenar"},
      {"escaped quote and spaces", "  XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", "My \"Docs\"/Tolvenar", nullptr},
      {"turned off ($HOME alone)", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "Documents/Tolvenar", nullptr},
      {"commented out", "#XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "Documents/Tolvenar", nullptr},
      {"a relative value is not used", "XDG_DOCUMENTS_DIR=\"Dokumente\"\n", "Documents/Tolvenar", nullptr},
      {"no documents line", "XDG_MUSIC_DIR=\"$HOME/Musik\"\n", "Documents/Tolvenar", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FixtureHome home;
    if (c.userDirs != nullptr) {
      fs::create_directories(home.home() / ".config");
      testing::writeFile(home.home() / ".config" / "user-dirs.dirs", c.userDirs);
    }
    const fs::path expected = c.expectedBelowHome != nullptr ? home.home() / c.expectedBelowHome
                                                             : fs::path(c.expectedAbsolute);
    EXPECT_EQ(defaultOutputFolder(), expected);
  }
}

TEST(DefaultOutputFolder, cloudDriveStillComesBeforeTheDocumentsFolder) {
  testing::FixtureHome home;
  fs::create_directories(home.home() / ".config");
  testing::writeFile(home.home() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  fs::create_directories(home.home() / "Library/Mobile Documents/com~apple~CloudDocs");
  EXPECT_EQ(defaultOutputFolder(), home.home() / "Library/Mobile Documents/com~apple~CloudDocs/Tolvenar");
}

TEST(DefaultOutputFolder, isRecognisedUnderAnySpellingOfItsPath) {
  testing::FixtureHome home;
  struct Case {
    fs::path folder;
    bool isDefault;
  };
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
    EXPECT_EQ(isDefaultOutputFolder(c.folder), c.isDefault);
  }
  EXPECT_EQ(outputFolderKey("/"), "/");
  EXPECT_EQ(outputFolderKey("/srv/export/"), "/srv/export");
}

}  // namespace
}  // namespace vantori
