#pragma once

#include <filesystem>

namespace vantori::places {

// The user's home folder: $HOME, else the password database's entry for this user.
std::filesystem::path home();

// $XDG_DATA_HOME when set and absolute, else home + "/.local/share".
std::filesystem::path dataHome();

// $XDG_CONFIG_HOME when set and absolute, else home + "/.config".
std::filesystem::path configHome();

// $XDG_CACHE_HOME when set and absolute, else home + "/.cache".
std::filesystem::path cacheHome();

}  // namespace vantori::places
