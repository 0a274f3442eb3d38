/*
 * Checks how Places::from() works out folders from an environment map passed to it, so the tests
 * can use a temporary home, or paths like "/h" that need not exist, without changing the process.
 * The base folders come from their XDG variables or from defaults below the home, and the vCard,
 * cache, settings and support folders follow from those. The default output folder is looked for
 * in the cloud drive first, then in the documents folder that user-dirs.dirs names, then in
 * Documents. Working out these paths creates nothing; asking for supportFolder() does.
 */
#include "session/places.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "sample/temp_dir.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of its statement, so the bytes are in the file
// before the caller goes on.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Copies the value, since the pointer from getenv() may not survive a later change of the
// environment. An unset variable gives nullopt and stays distinct from an empty one.
std::optional<std::string> processVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(Places, areFoundForATemporaryHomeWithoutTouchingTheProcessEnvironment) {
  const testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  put(home / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  // Taken before Places::from(), so the comparison further down would show any variable it had set
  // or removed.
  const Environment before = processEnvironment();
  const std::optional<std::string> processHome = processVariable("HOME");

  const Places places = Places::from({{"HOME", home.string()}, {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}});
  EXPECT_EQ(places.home, home);
  EXPECT_EQ(places.config, home / ".config");
  EXPECT_EQ(places.data, home / ".local/share");
  EXPECT_EQ(places.cache, home / ".cache");
  EXPECT_EQ(places.runtime, dir.path() / "run");
  EXPECT_EQ(places.documents, home / "Dokumente");
  EXPECT_EQ(places.cloudDrive, home / "Library/Mobile Documents/com~apple~CloudDocs");
  EXPECT_EQ(places.messagesSource, home / "Library/Messages/chat.db");
  EXPECT_EQ(places.vcards, home / ".local/share/contacts");
  EXPECT_EQ(places.support.folder, home / ".local/share/VantoriSync");
  EXPECT_EQ(places.support.legacy, home / ".local/share/TolvenarSync");
  EXPECT_EQ(places.cacheFolder(), home / ".cache/VantoriSync");
  EXPECT_EQ(places.settingsFile(), home / ".config/VantoriSync/VantoriSync.json");
  EXPECT_EQ(places.defaultOutputFolder(), home / "Dokumente/Tolvenar");

  // Finding them made nothing and changed nothing of this process.
  EXPECT_EQ(processEnvironment(), before);
  EXPECT_EQ(processVariable("HOME"), processHome);
  // The temporary home must differ from the real one; otherwise the unchanged HOME above would
  // prove nothing.
  EXPECT_NE(processHome, home.string());
  EXPECT_FALSE(fs::exists(home / ".local"));
  EXPECT_FALSE(fs::exists(home / ".cache"));
  EXPECT_FALSE(fs::exists(home / "Dokumente"));

  // Only asking for the support folder makes it.
  EXPECT_EQ(places.supportFolder(), home / ".local/share/VantoriSync");
  EXPECT_TRUE(fs::is_directory(home / ".local/share/VantoriSync"));
}

TEST(Places, homeFallsBackToThePasswordDatabaseWhenUnsetOrEmpty) {
  // An empty HOME is treated like a missing one. The account's real folder differs from machine to
  // machine, so only its form is checked.
  for (const Environment& environment : {Environment{}, Environment{{"HOME", ""}}}) {
    const Places places = Places::from(environment);
    EXPECT_FALSE(places.home.empty());
    EXPECT_TRUE(places.home.is_absolute());
    EXPECT_EQ(places.config, places.home / ".config");
  }
}

TEST(Places, xdgFoldersFollowTheirVariablesAndIgnoreRelativeValues) {
  struct Case {
    const char* label;
    Environment environment;
    fs::path config, data, cache;
    std::optional<fs::path> runtime;
  };
  // A value counts only if it is an absolute path. "~/c" is relative too, since no shell expands
  // the tilde here, so the cache falls back to /h/.cache. The runtime folder has no default and is
  // absent instead.
  const Case cases[] = {
      {"none set", {{"HOME", "/h"}}, "/h/.config", "/h/.local/share", "/h/.cache", std::nullopt},
      {"all absolute",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/k"},
        {"XDG_RUNTIME_DIR", "/run/user/7"}},
       "/c", "/d", "/k", fs::path("/run/user/7")},
      {"relative values are ignored",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "relative"}, {"XDG_DATA_HOME", "d"}, {"XDG_CACHE_HOME", "~/c"},
        {"XDG_RUNTIME_DIR", "run"}},
       "/h/.config", "/h/.local/share", "/h/.cache", std::nullopt},
      {"empty values are ignored", {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}}, "/h/.config", "/h/.local/share", "/h/.cache",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Places places = Places::from(c.environment);
    EXPECT_EQ(places.config, c.config);
    EXPECT_EQ(places.data, c.data);
    EXPECT_EQ(places.cache, c.cache);
    EXPECT_EQ(places.runtime, c.runtime);
    // The derived folders have to move with their base: with XDG_DATA_HOME=/d the cards are looked
    // for in /d/contacts.
    EXPECT_EQ(places.vcards, c.data / "contacts");
    EXPECT_EQ(places.cacheFolder(), c.cache / "VantoriSync");
    EXPECT_EQ(places.settingsFile(), c.config / "VantoriSync/VantoriSync.json");
  }
}

