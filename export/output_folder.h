#pragma once

#include <filesystem>

namespace vantori {

// The default export folder: the cloud-drive folder's "Tolvenar" when anything exists at
// home + "/Library/Mobile Documents/com~apple~CloudDocs", else home + "/Documents/Tolvenar".
// Creates nothing.
std::filesystem::path defaultOutputFolder();

}  // namespace vantori
