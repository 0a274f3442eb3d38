#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace vantori {

// The default export folder: the cloud-drive folder's "Tolvenar" when anything exists at
// home + "/Library/Mobile Documents/com~apple~CloudDocs", else "Tolvenar" in the documents folder
// that user-dirs.dirs names (XDG_DOCUMENTS_DIR in the XDG config folder), else home + "/Documents".
// Creates nothing.
std::filesystem::path defaultOutputFolder();

// `folder` as one text for comparing folders: absolute, lexically normal, without a trailing
// slash, repaired to UTF-8. Pure but for the working folder a relative path is taken against.
std::string outputFolderKey(const std::filesystem::path& folder);

// True when `folder` is the default export folder (defaultOutputFolder, compared as keys).
bool isDefaultOutputFolder(const std::filesystem::path& folder);

// Creates `folder` with its missing parents. With `ownFolder` (the default export folder) the
// folder itself is created 0700, and narrowed to its owner's bits when found wider and owned by
// this user; a link there is the user's arrangement and is left as it is. The failure, if any.
std::error_code createOutputFolder(const std::filesystem::path& folder, bool ownFolder);

}  // namespace vantori