TEST(Places, theSupportFolderIsVantoriSyncHomeAsGivenElseOursInTheDataHome) {
  struct Case {
    const char* label;
    Environment environment;
    Paths::SupportLocation support;
  };
  // Unlike the XDG variables, VANTORI_SYNC_HOME is taken as it stands: relative, with a tilde, or
  // even empty. Naming the folder also drops the legacy location, which exists only beside the
  // default one in the data home.
  const Case cases[] = {
      {"unset", {{"HOME", "/h"}}, {"/h/.local/share/VantoriSync", fs::path("/h/.local/share/TolvenarSync")}},
      {"data home moved", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}}, {"/d/VantoriSync", fs::path("/d/TolvenarSync")}},
      {"named", {{"HOME", "/h"}, {"VANTORI_SYNC_HOME", "/srv/sync"}}, {"/srv/sync", std::nullopt}},
      {"named relatively, kept as given", {{"HOME", "/h"}, {"VANTORI_SYNC_HOME", "~/s/../t/"}}, {"~/s/../t/", std::nullopt}},
      {"empty still counts", {{"HOME", "/h"}, {"VANTORI_SYNC_HOME", ""}}, {"", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Places::from(c.environment).support, c.support);
  }
}

TEST(Places, defaultOutputFolderIsTolvenarInTheCloudDriveWhenAnythingIsThereElseInDocuments) {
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
    // A new home for each case, so a cloud drive made by one can't decide the next.
    const testing::TempDir dir;
    const fs::path home = dir.path();
    const fs::path cloud = home / "Library/Mobile Documents/com~apple~CloudDocs";
    if (c.cloud == 1) fs::create_directories(cloud);
    // A regular file in the cloud drive's place still selects it, though no folder could be made
    // below it. The choice tests existence, not type.
    if (c.cloud == 2) put(cloud, "x");
    EXPECT_EQ(Places::from({{"HOME", home.string()}}).defaultOutputFolder(), home / c.expectedBelowHome);
    EXPECT_FALSE(fs::exists(home / c.expectedBelowHome));  // nothing is created
  }
}

TEST(Places, defaultOutputFolderIsTolvenarInTheDocumentsFolderThatUserDirsNames) {
  struct Case {
    const char* label;
    const char* userDirs;           // nullptr: no file
    const char* expectedBelowHome;  // nullptr: expectedAbsolute
    const char* expectedAbsolute;
  };
  // A value is used if it starts with $HOME/ and names something below it, or if it is absolute.
  // The file's My \"Docs\" is read as My "Docs", and leading spaces are allowed. "$HOME/" alone, a
  // comment, a relative value or a missing line falls back to Documents.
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
    const testing::TempDir dir;
    const fs::path home = dir.path();
    if (c.userDirs != nullptr) put(home / ".config" / "user-dirs.dirs", c.userDirs);
    // An absolute value is compared as it stands, without the home in front.
    const fs::path expected = c.expectedBelowHome != nullptr ? home / c.expectedBelowHome : fs::path(c.expectedAbsolute);
    EXPECT_EQ(Places::from({{"HOME", home.string()}}).defaultOutputFolder(), expected);
  }
}

TEST(Places, userDirsIsReadInTheConfigFolderTheEnvironmentNames) {
  const testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  put(dir.path() / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  // A decoy in the default place: reading it although XDG_CONFIG_HOME points elsewhere would give
  // home/Wrong.
  put(home / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Wrong\"\n");
  const Places places = Places::from({{"HOME", home.string()}, {"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
  // $HOME inside the file still means the home from the environment, not the folder in which the
  // file was found.
  EXPECT_EQ(places.documents, home / "Dokumente");
}

TEST(Places, cloudDriveStillComesBeforeTheDocumentsFolder) {
  const testing::TempDir dir;
  const fs::path home = dir.path();
  put(home / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  // The cloud drive is empty and still wins over a documents folder that is named explicitly.
  fs::create_directories(home / "Library/Mobile Documents/com~apple~CloudDocs");
  EXPECT_EQ(Places::from({{"HOME", home.string()}}).defaultOutputFolder(),
            home / "Library/Mobile Documents/com~apple~CloudDocs/Tolvenar");
}

TEST(Places, processEnvironmentIsTheEnvironmentOfTheMoment) {
  ::setenv("VANTORI_PLACES_TEST", "one=two", 1);
  // The value itself contains an equals sign, so an entry must be split at the first one only: the
  // name before it, "one=two" after it.
  EXPECT_EQ(processEnvironment().at("VANTORI_PLACES_TEST"), "one=two");
  ::unsetenv("VANTORI_PLACES_TEST");
  // The variable is gone on the next call, so each call reads the environment again and keeps no
  // earlier copy.
  EXPECT_FALSE(processEnvironment().contains("VANTORI_PLACES_TEST"));
}

}  // namespace
}  // namespace vantori
