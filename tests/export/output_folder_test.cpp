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

}  // namespace
}  // namespace vantori
