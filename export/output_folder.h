#pragma once

#include <filesystem>

namespace vantori {

// The default export folder: the cloud-drive folder's "Tolvenar" when anything exists at
// home + "/Library/Mobile Documents/com~apple~CloudDocs", else "Tolvenar" in the documents folder
// that user-dirs.dirs names (XDG_DOCUMENTS_DIR in the XDG config folder), else home + "/Documents".
// Creates nothing.
std::filesystem::path defaultOutputFolder();

}  // namespace vantori
