#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sample/temp_dir.h"

namespace vantori::testing {

// A fresh temporary home for this process: sets HOME, XDG_DATA_HOME (home/.local/share),
// XDG_CONFIG_HOME (home/.config) and XDG_CACHE_HOME (home/.cache) and unsets VANTORI_SYNC_HOME; the previous values come back and the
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

 private:
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };

  TempDir dir_;
  std::filesystem::path home_;
  std::vector<Saved> saved_;
};

}  // namespace vantori::testing
