#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vantori::files {

// The whole file as bytes; nothing when it cannot be read.
std::optional<std::string> readAll(const std::filesystem::path& path);

// Replaces `path` atomically: a temporary file in the same folder created with `mode`, written,
// fsynced, renamed over `path`, then the folder fsynced. Returns the failure, if any; on failure
// the old file is untouched and the temporary file removed.
std::error_code writeAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Creates (or truncates) `path` and writes `bytes`; a failure part-way removes what was written.
std::error_code writeNew(const std::filesystem::path& path, std::string_view bytes);

// Appends `bytes` to the existing file `path` in one write sequence; when a write fails part-way
// the file is truncated back to its size before the call, so no torn tail is left.
std::error_code append(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vantori::files
