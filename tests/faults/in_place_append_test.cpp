// The export files' writes: appends in place that never leave a torn tail, new files that appear
// whole under their name only when asked, and names that are never followed through a link.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "sample/temp_dir.h"
#include "tests/faults/fault_support.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// Error codes are equal only when both value and category match, so comparing with this also
// requires the generic category from the code under test.
std::error_code errorOf(int value) { return {value, std::generic_category()}; }

// The path must be an existing folder. The opened folder is moved out of the optional, so the
// caller owns it.
files::Folder openFolder(const fs::path& path) {
  std::error_code error;
  std::optional<files::Folder> folder = files::Folder::open(path, error);
  EXPECT_TRUE(folder.has_value()) << error.message();
  return std::move(*folder);
}

// Takes the snapshot that appendInPlace later holds against the file. An error code is false on
// success, which is why success is written as EXPECT_FALSE throughout these tests.
files::Entry entryOf(const files::Folder& folder, const std::string& name) {
  files::Entry entry;
  EXPECT_FALSE(files::inspect(folder, name, entry));
  return entry;
}

TEST(InPlaceAppend, growsTheSameFileKeepingItsModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "chat.jsonl.txt";
  testing::writeFile(file, "one\n");
  ::chmod(file.c_str(), 0640);
  const fs::path link = dir.path() / "hard-link.txt";
  // A second name for the same inode. If the append wrote a new file and renamed it into place,
  // this name would still read "one\n".
  fs::create_hard_link(file, link);
  const files::Folder folder = openFolder(dir.path());
  const files::Entry before = entryOf(folder, "chat.jsonl.txt");
  EXPECT_FALSE(files::appendInPlace(folder, "chat.jsonl.txt", before, "two\n"));
  // Needs a fresh entry: the one in before was taken when the file had 4 bytes, and the first
  // append made it 8.
  EXPECT_FALSE(files::appendInPlace(folder, "chat.jsonl.txt", entryOf(folder, "chat.jsonl.txt"), "three\n"));
  EXPECT_EQ(testing::readFile(file), "one\ntwo\nthree\n");
  // The same inode: hard links, permissions and attributes stay with it.
  EXPECT_EQ(testing::readFile(link), "one\ntwo\nthree\n");
  EXPECT_EQ(entryOf(folder, "chat.jsonl.txt").identity, before.identity);
  EXPECT_EQ(testing::modeOf(file), 0640);
  EXPECT_EQ(testing::hiddenEntries(dir.path()), std::vector<std::string>{});
}

TEST(InPlaceAppend, refusesAFileThatChangedSinceItWasLookedAt) {
  testing::TempDir dir;
  testing::writeFile(dir.path() / "chat.txt", "one\n");
  const files::Folder folder = openFolder(dir.path());
  // The snapshot comes before the rename, which then puts another inode under the same name. This
  // is the change an append has to notice.
  const files::Entry before = entryOf(folder, "chat.txt");
  testing::writeFile(dir.path() / "other.txt", "replaced\n");
  fs::rename(dir.path() / "other.txt", dir.path() / "chat.txt");
  EXPECT_EQ(files::appendInPlace(folder, "chat.txt", before, "two\n"), errorOf(EAGAIN));
  // Refusing is not enough: "two\n" must not have reached the new file either.
  EXPECT_EQ(testing::readFile(dir.path() / "chat.txt"), "replaced\n");
}

TEST(InPlaceAppend, failsWhereAPlainAppendWouldAndNeverFollowsALink) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "folder");
  testing::writeFile(dir.path() / "read-only.txt", "kept\n");
  ::chmod((dir.path() / "read-only.txt").c_str(), 0444);
  testing::writeFile(dir.path() / "outside.txt", "private\n");
  fs::create_symlink(dir.path() / "outside.txt", dir.path() / "link.txt");
  const std::string outcome = testing::inChild([&] {
    // Root may write to a file of mode 0444, so without this the first name would give no EACCES
    // when the tests run as root. It happens in the child so that the parent keeps its rights.
    testing::shedPermissionOverrides();
    const files::Folder folder = openFolder(dir.path());
    std::string out;
    for (const char* name : {"read-only.txt", "folder", "link.txt", "missing.txt"}) {
      // The result of inspect is dropped because some of these names are not regular files or do
      // not exist; the error wanted is the one from the append.
      files::Entry entry;
      (void)files::inspect(folder, name, entry);
      out += files::appendInPlace(folder, name, entry, "more\n").message() + "|";
    }
    return out;
  });
  // In the order of the names: the read-only file, the folder, the link and the missing file.
  EXPECT_EQ(outcome, errorOf(EACCES).message() + "|" + errorOf(EISDIR).message() + "|" + errorOf(ELOOP).message() +
                         "|" + errorOf(ENOENT).message() + "|");
  EXPECT_EQ(testing::readFile(dir.path() / "read-only.txt"), "kept\n");
  EXPECT_EQ(testing::readFile(dir.path() / "outside.txt"), "private\n");
}

