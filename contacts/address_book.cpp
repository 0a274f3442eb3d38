#include "contacts/address_book.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/files.h"

namespace vantori {
namespace {

class DirectoryHandle {
 public:
  explicit DirectoryHandle(const std::filesystem::path& path) : dir_(::opendir(path.c_str())) {}
  ~DirectoryHandle() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// Far beyond any address book's export with photos, and well within memory.
constexpr std::size_t kMaxVCardBytes = 64 << 20;

// The whole regular file, or none when it cannot be opened or read, is anything else (a FIFO or a
// device never blocks the walk) or holds more than kMaxVCardBytes. Links are the user's own here.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  struct stat info {};
  std::error_code error;
  const FileDescriptor file = files::openRegularFile(path, files::Links::Follow, info, error);
  if (!file) return std::nullopt;
  return files::readOpened(file, error, kMaxVCardBytes);
}

// The entry names of a folder in byte order, or none when it cannot be read.
std::optional<std::vector<std::string>> entryNames(const std::filesystem::path& folder) {
  const DirectoryHandle dir(folder);
  if (dir.get() == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool hasVCardExtension(std::string_view name) {
  if (name.size() <= 4) return false;
  std::string extension(name.substr(name.size() - 4));
  for (char& c : extension) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return extension == ".vcf";
}

class Walker {
 public:
  explicit Walker(const std::function<void(const vcard::Card&)>& handler) : handler_(handler) {}

  // Reads every card below `folder`; an entry that cannot be read is skipped so that the rest
  // still counts. False when anything was skipped.
  bool walk(const std::filesystem::path& folder, const struct stat& folderInfo) {
    // Symbolic links are followed; a folder reached twice (a link loop) is read once.
    if (!visited_.insert({folderInfo.st_dev, folderInfo.st_ino}).second) return complete_;
    const std::optional<std::vector<std::string>> names = entryNames(folder);
    if (!names) return complete_ = false;
    for (const std::string& name : *names) {
      const std::filesystem::path path = folder / name;
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) complete_ = false;  // a dangling link names no file
        continue;
      }
      if (S_ISDIR(info.st_mode)) {
        walk(path, info);
      } else if (S_ISREG(info.st_mode) && hasVCardExtension(name)) {
        const std::optional<std::string> bytes = readFile(path);
        if (!bytes) {
          complete_ = false;
          continue;
        }
        for (const vcard::Card& card : vcard::parse(*bytes)) handler_(card);
      }
    }
    return complete_;
  }

 private:
  const std::function<void(const vcard::Card&)>& handler_;
  std::set<std::pair<dev_t, ino_t>> visited_;
  bool complete_ = true;
};

}  // namespace

ContactStore::ContactStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

bool ContactStore::requestAccess() const {
  struct stat info {};
  if (::stat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  const DirectoryHandle dir(folder_);
  return dir.get() != nullptr;
}

bool ContactStore::enumerateContacts(const std::function<void(const vcard::Card&)>& handler) const {
  struct stat info {};
  if (::stat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return Walker(handler).walk(folder_, info);
}

}  // namespace vantori
