/*
 * Gives the fuzz harnesses a private folder to work in, a way to fail loudly and a way to limit
 * what the process may change on disk. The support folder is built inside the scratch folder, and
 * both stay the same for the whole process. A harness that confines itself first collects the
 * fuzzer's own output folders, adds the scratch folder and passes the list on, so the folders must
 * exist before confinement.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/file_descriptor.h"
#include "sample/temp_dir.h"

// Kernel headers before 6.2 lack the truncation right of Landlock version 3.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace vantori::fuzzing {

std::vector<std::uint8_t> transferKey() {
  std::vector<std::uint8_t> key(32);
  // Bytes run 1, 8, 15 up to 31 * 7 + 1 = 218, so none wraps; seeds sealed under this key depend
  // on the formula.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

std::string_view asText(const std::uint8_t* data, std::size_t size) {
  // The view borrows the fuzzer's buffer and must not outlive the input.
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

const std::filesystem::path& scratch() {
  static const testing::TempDir dir;
  return dir.path();
}

const std::filesystem::path& supportFolder() {
  // Runs once: a harness that deletes the folder has to create it again itself, as later calls
  // only return the path.
  static const std::filesystem::path folder = [] {
    std::filesystem::path path = scratch() / "support";
    std::filesystem::create_directories(path);
    // The 1 replaces a value inherited from the environment.
    setenv("VANTORI_SYNC_HOME", path.c_str(), 1);
    return path;
  }();
  return folder;
}

bool confineChanges(const std::vector<std::filesystem::path>& writable) {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return false;
  std::uint64_t changes = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                          LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                          LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                          LANDLOCK_ACCESS_FS_MAKE_SYM;
  // Renames between folders (version 2) and truncation (version 3) are rights of their own.
  if (abi >= 2) changes |= LANDLOCK_ACCESS_FS_REFER;
  // A kernel rejects a ruleset naming rights it does not know, hence the version checks.
  if (abi >= 3) changes |= LANDLOCK_ACCESS_FS_TRUNCATE;
  landlock_ruleset_attr ruleset{};
  ruleset.handled_access_fs = changes;
  const FileDescriptor rules(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0)));
  if (!rules) return false;
  for (const std::filesystem::path& folder : writable) {
    const FileDescriptor beneath(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!beneath) return false;
    landlock_path_beneath_attr rule{};
    // A rule may only allow rights the ruleset handles, so both use the same mask.
    rule.allowed_access = changes;
    rule.parent_fd = beneath.get();
    if (::syscall(SYS_landlock_add_rule, rules.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) return false;
  }
  // Nothing is enforced until this last call, so earlier failures leave the process unconfined. An
  // unprivileged process needs no_new_privs first. Threads already running are not covered.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::syscall(SYS_landlock_restrict_self, rules.get(), 0) == 0;
}

std::vector<std::filesystem::path> fuzzerOutputFolders(int argc, char** argv) {
  std::vector<std::filesystem::path> folders;
  bool prefixed = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
      if (!argument.starts_with(flag)) continue;
      prefixed = true;
      const std::string value = argument.substr(std::strlen(flag));
      // A prefix ending in "/" is a folder; otherwise files are named beside it.
      const std::filesystem::path folder = value.ends_with("/") ? std::filesystem::path(value)
                                                                : std::filesystem::path(value).parent_path();
      // "out/" gives out/, "out/x-" gives out, and a bare "x-" has no parent and gives the working
      // folder.
      folders.push_back(folder.empty() ? std::filesystem::path(".") : folder);
    }
    std::error_code ignored;
    if (!argument.starts_with("-") && std::filesystem::is_directory(argument, ignored)) folders.emplace_back(argument);
  }
  if (!prefixed) folders.emplace_back(".");
  return folders;
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error shows in the check below.
  out.close();
  require(static_cast<bool>(out), "the harness can write its scratch files");
}

}  // namespace vantori::fuzzing
