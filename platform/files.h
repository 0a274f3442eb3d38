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

// Appends `bytes` to `path` (created when missing) so that no reader and no crash, not even a
// SIGKILL part-way, ever sees a partial append: the old contents and `bytes` go to a new file in
// the same folder, fsynced, which then replaces `path` by rename (a symbolic link is followed). The
// file keeps its permission bits; a new one gets 0666 less the umask. An existing file must be
// readable and writable. Returns the failure, if any; `path` is then untouched.
std::error_code appendAtomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vantori::files
