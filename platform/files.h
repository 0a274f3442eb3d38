#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file_descriptor.h"

namespace vantori::files {

// The whole file as bytes; nothing when it cannot be read.
std::optional<std::string> readAll(const std::filesystem::path& path);

// The whole regular file at `path`, never read through a link nor blocking on a special file;
// `info` gets what was opened, and `opened` (when given) keeps it open. Nothing when it cannot be
// read, with the reason in `error` (ELOOP for a link, EINVAL for anything but a regular file,
// EFBIG past `maxBytes`); no reason when it is absent.
std::optional<std::string> readRegular(const std::filesystem::path& path, struct stat& info, std::error_code& error,
                                       std::size_t maxBytes, FileDescriptor* opened = nullptr);

// Whether a link standing at the path itself is followed (a place the user chose) or refused (a
// file of ours, or one inside a backup). Links in the folders above are always followed.
enum class Links { Refuse, Follow };

// Opens the regular file at `path` for reading without ever blocking on a special file (a FIFO,
// a device): nothing otherwise, with the reason in `error` (ENOENT when absent, ELOOP for a
// refused link, EINVAL for anything but a regular file). `info` gets what was opened.
FileDescriptor openRegularFile(const std::filesystem::path& path, Links links, struct stat& info,
                               std::error_code& error);

// All of the opened regular file `file` from its start; nothing with the reason in `error` when it
// cannot be read or holds more than `maxBytes` (EFBIG, also when it grows past that while read).
std::optional<std::string> readOpened(const FileDescriptor& file, std::error_code& error, std::size_t maxBytes);

// Replaces `path` atomically: a temporary file in the same folder created with `mode`, written,
// fsynced, renamed over `path`, then the folder fsynced. Returns the failure, if any; on failure
// the old file is untouched and the temporary file removed.
std::error_code writeAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Creates (or truncates) `path` and writes `bytes`; a failure part-way removes what was written.
std::error_code writeNew(const std::filesystem::path& path, std::string_view bytes);

// A fresh temporary name, ".vantori-" and 12 random letters and digits and ".tmp": short and of
// fixed length, so that it fits wherever the name it stands in for fits.
std::string temporaryName();

// Which file an entry is, as the file system tells it.
struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const Identity&) const = default;
};

Identity identityOf(const struct stat& info);

// A folder held open, so that every name inside it is resolved against this very folder.
class Folder {
 public:
  // Opens the folder at `path`; a link at `path` itself is followed (the user may have chosen one).
  static std::optional<Folder> open(const std::filesystem::path& path, std::error_code& error);

  // Opens the folder `name` inside `parent`, never through a link: nothing otherwise, with the
  // reason in `error` (ELOOP for a link, ENOTDIR for anything but a folder, ENOENT when absent).
  static std::optional<Folder> openInside(const Folder& parent, const std::string& name, std::error_code& error);

  // Opens a folder that must be this user's own: at `path` (created 0700 with its missing parents)
  // or at `name` inside `parent` (created 0700 when `create`), never through a link, narrowed to
  // owner-only when it is wider. Nothing otherwise, with the reason in `error`: EPERM when another
  // user owns it, ELOOP for a link, ENOTDIR for anything but a folder.
  static std::optional<Folder> openOwn(const std::filesystem::path& path, std::error_code& error);
  static std::optional<Folder> openOwnInside(const Folder& parent, const std::string& name, bool create,
                                             std::error_code& error);

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  Identity identity() const { return identity_; }

  // Makes the folder's entries (renames, new names) durable; best effort.
  void sync() const;

 private:
  Folder(FileDescriptor fd, std::filesystem::path path, Identity identity)
      : fd_(std::move(fd)), path_(std::move(path)), identity_(identity) {}

  FileDescriptor fd_;
  std::filesystem::path path_;
  Identity identity_;
};

// What stands at a name in a folder, looked at without following a link.
struct Entry {
  enum class Kind { Missing, Regular, Folder, Other } kind = Kind::Missing;
  Identity identity;
  std::int64_t size = 0;
  mode_t mode = 0;
};

// The entry at `name`; a failure other than its absence is returned.
std::error_code inspect(const Folder& folder, const std::string& name, Entry& out);

// Opens the regular file at `name` for reading, never through a link: nothing (with the reason
// in `error`: ELOOP for a link, EINVAL for anything but a regular file) otherwise. `info` gets
// what was opened.
FileDescriptor openRegular(const Folder& folder, const std::string& name, struct stat& info, std::error_code& error);

// The whole regular file at `name` in `folder`, as openRegular and readOpened read it.
std::optional<std::string> readRegular(const Folder& folder, const std::string& name, struct stat& info,
                                       std::error_code& error, std::size_t maxBytes);

// Copies all of the opened file `from` (from its start) to a new file `name` in `folder`, created
// with exactly `mode` and never through a link. Returns the failure; a failed copy is removed.
std::error_code copyOpened(const FileDescriptor& from, const Folder& folder, const std::string& name, mode_t mode);

// Like openRegular, but the descriptor only names the file (O_PATH): no read access is needed,
// and nothing can be read through it.
FileDescriptor locateRegular(const Folder& folder, const std::string& name, struct stat& info, std::error_code& error);

// Appends `bytes` in place to the regular file at `name`, which must still be `expected` (same
// identity and size), then flushes it to disk. Never through a link. On failure the file is cut
// back to its size before, so that no torn tail remains; the failure is returned.
std::error_code appendInPlace(const Folder& folder, const std::string& name, const Entry& expected,
                              std::string_view bytes);

// Cuts the regular file at `name` back to `size` when it is still the file `identity` names and
// is longer; anything else is left alone. Flushed to disk. Returns a failure to open or cut it.
std::error_code truncateBack(const Folder& folder, const std::string& name, Identity identity, std::int64_t size);

// Removes `name` from the folder; its absence is no failure.
std::error_code removeEntry(const Folder& folder, const std::string& name);

// Renames `from` to `to` within the folder, replacing what stands at `to` (never following it).
std::error_code renameEntry(const Folder& folder, const std::string& from, const std::string& to);

// A new file written under a temporary name in a folder, made whole and durable before it is
// given its real name. The temporary is removed unless it was kept or renamed.
class PendingFile {
 public:
  // Whether the umask may narrow the mode of a new file.
  enum class Mode { LessUmask, Exact };

  // Creates `temporary` (which must not exist) with `mode`, taken as `kind` says. The folder must
  // outlive it.
  static std::optional<PendingFile> create(const Folder& folder, std::string temporary, mode_t mode, Mode kind,
                                           std::error_code& error);
  ~PendingFile();
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Writes all of `bytes`, then fsyncs and closes the file.
  std::error_code writeAndClose(std::string_view bytes);
  // Leaves the written temporary in place (someone else gives it its name later).
  void keep() { owned_ = false; }
  // Renames the temporary to `name` and makes that durable.
  std::error_code commit(const std::string& name);

  const std::string& temporary() const { return temporary_; }

 private:
  PendingFile(const Folder& folder, std::string temporary, FileDescriptor fd)
      : folder_(&folder), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

  const Folder* folder_;
  std::string temporary_;
  FileDescriptor fd_;
  bool owned_ = true;
};

}  // namespace vantori::files