TEST(InPlaceAppend, fullDiskCutsTheTornTailOffAgain) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "chat.jsonl.txt";
  testing::writeFile(file, std::string(100, 'o') + "\n");
  // The hard limit is lowered too, and an unprivileged process cannot raise it again, so this is
  // done in a child.
  const std::string outcome = testing::inChild([&] {
    // The default action of this signal ends the process; ignored, the write past the limit fails
    // with EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    // The file has 101 bytes and the append 5001, so at most 899 new bytes fit before a write
    // fails. The limit stands in for a full disk.
    const rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const files::Folder folder = openFolder(dir.path());
    return files::appendInPlace(folder, "chat.jsonl.txt", entryOf(folder, "chat.jsonl.txt"),
                                std::string(5000, 'n') + "\n")
        .message();
  });
  EXPECT_EQ(outcome, errorOf(EFBIG).message());
  // Back to 101 bytes: the part that did fit is cut off again, so no half line remains.
  EXPECT_EQ(testing::readFile(file), std::string(100, 'o') + "\n");
}

TEST(InPlaceAppend, truncateBackCutsOnlyTheFileItWasToldOf) {
  testing::TempDir dir;
  testing::writeFile(dir.path() / "chat.txt", "one\ntwo\n");
  testing::writeFile(dir.path() / "other.txt", "other file\n");
  const files::Folder folder = openFolder(dir.path());
  const files::Identity chat = entryOf(folder, "chat.txt").identity;
  // Cuts the 8 bytes back to 4, which leaves the first line.
  EXPECT_FALSE(files::truncateBack(folder, "chat.txt", chat, 4));
  EXPECT_EQ(testing::readFile(dir.path() / "chat.txt"), "one\n");
  // Not longer than the size before: nothing to cut. Another file of that name: left alone.
  EXPECT_FALSE(files::truncateBack(folder, "chat.txt", chat, 10));
  EXPECT_FALSE(files::truncateBack(folder, "other.txt", chat, 0));
  // A missing file is no error either, so undoing an append does not depend on the file still
  // being there.
  EXPECT_FALSE(files::truncateBack(folder, "missing.txt", chat, 0));
  EXPECT_EQ(testing::readFile(dir.path() / "chat.txt"), "one\n");
  EXPECT_EQ(testing::readFile(dir.path() / "other.txt"), "other file\n");
}

TEST(PendingFile, appearsWholeOnlyWhenCommittedAndIsRemovedOtherwise) {
  testing::TempDir dir;
  testing::writeFile(dir.path() / "chat.txt", "old\n");
  const files::Folder folder = openFolder(dir.path());
  // Set to a known value so that the mode checked below does not depend on the caller's, and put
  // back after the block.
  const mode_t previous = ::umask(027);
  {
    std::error_code error;
    auto file = files::PendingFile::create(folder, files::temporaryName(), 0666,
                                           files::PendingFile::Mode::LessUmask, error);
    ASSERT_TRUE(file.has_value()) << error.message();
    EXPECT_FALSE(file->writeAndClose("new\n"));
    // The new bytes are complete by now but lie under the temporary name, so a reader of the real
    // name still gets the old file.
    EXPECT_EQ(testing::readFile(dir.path() / "chat.txt"), "old\n");
    EXPECT_EQ(testing::hiddenEntries(dir.path()).size(), 1u);
    EXPECT_FALSE(file->commit("chat.txt"));
  }
  ::umask(previous);
  EXPECT_EQ(testing::readFile(dir.path() / "chat.txt"), "new\n");
  // 0666 less the umask 027: the owner's 6 stays, the group's 6 becomes 4 and the others' 6
  // becomes 0.
  EXPECT_EQ(testing::modeOf(dir.path() / "chat.txt"), 0640);
  {
    // This block never commits, so the file object goes out of scope at its end and has to take
    // the temporary with it.
    std::error_code error;
    auto file =
        files::PendingFile::create(folder, files::temporaryName(), 0600, files::PendingFile::Mode::Exact, error);
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(file->writeAndClose("dropped\n"));
  }
  EXPECT_EQ(testing::hiddenEntries(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(testing::readFile(dir.path() / "chat.txt"), "new\n");
}

TEST(PendingFile, temporaryNamesHaveOneShortLength) {
  const std::string name = files::temporaryName();
  // The prefix takes 9 characters and the suffix 4, which leaves 12 that can vary.
  EXPECT_EQ(name.size(), 25u);
  EXPECT_TRUE(name.starts_with(".vantori-") && name.ends_with(".tmp")) << name;
  EXPECT_NE(files::temporaryName(), name);
}

}  // namespace
}  // namespace vantori
