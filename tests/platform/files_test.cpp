#include "platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace vantori {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vantori-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(root_)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static mode_t modeOf(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  // Runs `body` in a child process whose files may not grow beyond `limit` bytes (a full disk);
  // the child's exit status is the error value `body` returns.
  static int withFileSizeLimit(rlim_t limit, const std::function<std::error_code()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit small{limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(250);
      const std::error_code error = body();
      if (error && error.category() != std::generic_category()) ::_exit(251);
      if (error && error.message() != std::strerror(error.value())) ::_exit(252);
      ::_exit(error.value());
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status);
  }

  fs::path root_;
};

TEST_F(Files, writeAtomicReplacesTheFileAndLeavesNoTemporary) {
  const fs::path target = root_ / "state.json";
  put(target, "old contents that are longer");
  EXPECT_FALSE(files::writeAtomic(target, "new"));
  EXPECT_EQ(contents(target), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
}

TEST_F(Files, writeAtomicCreatesAMissingFile) {
  const fs::path target = root_ / "fresh.json";
  const std::string bytes("with\0nul", 8);
  EXPECT_FALSE(files::writeAtomic(target, bytes));
  EXPECT_EQ(contents(target), bytes);
  EXPECT_EQ(modeOf(target), 0644u);
}

TEST_F(Files, writeAtomicGivesExactlyTheModeWhateverTheUmask) {
  struct Case {
    mode_t mode;
    mode_t umask;
  };
  const Case cases[] = {{0600, 0}, {0600, 022}, {0644, 0}, {0644, 077}, {0640, 027}, {0600, 0777}};
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " umask " + std::to_string(c.umask));
    const fs::path target = root_ / "pairing.json";
    put(target, "world readable before");
    fs::permissions(target, fs::perms::all);
    const mode_t previous = ::umask(c.umask);
    const std::error_code error = files::writeAtomic(target, "secret", c.mode);
    ::umask(previous);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(modeOf(target), c.mode);
    EXPECT_EQ(contents(target), "secret");
  }
}

TEST_F(Files, writeAtomicKeepsTheOldFileWhenTheDiskIsFull) {
  const fs::path target = root_ / "state.json";
  put(target, "old");
  const std::string big(4096, 'x');
  const int error = withFileSizeLimit(100, [&] { return files::writeAtomic(target, big, 0600); });
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
}

TEST_F(Files, writeAtomicReportsTheFailureAndLeavesNothingBehind) {
  struct Case {
    const char* what;
    fs::path target;
    int error;
  };
  fs::create_directories(root_ / "folder" / "inner");
  const Case cases[] = {
      {"missing folder", root_ / "missing" / "state.json", ENOENT},
      {"a folder in the way", root_ / "folder", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::error_code error = files::writeAtomic(c.target, "bytes");
    EXPECT_EQ(error, std::error_code(c.error, std::generic_category()));
    EXPECT_EQ(error.message(), std::strerror(c.error));
    EXPECT_EQ(names(), std::vector<std::string>{"folder"});
    EXPECT_TRUE(fs::is_directory(root_ / "folder" / "inner"));
  }
}

TEST_F(Files, writeAtomicAcceptsAPathWithoutFolder) {
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  const std::error_code error = files::writeAtomic("bare.json", "here");
  fs::current_path(previous);
  EXPECT_FALSE(error);
  EXPECT_EQ(contents(root_ / "bare.json"), "here");
  EXPECT_EQ(names(), std::vector<std::string>{"bare.json"});
}

TEST_F(Files, writeNewCreatesOrTruncates) {
  const fs::path target = root_ / "chat.jsonl";
  EXPECT_FALSE(files::writeNew(target, "first line\n"));
  EXPECT_EQ(contents(target), "first line\n");
  EXPECT_FALSE(files::writeNew(target, "x"));
  EXPECT_EQ(contents(target), "x");
  EXPECT_FALSE(files::writeNew(target, ""));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(contents(target), "");
}

TEST_F(Files, writeNewRemovesPartialOutputWhenTheDiskIsFull) {
  const fs::path target = root_ / "chat.jsonl";
  const std::string big(4096, 'x');
  const int error = withFileSizeLimit(100, [&] { return files::writeNew(target, big); });
  EXPECT_EQ(error, EFBIG);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(Files, writeNewReportsAMissingFolder) {
  EXPECT_EQ(files::writeNew(root_ / "missing" / "chat.jsonl", "x"), std::error_code(ENOENT, std::generic_category()));
}

TEST_F(Files, readAllGivesTheWholeFile) {
  std::string big;
  for (int i = 0; i < 100000; ++i) big.push_back(static_cast<char>(i % 251));
  put(root_ / "big", big);
  put(root_ / "empty", "");
  EXPECT_EQ(files::readAll(root_ / "big"), big);
  EXPECT_EQ(files::readAll(root_ / "empty"), std::string());
}

TEST_F(Files, readAllGivesNothingForWhatCannotBeRead) {
  fs::create_directory(root_ / "folder");
  EXPECT_FALSE(files::readAll(root_ / "missing").has_value());
  EXPECT_FALSE(files::readAll(root_ / "folder").has_value());
  EXPECT_FALSE(files::readAll("").has_value());
}

// What readRegular refuses, each with its reason, and without blocking on a FIFO that no one writes.
TEST_F(Files, readRegularRefusesWhatIsNotASmallEnoughRegularFile) {
  put(root_ / "plain", "0123456789");
  fs::create_directory(root_ / "folder");
  fs::create_symlink(root_ / "plain", root_ / "link");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::size_t maxBytes;
    std::optional<std::string> bytes;
    std::errc reason;
  };
  const Case cases[] = {
      {"plain", 10, "0123456789", std::errc{}},
      {"plain", 9, std::nullopt, std::errc::file_too_large},
      {"link", 100, std::nullopt, std::errc::too_many_symbolic_link_levels},
      {"fifo", 100, std::nullopt, std::errc::invalid_argument},
      {"folder", 100, std::nullopt, std::errc::invalid_argument},
      {"missing", 100, std::nullopt, std::errc{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.maxBytes));
    struct stat info{};
    std::error_code error;
    EXPECT_EQ(files::readRegular(root_ / c.name, info, error, c.maxBytes), c.bytes);
    if (c.reason == std::errc{}) {
      EXPECT_FALSE(error) << error.message();
    } else {
      EXPECT_EQ(error, c.reason) << error.message();
    }
  }
}

}  // namespace
}  // namespace vantori
