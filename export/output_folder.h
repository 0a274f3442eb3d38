#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace vantori {

// `folder` as one text for comparing folders: absolute, lexically normal, without a trailing
// slash, repaired to UTF-8. Pure but for the working folder a relative path is taken against.
std::string outputFolderKey(const std::filesystem::path& folder);

// True when `folder` names `defaultFolder`, the program's default export folder, under any
// spelling (compared as keys). Pure but for the working folder.
bool isDefaultOutputFolder(const std::filesystem::path& folder, const std::filesystem::path& defaultFolder);

// Creates `folder` with its missing parents. With `ownFolder` (the default export folder) the
// folder itself is created 0700, and narrowed to its owner's bits when found wider and owned by
// this user; a link there is the user's arrangement and is left as it is. The failure, if any.
std::error_code createOutputFolder(const std::filesystem::path& folder, bool ownFolder);

}  // namespace vantori
