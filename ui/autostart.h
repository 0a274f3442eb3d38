#pragma once

#include <filesystem>
#include <string>

namespace vantori {

// The XDG autostart entry that starts the program at login: "app.vantori.VantoriSync.desktop" in
// the "autostart" folder of the XDG config folder. Earlier versions wrote "vantori-sync.desktop"
// there; that entry counts as ours until it is replaced or removed. No Qt; main thread.
namespace Autostart {

// Each operation works in the autostart folder of `config`, the XDG config folder (Places::config).

// config + "/autostart/app.vantori.VantoriSync.desktop".
std::filesystem::path entryPath(const std::filesystem::path& config);

// config + "/autostart/vantori-sync.desktop", the entry earlier versions wrote.
std::filesystem::path earlierEntryPath(const std::filesystem::path& config);

// True when our entry or the earlier one exists and is not marked hidden.
bool isEnabled(const std::filesystem::path& config);

// Writes the entry starting `program` (made if missing, replaced atomically) and removes the
// earlier one, or removes both; false when a file could not be written or removed.
bool setEnabled(const std::filesystem::path& config, bool enabled, const std::string& program);

// When the earlier entry exists: replaces it by ours starting `program` if the program starts at
// login, else removes it (setEnabled with isEnabled). True when there was nothing to do; false as
// setEnabled.
bool replaceEarlierEntry(const std::filesystem::path& config, const std::string& program);

// The entry's text for `program`, its path quoted as desktop entries quote arguments. Pure.
std::string entryText(const std::string& program);

}  // namespace Autostart
}  // namespace vantori
