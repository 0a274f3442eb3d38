#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace vantori::files {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// Owns one file descriptor; close() reports what the kernel says, the destructor ignores it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close fails, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR) return lastError();
    return {};
  }

 private:
  int fd_;
};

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

std::error_code append(const std::filesystem::path& path, std::string_view bytes) {
  FileDescriptor file(openRetrying(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!file.valid()) return lastError();
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return lastError();
  if (auto error = writeAll(file.get(), bytes)) {
    // Cut the torn tail so readers never see half a record; the write's error is the one reported.
    while (::ftruncate(file.get(), info.st_size) != 0 && errno == EINTR) {
    }
    return error;
  }
  return file.close();
}

}  // namespace vantori::files
