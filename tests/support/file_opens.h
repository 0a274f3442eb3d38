#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace vantori::testing {

// Counts the opens of the files directly inside one folder, by name, through inotify (IN_OPEN):
// every open that succeeds, by any process, whatever it then reads; an open that fails (a link
// refused, a missing file) is not seen. The folder must exist.
class FileOpens {
 public:
  explicit FileOpens(const std::filesystem::path& folder) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
    if (inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0) {
      ::close(fd_);
      throw std::runtime_error("inotify_add_watch failed on " + folder.string());
    }
  }
  ~FileOpens() { ::close(fd_); }
  FileOpens(const FileOpens&) = delete;
  FileOpens& operator=(const FileOpens&) = delete;

  // The opens of `name` seen since this counter was made or last cleared.
  int of(const std::string& name) {
    drain();
    const auto found = counts_.find(name);
    return found == counts_.end() ? 0 : found->second;
  }

  // Forgets what was seen so far (the events that arrived until now included).
  void clear() {
    drain();
    counts_.clear();
  }

 private:
  void drain() {
    alignas(inotify_event) std::array<char, 8192> buffer{};
    for (;;) {
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if (event->len > 0 && (event->mask & IN_ISDIR) == 0) ++counts_[event->name];
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  int fd_ = -1;
  std::map<std::string, int> counts_;
};

}  // namespace vantori::testing
