#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sample/temp_dir.h"
#include "session/places.h"

namespace vantori::testing {

// A fresh temporary home for this process: sets HOME, XDG_DATA_HOME (home/.local/share),
// XDG_CONFIG_HOME (home/.config) and XDG_CACHE_HOME (home/.cache) and unsets VANTORI_SYNC_HOME, for
// the programs a test starts and the tests that change them; the previous values come back and the
// folder is removed at the end of scope. Not thread-safe (it changes the environment).
class FixtureHome {
 public:
  FixtureHome();
  ~FixtureHome();
  FixtureHome(const FixtureHome&) = delete;
  FixtureHome& operator=(const FixtureHome&) = delete;

  const std::filesystem::path& home() const { return home_; }

  // home/Library/Messages/chat.db; its parent folders are created, the file is not.
  std::filesystem::path messagesDB() const;

  // home/.local/share/contacts (not created).
  std::filesystem::path contactsFolder() const;

  // The environment this home stands for: HOME and the three XDG folders, as set above.
  Environment environment() const;

  // The places of that environment, found now (Places::from), whatever the process environment is.
  Places places() const;

 private:
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };

  TempDir dir_;
  std::filesystem::path home_;
  std::vector<Saved> saved_;
};

// The places of this process's environment (those of the FixtureHome in scope, with whatever a
// test changed since), found now, as the test's root.
Places processPlaces();

// The support folder of processPlaces(), made when missing.
std::filesystem::path supportFolder();

// The default Messages database of processPlaces(): home + "/Library/Messages/chat.db".
std::filesystem::path messagesPath();

}  // namespace vantori::testing
