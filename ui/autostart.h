#pragma once

#include <filesystem>
#include <string>

namespace vantori {

// The XDG autostart entry that starts the program at login: "vantori-sync.desktop" in the
// "autostart" folder of the XDG config folder. No Qt; main thread.
namespace Autostart {

// $XDG_CONFIG_HOME/autostart/vantori-sync.desktop (else home + "/.config/autostart/...").
std::filesystem::path entryPath();

// True when the entry exists and is not marked hidden.
bool isEnabled();

// Writes the entry starting `program` (made if missing, replaced atomically) or removes it; false
// when the file could not be written or removed.
bool setEnabled(bool enabled, const std::string& program);

// The entry's text for `program`, its path quoted as desktop entries quote arguments. Pure.
std::string entryText(const std::string& program);

}  // namespace Autostart
}  // namespace vantori
