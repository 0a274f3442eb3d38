#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/file_descriptor.h"

namespace vantori::files {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::error_code writeAll(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (written == 0) return {EIO, std::generic_category()};
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

std::error_code syncRetrying(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? std::error_code{} : lastError();
}

std::filesystem::path temporarySibling(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%u-%llx", static_cast<long>(::getpid()), counter.fetch_add(1),
                static_cast<unsigned long long>(ticks));
  return path.parent_path() / ("." + path.filename().string() + suffix);
}

// Copies everything from `in`'s position to its end onto `out`'s position: in the kernel (sharing
// blocks where the file system can), else through a buffer.
std::error_code copyRest(int in, int out) {
  bool inKernel = true;
  char buffer[65536];
  for (;;) {
    if (inKernel) {
      const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (copied > 0) continue;
      if (copied == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return lastError();
      inKernel = false;
    }
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (got == 0) return {};
    if (auto error = writeAll(out, std::string_view(buffer, static_cast<std::size_t>(got)))) return error;
  }
}

// One attempt of appendAtomic through an unnamed temporary (O_TMPFILE, which a crash cannot leave
// behind) or a named one. `unsupported` is set when the unnamed kind cannot be made here.
std::error_code appendThrough(const std::filesystem::path& path, int old, const struct stat& oldInfo,
                              std::string_view bytes, bool unnamed, bool& unsupported) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::filesystem::path named;
  int fd = -1;
  if (unnamed) {
    fd = openRetrying(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // Kernels or file systems without O_TMPFILE refuse it in one of these ways.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) unsupported = true;
    if (fd < 0) return lastError();
  } else {
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      named = temporarySibling(path);
      fd = openRetrying(named.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) return lastError();
    }
    if (fd < 0) return lastError();
  }
  FileDescriptor file(fd);
  auto fail = [&](std::error_code error) {
    if (file.valid()) file.close();
    if (!named.empty()) ::unlink(named.c_str());
    return error;
  };

  if (old >= 0) {
    if (::fchmod(file.get(), oldInfo.st_mode & 07777) != 0) return fail(lastError());
    if (auto error = copyRest(old, file.get())) return fail(error);
  }
  if (auto error = writeAll(file.get(), bytes)) return fail(error);
  if (auto error = syncRetrying(file.get())) return fail(error);
  if (unnamed) {
    // Named only once complete, so that at worst a crash right before the rename leaves it.
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    for (int attempt = 0; attempt < 100 && named.empty(); ++attempt) {
      const std::filesystem::path candidate = temporarySibling(path);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        named = candidate;
      } else if (errno != EEXIST) {
        // Without /proc an unnamed file cannot be given a name.
        if (errno == ENOENT) unsupported = true;
        return fail(lastError());
      }
    }
    if (named.empty()) return fail(lastError());
  }
  if (auto error = file.close()) return fail(error);
  if (::rename(named.c_str(), path.c_str()) != 0) return fail(lastError());

  // As in writeAtomic: the replacement has happened, making it durable is best effort.
  FileDescriptor directory(openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) syncRetrying(directory.get());
  return {};
}

}  // namespace

std::optional<std::string> readAll(const std::filesystem::path& path) {
  FileDescriptor file(openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  struct stat info{};
  if (::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
  std::string out;
  if (S_ISREG(info.st_mode) && info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

std::error_code writeAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = temporarySibling(path);
    // Created with the final mode from the start, so the data is never readable beyond it.
    fd = openRetrying(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return lastError();
  }
  if (fd < 0) return lastError();
  FileDescriptor file(fd);
  auto fail = [&](std::error_code error) {
    if (file.valid()) file.close();
    ::unlink(temporary.c_str());
    return error;
  };

  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return fail(lastError());
  // The umask may have removed bits; it can never have added any.
  if ((info.st_mode & 07777) != (mode & 07777) && ::fchmod(file.get(), mode & 07777) != 0) return fail(lastError());
  if (auto error = writeAll(file.get(), bytes)) return fail(error);
  if (auto error = syncRetrying(file.get())) return fail(error);
  if (auto error = file.close()) return fail(error);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(lastError());

  // The replacement has happened; making the rename itself durable is best effort, since a
  // failure here cannot bring the old file back and must not be reported as if it had.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  FileDescriptor directory(openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) syncRetrying(directory.get());
  return {};
}

std::error_code writeNew(const std::filesystem::path& path, std::string_view bytes) {
  FileDescriptor file(openRetrying(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666));
  if (!file.valid()) return lastError();
  std::error_code error = writeAll(file.get(), bytes);
  if (auto closeError = file.close(); !error) error = closeError;
  if (error) ::unlink(path.c_str());
  return error;
}

std::error_code appendAtomic(const std::filesystem::path& requested, std::string_view bytes) {
  // The rename would replace a symbolic link itself; the file it points to is the one to grow.
  std::filesystem::path path = requested;
  std::error_code resolveError;
  if (std::filesystem::is_symlink(requested, resolveError)) {
    std::filesystem::path resolved = std::filesystem::weakly_canonical(requested, resolveError);
    if (!resolveError) path = std::move(resolved);
  }
  // Read and write access, as a plain append would need: a read-only file stays as it is.
  FileDescriptor old(openRetrying(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  struct stat oldInfo{};
  if (old.valid()) {
    if (::fstat(old.get(), &oldInfo) != 0) return lastError();
    if (!S_ISREG(oldInfo.st_mode)) return {EINVAL, std::generic_category()};
  } else if (errno != ENOENT) {
    return lastError();
  }
  bool unsupported = false;
  std::error_code error = appendThrough(path, old.get(), oldInfo, bytes, /*unnamed=*/true, unsupported);
  if (unsupported) {
    if (old.valid() && ::lseek(old.get(), 0, SEEK_SET) != 0) return lastError();
    error = appendThrough(path, old.get(), oldInfo, bytes, /*unnamed=*/false, unsupported);
  }
  return error;
}

}  // namespace vantori::files
