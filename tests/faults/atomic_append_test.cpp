// The export files' write: an append that replaces the file whole, so that neither a reader nor a
// process killed part-way ever meets half of it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "tests/faults/fault_support.h"
#include "tests/support/temp_dir.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// Each test runs one append in a fresh temporary folder, then checks the result from outside: the
// file's bytes, its mode and, in most cases, that no hidden entry is left beside it. An empty
// error code means success, hence the EXPECT_FALSE calls. Failures that need altered privileges or
// limits are provoked in a child process, which hands its error text back as a string to compare
// with the system's own message for the expected errno.
std::error_code errorOf(int value) { return {value, std::generic_category()}; }

TEST(AtomicAppend, addsToTheEndKeepsTheModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "chat.jsonl.txt";
  testing::writeFile(file, "one\n");
  ::chmod(file.c_str(), 0640);
  EXPECT_FALSE(files::appendAtomic(file, "two\n"));
  // An empty append succeeds and adds nothing, not even a blank line.
  EXPECT_FALSE(files::appendAtomic(file, ""));
  EXPECT_FALSE(files::appendAtomic(file, "three\n"));
  EXPECT_EQ(testing::readFile(file), "one\ntwo\nthree\n");
  EXPECT_EQ(testing::modeOf(file), 0640);
  EXPECT_EQ(testing::hiddenEntries(dir.path()), std::vector<std::string>{});
}

TEST(AtomicAppend, createsAMissingFileWithTheUmasksMode) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "new.jsonl.txt";
  // A new file asks for 0666, and 0666 without the bits of 027 gives 0640. The umask belongs to
  // the whole process, so it is put back before any check.
  const mode_t previous = ::umask(027);
  EXPECT_FALSE(files::appendAtomic(file, "first\n"));
  ::umask(previous);
  EXPECT_EQ(testing::readFile(file), "first\n");
  EXPECT_EQ(testing::modeOf(file), 0640);
  EXPECT_EQ(testing::hiddenEntries(dir.path()), std::vector<std::string>{});
}

TEST(AtomicAppend, aReaderOfTheOldFileKeepsItWhole) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "chat.jsonl.txt";
  testing::writeFile(file, "old\n");
  // Opened before the append, this descriptor stays on the old file. Had the append grown that
  // file in place, the 64-byte read would return "old\n" followed by 60 n's.
  const int reader = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(files::appendAtomic(file, std::string(1 << 20, 'n') + "\n"));
  char buffer[64];
  const ssize_t got = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), "old\n");
  EXPECT_EQ(fs::file_size(file), 4u + (1u << 20) + 1u);
}

TEST(AtomicAppend, growsTheFileASymbolicLinkPointsTo) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "elsewhere.txt";
  const fs::path link = dir.path() / "chat.jsonl.txt";
  testing::writeFile(target, "one\n");
  fs::create_symlink(target, link);
  EXPECT_FALSE(files::appendAtomic(link, "two\n"));
  // Renaming a new file over the link's own path would leave a regular file here and the target
  // without its second line.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing::readFile(target), "one\ntwo\n");
}

TEST(AtomicAppend, failsWhereAPlainAppendWouldAndTouchesNothing) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "folder");
  const fs::path readOnly = dir.path() / "read-only.txt";
  testing::writeFile(readOnly, "kept\n");
  ::chmod(readOnly.c_str(), 0444);
  const std::string outcome = testing::inChild([&] {
    testing::shedPermissionOverrides();
    std::string out;
    // Replacing a file needs write permission only on its folder, so the 0444 file is refused only
    // if its own mode is honoured. The order here is the order of the expected errors.
    for (const fs::path& path : {readOnly, dir.path() / "folder", dir.path() / "missing" / "x.txt"}) {
      out += files::appendAtomic(path, "more\n").message() + "|";
    }
    return out;
  });
  EXPECT_EQ(outcome, errorOf(EACCES).message() + "|" + errorOf(EISDIR).message() + "|" + errorOf(ENOENT).message() + "|");
  EXPECT_EQ(testing::readFile(readOnly), "kept\n");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_EQ(testing::hiddenEntries(dir.path()), std::vector<std::string>{});
}

TEST(AtomicAppend, fullDiskLeavesTheOldFileAndNoTemporary) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "chat.jsonl.txt";
  testing::writeFile(file, std::string(100, 'o') + "\n");
  const std::string outcome = testing::inChild([&] {
    // By default this signal kills the process; ignored, it lets the write fail with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    // The old 101 bytes fit under 1000, but 101 + 5001 = 5102 do not, so writing stops part-way.
    const rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return files::appendAtomic(file, std::string(5000, 'n') + "\n").message();
  });
  EXPECT_EQ(outcome, errorOf(EFBIG).message());
  EXPECT_EQ(testing::readFile(file), std::string(100, 'o') + "\n");
  EXPECT_EQ(testing::hiddenEntries(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantori
