/*
 * Points the process environment at a temporary home while a fixture lives and restores it
 * afterwards. The fixture's own places come from fixed values, whereas the free functions read the
 * process environment and so follow a test's later setenv.
 */
#include "tests/support/fixture_home.h"

#include <cstdlib>

namespace vantori::testing {

FixtureHome::FixtureHome() : home_(dir_.path() / "home") {
  std::filesystem::create_directories(home_);
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "VANTORI_SYNC_HOME"}) {
    const char* value = std::getenv(name);
    // Copied before anything is overwritten, with nullopt keeping an unset variable apart from an
    // empty one.
    saved_.push_back({name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
  }
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
  unsetenv("VANTORI_SYNC_HOME");
}

FixtureHome::~FixtureHome() {
  for (const auto& saved : saved_) {
    if (saved.value) {
      setenv(saved.name.c_str(), saved.value->c_str(), 1);
    } else {
      unsetenv(saved.name.c_str());
    }
  }
}

// Creates the folder but not the database file.
std::filesystem::path FixtureHome::messagesDB() const {
  const auto folder = home_ / "Library" / "Messages";
  std::filesystem::create_directories(folder);
  return folder / "chat.db";
}

std::filesystem::path FixtureHome::contactsFolder() const { return home_ / ".local/share/contacts"; }

// Repeats the constructor's values, so the two must change together; VANTORI_SYNC_HOME is left out
// as it is unset there.
Environment FixtureHome::environment() const {
  return {{"HOME", home_.string()},
          {"XDG_DATA_HOME", (home_ / ".local/share").string()},
          {"XDG_CONFIG_HOME", (home_ / ".config").string()},
          {"XDG_CACHE_HOME", (home_ / ".cache").string()}};
}

Places FixtureHome::places() const { return Places::from(environment()); }

Places processPlaces() { return Places::from(processEnvironment()); }

std::filesystem::path supportFolder() { return processPlaces().supportFolder(); }

std::filesystem::path messagesPath() { return processPlaces().messagesSource; }

}  // namespace vantori::testing
