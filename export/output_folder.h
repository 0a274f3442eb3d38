#pragma once

#include <filesystem>
#include <string>

namespace vantori {

// The default export folder: the cloud-drive folder's "Tolvenar" when anything exists at
// home + "/Library/Mobile Documents/com~apple~CloudDocs", else "Tolvenar" in the documents folder
// that user-dirs.dirs names (XDG_DOCUMENTS_DIR in the XDG config folder), else home + "/Documents".
// Creates nothing.
std::filesystem::path defaultOutputFolder();

// `folder` as one text for comparing folders: absolute, lexically normal, without a trailing
// slash, repaired to UTF-8. Pure but for the working folder a relative path is taken against.
std::string outputFolderKey(const std::filesystem::path& folder);

}  // namespace vantori
