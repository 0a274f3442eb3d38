/*
 * Reads, copies, appends to and replaces files through open descriptors; failures of system calls
 * come back as error codes or empty results. Names inside a Folder are resolved against its held
 * descriptor, and the type and size checks use fstat on the opened file, so a check and the read
 * or write after it concern the same file even if the name is taken over meanwhile. writeAtomic
 * shows how the parts combine: open the parent Folder, create a PendingFile under a temporaryName,
 * writeAndClose, then commit, in that order. Until commit or keep, a PendingFile deletes its
 * temporary when destroyed.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/syscall.h"

namespace vantori::files {
namespace {

using sys::lastError;
using sys::retryOnInterrupt;

// The kernel looks at `mode` only when `flags` hold O_CREAT, so callers that merely open leave it
// 0.
int openRetrying(const char* path, int flags, mode_t mode = 0) {
  return retryOnInterrupt([&] { return ::open(path, flags, mode); });
}

// Writes all of `bytes`, at `offset` when given (pwrite), else at the file's position.
std::error_code writeAll(int fd, std::string_view bytes, std::optional<off_t> offset = std::nullopt) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  // One call may take fewer bytes than asked. With 10 bytes at offset 100 and a first write of 4,
  // `data` moves on by 4, `left` becomes 6 and the next pwrite goes to 104. Empty `bytes` succeed
  // without any call.
  while (left > 0) {
    const ssize_t written =
        retryOnInterrupt([&] { return offset ? ::pwrite(fd, data, left, *offset) : ::write(fd, data, left); });
    if (written < 0) return lastError();
    // A write of nothing would leave `left` unchanged and the loop spinning, so it counts as an
    // I/O error.
    if (written == 0) return {EIO, std::generic_category()};
    data += written;
    left -= static_cast<std::size_t>(written);
    if (offset) *offset += written;
  }
  return {};
}

std::error_code syncRetrying(int fd) {
  return retryOnInterrupt([&] { return ::fsync(fd); }) == 0 ? std::error_code{} : lastError();
}

}  // namespace

namespace {

// Everything from `fd`'s position to its end appended to `out` (sized ahead by `hint`); the read
// failure, if any.
std::error_code readRest(int fd, std::string& out, off_t hint) {
  // The hint only saves reallocations: the loop reads until read() returns 0, so a file that is
  // longer or shorter than its hint still comes out whole.
  if (hint > 0) out.reserve(static_cast<std::size_t>(hint));
  char chunk[65536];
  for (;;) {
    const ssize_t got = retryOnInterrupt([&] { return ::read(fd, chunk, sizeof chunk); });
    if (got < 0) return lastError();
    if (got == 0) return {};
    out.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace

// Accepts whatever opens except a folder, and tells no reason on failure; the other readers here
// take regular files only and give an error.
std::optional<std::string> readAll(const std::filesystem::path& path) {
  FileDescriptor file(openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  struct stat info{};
  if (::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
  std::string out;
  // st_size is a length only for a regular file, so others start without a reservation. A failure
  // part-way drops what was read rather than returning a truncated file.
  if (readRest(file.get(), out, S_ISREG(info.st_mode) ? info.st_size : 0)) return std::nullopt;
  return out;
}

FileDescriptor openRegularFile(const std::filesystem::path& path, Links links, struct stat& info,
                               std::error_code& error) {
  const int noFollow = links == Links::Refuse ? O_NOFOLLOW : 0;
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer, for good.
  FileDescriptor file(openRetrying(path.c_str(), O_RDONLY | noFollow | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    error = lastError();
    return FileDescriptor();
  }
  // Filled from the descriptor, not the path, so `info` describes the very file that is returned,
  // whatever the path names by then.
  if (::fstat(file.get(), &info) != 0) {
    error = lastError();
    return FileDescriptor();
  }
  if (!S_ISREG(info.st_mode)) {
    error = {EINVAL, std::generic_category()};
    return FileDescriptor();
  }
  error.clear();
  return file;
}

// Reads with pread from offset 0, so the descriptor's own position neither matters nor moves, and
// the same file can be read again.
std::optional<std::string> readOpened(const FileDescriptor& file, std::error_code& error, std::size_t maxBytes) {
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) {
    error = lastError();
    return std::nullopt;
  }
  // Tested before the reservation, so a huge file is turned away without asking for its size in
  // memory.
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) {
    error = {EFBIG, std::generic_category()};
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[65536];
  for (off_t offset = 0;;) {
    const ssize_t got = retryOnInterrupt([&] { return ::pread(file.get(), chunk, sizeof chunk, offset); });
    if (got < 0) {
      error = lastError();
      return std::nullopt;
    }
    if (got == 0) break;
    // The file may have grown since fstat. `bytes` never exceeds maxBytes, so the subtraction
    // cannot wrap, whereas a sum could for a very large limit. With maxBytes 100000 and 65536
    // bytes held, 34464 more still fit and a chunk of 34465 ends in EFBIG.
    if (static_cast<std::size_t>(got) > maxBytes - bytes.size()) {
      error = {EFBIG, std::generic_category()};
      return std::nullopt;
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
    offset += got;
  }
  error.clear();
  return bytes;
}

std::optional<std::string> readRegular(const std::filesystem::path& path, struct stat& info, std::error_code& error,
                                       std::size_t maxBytes, FileDescriptor* opened) {
  FileDescriptor file = openRegularFile(path, Links::Refuse, info, error);
  if (!file) {
    // An empty result with a clear `error` is how the caller tells an absent file from an
    // unreadable one.
    if (error == std::errc::no_such_file_or_directory) error.clear();
    return std::nullopt;
  }
  std::optional<std::string> bytes = readOpened(file, error, maxBytes);
  // Handed over only after a complete read; otherwise `*opened` keeps its old value and the file
  // closes on return.
  if (bytes && opened != nullptr) *opened = std::move(file);
  return bytes;
}

std::error_code writeAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // A bare name such as "notes.txt" has an empty parent and means the current folder. The
  // temporary must share the target's folder because a rename cannot cross file systems.
  const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
  std::error_code error;
  const std::optional<Folder> folder = Folder::open(parent, error);
  if (!folder) return error;
  // Declared after `folder` so that it is destroyed first: PendingFile keeps a pointer to the
  // folder and may unlink through it in its destructor.
  std::optional<PendingFile> file;
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    file = PendingFile::create(*folder, temporaryName(), mode, PendingFile::Mode::Exact, error);
    // Only a name clash is worth another random name; any other failure would repeat. After 100
    // clashes the last file_exists error is returned.
    if (!file && error != std::errc::file_exists) return error;
  }
  if (!file) return error;
  // Returning here destroys `file`, which removes the temporary; the target has not been touched
  // yet.
  if (auto written = file->writeAndClose(bytes)) return written;
  return file->commit(path.filename().string());
}

// Writes in place under the final name, without a temporary or fsync, so a reader may see the file
// half written. O_TRUNC empties an existing file at once, and the umask narrows 0666.
std::error_code writeNew(const std::filesystem::path& path, std::string_view bytes) {
  FileDescriptor file(openRetrying(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666));
  if (!file.valid()) return lastError();
  std::error_code error = writeAll(file.get(), bytes);
  // Some file systems report a failed write only at close, so its result counts too, but an
  // earlier write error takes precedence.
  if (auto closeError = file.close(); !error) error = closeError;
  if (error) ::unlink(path.c_str());
  return error;
}

std::string temporaryName() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[12];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop goes on behind those already
  // received.
  while (got < sizeof random) {
    const ssize_t n = retryOnInterrupt([&] { return ::getrandom(random + got, sizeof random - got, 0); });
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0) {
      // Uniqueness, not secrecy, is what counts here; O_EXCL catches the rare clash.
      for (std::size_t i = got; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(::rand());
      // Ends the loop: the fallback has filled everything behind the bytes getrandom did deliver.
      got = sizeof random;
    }
  }
  std::string name = ".vantori-";
  // The -1 leaves out the terminating NUL, so 36 characters remain: byte 40 gives 40 % 36 = 4, the
  // letter e. The finished name has 9 + 12 + 4 = 25 characters.
  for (const unsigned char byte : random) name.push_back(kAlphabet[byte % (sizeof kAlphabet - 1)]);
  name += ".tmp";
  return name;
}

Identity identityOf(const struct stat& info) {
  // An inode number is unique only within its device, so both are needed to tell two files apart.
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<Folder> Folder::open(const std::filesystem::path& path, std::error_code& error) {
  // O_DIRECTORY makes the open fail for anything but a folder. An empty path opens the current
  // folder but is stored empty, so that joining a name to it still gives a correct relative path.
  FileDescriptor fd(openRetrying(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    error = lastError();
    return std::nullopt;
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) {
    error = lastError();
    return std::nullopt;
  }
  error.clear();
  return Folder(std::move(fd), path, identityOf(info));
}

namespace {

// Opens the folder `name` at `dirfd` (AT_FDCWD for a path) without following a link at it.
FileDescriptor openFolderAt(int dirfd, const char* name, std::error_code& error) {
  FileDescriptor fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) {
    error.clear();
    return fd;
  }
  // Saved at once, because the fstatat below may overwrite errno.
  int failure = errno;
  if (failure == ENOTDIR || failure == ELOOP) {
    // Linux gives either for a link; tell the link from anything else.
    struct stat info{};
    const bool link = ::fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
    failure = link ? ELOOP : ENOTDIR;
  }
  error = {failure, std::generic_category()};
  return FileDescriptor();
}

// Checks that the opened folder `fd` is this user's and leaves it owner-only: narrowed when it is
// wider, and exactly 0700 when it was just made (the umask may have taken more).
std::error_code keepOwn(int fd, bool created, struct stat& info) {
  // Type and owner are checked before any change, and through the descriptor, so fchmod reaches
  // exactly the folder that was checked. `info` keeps the mode from before the change.
  if (::fstat(fd, &info) != 0) return lastError();
  if (!S_ISDIR(info.st_mode)) return {ENOTDIR, std::generic_category()};
  if (info.st_uid != ::geteuid()) return {EPERM, std::generic_category()};
  const mode_t mode = info.st_mode & 07777;
  // With a umask of 0277, mkdir's 0700 comes out as 0500 and is set back to 0700 here.
  if (created && mode != 0700 && ::fchmod(fd, 0700) != 0) return lastError();
  // Only takes rights away: 0755 becomes 0700 and 0550 becomes 0500, while a folder without group
  // or other bits is left as it is.
  if (!created && (mode & 077) != 0 && ::fchmod(fd, mode & 0700) != 0) return lastError();
  return {};
}

// Makes the missing folders above `path` with mode 0700; the failure, if any.
std::error_code makeParents(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  // Ends the recursion: a single relative name has an empty parent, and the root is its own
  // parent.
  if (parent.empty() || parent == path) return {};
  struct stat info{};
  if (::stat(parent.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? std::error_code{} : std::error_code{ENOTDIR, std::generic_category()};
  }
  // Works from the top down. For /a/b/c with only /a present, /a/b is missing, the inner call
  // finds /a and returns, then /a/b is made; c itself is left to the caller.
  if (auto error = makeParents(parent)) return error;
  // EEXIST means that another process made the folder since the stat, which serves as well.
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return lastError();
  return {};
}

}  // namespace

// Checks neither owner nor mode, unlike openOwnInside, so it suits folders that need not belong to
// this user.
std::optional<Folder> Folder::openInside(const Folder& parent, const std::string& name, std::error_code& error) {
  FileDescriptor fd = openFolderAt(parent.fd(), name.c_str(), error);
  if (!fd) return std::nullopt;
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) {
    error = lastError();
    return std::nullopt;
  }
  return Folder(std::move(fd), parent.path() / name, identityOf(info));
}

std::optional<Folder> Folder::openOwn(const std::filesystem::path& given, std::error_code& error) {
  // "a/b/" would follow a link at b; the name itself is what must not be one.
  const std::filesystem::path path = given.has_filename() ? given : given.parent_path();
  if ((error = makeParents(path))) return std::nullopt;
  const bool created = ::mkdir(path.c_str(), 0700) == 0;
  // An existing entry is no failure yet: openFolderAt turns away a link or a file, and keepOwn a
  // folder of another user.
  if (!created && errno != EEXIST) {
    error = lastError();
    return std::nullopt;
  }
  FileDescriptor fd = openFolderAt(AT_FDCWD, path.c_str(), error);
  if (!fd) return std::nullopt;
  struct stat info{};
  if ((error = keepOwn(fd.get(), created, info))) return std::nullopt;
  return Folder(std::move(fd), path, identityOf(info));
}

std::optional<Folder> Folder::openOwnInside(const Folder& parent, const std::string& name, bool create,
                                            std::error_code& error) {
  // Without `create` no folder is made and `created` stays false, so an absent one surfaces as
  // ENOENT from openFolderAt, and an existing one is only narrowed.
  const bool created = create && ::mkdirat(parent.fd(), name.c_str(), 0700) == 0;
  if (create && !created && errno != EEXIST) {
    error = lastError();
    return std::nullopt;
  }
  FileDescriptor fd = openFolderAt(parent.fd(), name.c_str(), error);
  if (!fd) return std::nullopt;
  struct stat info{};
  if ((error = keepOwn(fd.get(), created, info))) return std::nullopt;
  return Folder(std::move(fd), parent.path() / name, identityOf(info));
}

void Folder::sync() const { (void)syncRetrying(fd_.get()); }

std::error_code inspect(const Folder& folder, const std::string& name, Entry& out) {
  // Reset first, so an absent name leaves Kind::Missing. A failed lookup leaves it too, so the
  // returned error must be checked before `out` is believed.
  out = Entry{};
  struct stat info{};
  if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return lastError();
  }
  // Links are not followed, so a link counts as Other even when it points to a regular file.
  out.kind = S_ISREG(info.st_mode)   ? Entry::Kind::Regular
             : S_ISDIR(info.st_mode) ? Entry::Kind::Folder
                                     : Entry::Kind::Other;
  out.identity = identityOf(info);
  out.size = static_cast<std::int64_t>(info.st_size);
  out.mode = info.st_mode & 07777;
  return {};
}

namespace {

// Opens `name` in `folder` without following a link, non-blocking (a FIFO must not hang us), and
// checks that a regular file was opened.
FileDescriptor openRegularAt(const Folder& folder, const std::string& name, int flags, struct stat& info,
                             std::error_code& error) {
  FileDescriptor file(retryOnInterrupt(
      [&] { return ::openat(folder.fd(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!file.valid()) {
    error = lastError();
    return FileDescriptor();
  }
  if (::fstat(file.get(), &info) != 0) {
    error = lastError();
    return FileDescriptor();
  }
  if (!S_ISREG(info.st_mode)) {
    error = {EINVAL, std::generic_category()};
    return FileDescriptor();
  }
  error.clear();
  return file;
}

std::error_code truncateRetrying(int fd, std::int64_t size) {
  return retryOnInterrupt([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) == 0 ? std::error_code{}
                                                                                         : lastError();
}

}  // namespace

FileDescriptor openRegular(const Folder& folder, const std::string& name, struct stat& info, std::error_code& error) {
  return openRegularAt(folder, name, O_RDONLY, info, error);
}

std::optional<std::string> readRegular(const Folder& folder, const std::string& name, struct stat& info,
                                       std::error_code& error, std::size_t maxBytes) {
  const FileDescriptor file = openRegularAt(folder, name, O_RDONLY, info, error);
  if (!file) return std::nullopt;
  return readOpened(file, error, maxBytes);
}

std::error_code copyOpened(const FileDescriptor& from, const Folder& folder, const std::string& name, mode_t mode) {
  // O_EXCL makes an existing name fail with EEXIST, and that return comes before the cleanup, so a
  // file that was already there is never removed.
  FileDescriptor target(
      ::openat(folder.fd(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (!target) return lastError();
  // Gathers the failure exits so that the single unlink below covers them all, a failed close
  // included. Reading by offset leaves the position of `from` alone.
  const auto copy = [&]() -> std::error_code {
    // Exactly `mode`: the umask may have removed bits, never added any.
    if (::fchmod(target.get(), mode & 07777) != 0) return lastError();
    std::vector<char> buffer(1 << 20);
    for (off_t offset = 0;;) {
      const ssize_t got = retryOnInterrupt([&] { return ::pread(from.get(), buffer.data(), buffer.size(), offset); });
      if (got < 0) return lastError();
      if (got == 0) return target.close();
      if (auto error = writeAll(target.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
        return error;
      }
      offset += got;
    }
  };
  const std::error_code error = copy();
  if (error) ::unlinkat(folder.fd(), name.c_str(), 0);
  return error;
}

// With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so a link is turned away by the
// regular-file check, with EINVAL rather than ELOOP.
FileDescriptor locateRegular(const Folder& folder, const std::string& name, struct stat& info, std::error_code& error) {
  return openRegularAt(folder, name, O_PATH, info, error);
}

std::error_code appendInPlace(const Folder& folder, const std::string& name, const Entry& expected,
                              std::string_view bytes) {
  struct stat info{};
  std::error_code error;
  // Write access, as a plain append needs: a read-only file stays as it is.
  FileDescriptor file = openRegularAt(folder, name, O_WRONLY, info, error);
  if (!file) return error;
  if (identityOf(info) != expected.identity || static_cast<std::int64_t>(info.st_size) != expected.size) {
    // Changed since it was looked at; appending now could land anywhere.
    return {EAGAIN, std::generic_category()};
  }
  // Written at the checked size rather than with O_APPEND, under which Linux pwrite ignores the
  // offset. With a size of 500, 20 bytes go to 500 through 519; if only 8 get there, the cut below
  // brings the file back to 500.
  error = writeAll(file.get(), bytes, static_cast<off_t>(expected.size));
  // An append that cannot be flushed counts as failed and is cut off as well.
  if (!error) error = syncRetrying(file.get());
  if (error) {
    // A torn tail would stay a bad line for good; cut it off again.
    (void)truncateRetrying(file.get(), expected.size);
    (void)syncRetrying(file.get());
    return error;
  }
  return file.close();
}

std::error_code truncateBack(const Folder& folder, const std::string& name, Identity identity, std::int64_t size) {
  struct stat info{};
  std::error_code error;
  FileDescriptor file = openRegularAt(folder, name, O_WRONLY, info, error);
  if (!file) {
    if (error == std::errc::no_such_file_or_directory || error == std::errc::too_many_symbolic_link_levels ||
        error == std::errc::invalid_argument) {
      return {};  // not our file any more: nothing of ours to cut
    }
    return error;
  }
  // The size test also keeps ftruncate from lengthening the file: cutting a 480-byte file to 500
  // would add 20 zero bytes.
  if (identityOf(info) != identity || static_cast<std::int64_t>(info.st_size) <= size) return {};
  if (auto cut = truncateRetrying(file.get(), size)) return cut;
  if (auto flushed = syncRetrying(file.get())) return flushed;
  return file.close();
}

std::error_code removeEntry(const Folder& folder, const std::string& name) {
  // Without AT_REMOVEDIR this does not remove a folder; a link is removed itself, not its target.
  if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return lastError();
  return {};
}

std::error_code renameEntry(const Folder& folder, const std::string& from, const std::string& to) {
  if (::renameat(folder.fd(), from.c_str(), folder.fd(), to.c_str()) != 0) return lastError();
  return {};
}

std::optional<PendingFile> PendingFile::create(const Folder& folder, std::string temporary, mode_t mode, Mode kind,
                                               std::error_code& error) {
  // O_EXCL reports a taken name as file_exists, the one error on which writeAtomic tries another.
  FileDescriptor fd(::openat(folder.fd(), temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                             mode & 07777));
  if (!fd.valid()) {
    error = lastError();
    return std::nullopt;
  }
  // From here on the object owns the temporary, so the failure return below also deletes it.
  PendingFile file(folder, std::move(temporary), std::move(fd));
  if (kind == Mode::Exact) {
    // Created with the final mode from the start, so the data is never readable beyond it; the
    // umask may have removed bits, never added any.
    struct stat info{};
    // With mode 0664 and a umask of 022 the file starts as 0644 and is widened here; fchmod is
    // skipped when the bits already match.
    if (::fstat(file.fd_.get(), &info) != 0 ||
        ((info.st_mode & 07777) != (mode & 07777) && ::fchmod(file.fd_.get(), mode & 07777) != 0)) {
      error = lastError();
      return std::nullopt;
    }
  }
  error.clear();
  return file;
}

// Ownership of the temporary passes along: `other` is left with owned_ false, so its destructor
// does not delete the file now held here.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : folder_(other.folder_), temporary_(std::move(other.temporary_)), fd_(std::move(other.fd_)),
      owned_(std::exchange(other.owned_, false)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    // The temporary held so far goes first, while its folder and name are still known.
    if (owned_) ::unlinkat(folder_->fd(), temporary_.c_str(), 0);
    folder_ = other.folder_;
    temporary_ = std::move(other.temporary_);
    fd_ = std::move(other.fd_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

// Cleans up after early returns and failed writes. The descriptor may still be open, which does
// not hinder the unlink; fd_ closes it afterwards.
PendingFile::~PendingFile() {
  if (owned_) ::unlinkat(folder_->fd(), temporary_.c_str(), 0);
}

std::error_code PendingFile::writeAndClose(std::string_view bytes) {
  if (auto error = writeAll(fd_.get(), bytes)) return error;
  // The data must reach the disk before commit renames the file; otherwise a crash could leave the
  // real name on an empty or partial file.
  if (auto error = syncRetrying(fd_.get())) return error;
  // Leaves fd_ empty, so this can succeed only once per file.
  return fd_.close();
}

std::error_code PendingFile::commit(const std::string& name) {
  // On failure owned_ stays true and the destructor removes the temporary. Call this after
  // writeAndClose has succeeded; that is not checked here.
  if (auto error = renameEntry(*folder_, temporary_, name)) return error;
  // The temporary name is no longer ours after the rename, so the destructor must not unlink
  // whatever may take it next.
  owned_ = false;
  // The replacement has happened; making the rename itself durable is best effort, since a
  // failure here cannot bring the old file back and must not be reported as if it had.
  folder_->sync();
  return {};
}

}  // namespace vantori::files
