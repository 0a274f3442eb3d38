/*
 * Tests reading, writing and copying files, and opening folders, on the real file system inside a
 * temporary folder that the fixture makes for a test and removes afterwards. Results are judged
 * from outside, by contents, directory listings and permission bits, so that leftovers and partial
 * files show. A full disk is imitated in a forked child with a file size limit, whose exit status
 * brings the error back to the parent. The umask and the working directory belong to the whole
 * process, so tests that change them put them back before going on.
 */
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

// Gives a test its own empty folder in root_. The helpers use the standard library and system
// calls, not the functions under test, so a fault there cannot hide itself.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vantori-files-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string. On failure
    // ASSERT_NE leaves SetUp before root_ is set.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }

  void TearDown() override {
    // The overload with an error_code reports a failed removal here instead of throwing out of
    // TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Lists only the top level, sorted because directory order is unspecified. A temporary left
  // beside a target appears as an extra name.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(root_)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static mode_t modeOf(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // The mask keeps the permission, set-ID and sticky bits and drops the file type. stat follows
    // links, so for a link this is the mode of its target.
    return info.st_mode & 07777;
  }

  // Runs `body` in a child process whose files may not grow beyond `limit` bytes (a full disk);
  // the child's exit status is the error value `body` returns.
  static int withFileSizeLimit(rlim_t limit, const std::function<std::error_code()>& body) {
    // The child takes the limit with it when it ends. Set in the test process, a lowered hard
    // limit could not be raised again without privilege and would hit later tests.
    const pid_t child = ::fork();
    // By default SIGXFSZ ends a process that writes past the limit. When it is ignored the write
    // fails with EFBIG, which the code under test can then report.
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit small{limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(250);
      const std::error_code error = body();
      // Statuses 250 to 252 stand for a limit that could not be set, an error outside the generic
      // category and a message that differs from strerror. They lie above the errno values
      // expected here, and 0 means success. An exit status holds 8 bits, and _exit skips the exit
      // handlers and stream buffers inherited from the parent.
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
  // Longer than the new text, so writing over the old bytes without cutting the file would leave a
  // visible tail.
  put(target, "old contents that are longer");
  // An error_code is true when it holds an error, so EXPECT_FALSE here means that the write
  // succeeded.
  EXPECT_FALSE(files::writeAtomic(target, "new"));
  EXPECT_EQ(contents(target), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
}

TEST_F(Files, writeAtomicCreatesAMissingFile) {
  const fs::path target = root_ / "fresh.json";
  // The length of 8 keeps the NUL and the three letters behind it, which shows that the bytes are
  // not treated as a C string.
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
  // The mode given when creating a file is cut by the umask: 0644 under 077 becomes 0600, and
  // under 0777 nothing is left. Getting exactly the mode asked for therefore takes more than
  // passing it at creation.
  const Case cases[] = {{0600, 0}, {0600, 022}, {0644, 0}, {0644, 077}, {0640, 027}, {0600, 0777}};
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " umask " + std::to_string(c.umask));
    const fs::path target = root_ / "pairing.json";
    put(target, "world readable before");
    // The old file is opened to everyone first, so a mode carried over from it would show.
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
  // 4096 bytes cannot fit under a limit of 100, so the write fails part-way. The old text must
  // still stand, and the listing shows that no unfinished temporary stayed behind.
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
  // The inner folder shows that a failed write does not clear away what stands at the target's
  // name.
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
  // A bare name has no parent path and resolves against the working directory, which is moved into
  // root_ for this one call.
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
  // One byte over eleven, then none over one: the file has to shrink both times, and writing
  // nothing must still leave a file of length 0.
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
  // writeAtomic keeps the old file on failure; here the unfinished output stands at the target's
  // own name and must be gone.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(Files, writeNewReportsAMissingFolder) {
  EXPECT_EQ(files::writeNew(root_ / "missing" / "chat.jsonl", "x"), std::error_code(ENOENT, std::generic_category()));
}

TEST_F(Files, readAllGivesTheWholeFile) {
  std::string big;
  // The pattern repeats every 251 bytes, which does not line up with buffers sized by powers of
  // two, so a block dropped or read twice would change the result.
  for (int i = 0; i < 100000; ++i) big.push_back(static_cast<char>(i % 251));
  put(root_ / "big", big);
  put(root_ / "empty", "");
  EXPECT_EQ(files::readAll(root_ / "big"), big);
  // An empty file gives a present, empty string; the empty optional is kept for failures.
  EXPECT_EQ(files::readAll(root_ / "empty"), std::string());
}

TEST_F(Files, readAllGivesNothingForWhatCannotBeRead) {
  fs::create_directory(root_ / "folder");
  EXPECT_FALSE(files::readAll(root_ / "missing").has_value());
  // On Linux a folder can be opened for reading and only the read fails, so a successful open is
  // not proof enough.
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
  // The limit is inclusive: 10 bytes pass with a limit of 10 and fail with 9. A missing file gives
  // no bytes but also no error, so a caller can tell an absent file from a refused one.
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

// What openRegularFile opens, by whether a link at the name is followed; a FIFO no one writes or a
// device never blocks it.
TEST_F(Files, openRegularFileOpensOnlyRegularFilesAndFollowsALinkOnlyWhenAsked) {
  put(root_ / "plain", "0123456789");
  fs::create_directory(root_ / "folder");
  fs::create_symlink(root_ / "plain", root_ / "link");
  // A link to a device shows that with Follow the type check applies to what the link leads to.
  fs::create_symlink("/dev/zero", root_ / "zero");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    files::Links links;
    std::errc reason;  // errc{} when it opens
  };
  // The same name can fail for two reasons: zero is refused as a link under Refuse, and as
  // something other than a regular file under Follow. Unlike in readRegular, a missing file is an
  // error here.
  const Case cases[] = {
      {"plain", files::Links::Refuse, std::errc{}},
      {"link", files::Links::Refuse, std::errc::too_many_symbolic_link_levels},
      {"link", files::Links::Follow, std::errc{}},
      {"zero", files::Links::Refuse, std::errc::too_many_symbolic_link_levels},
      {"zero", files::Links::Follow, std::errc::invalid_argument},
      {"fifo", files::Links::Refuse, std::errc::invalid_argument},
      {"fifo", files::Links::Follow, std::errc::invalid_argument},
      {"folder", files::Links::Follow, std::errc::invalid_argument},
      {"missing", files::Links::Follow, std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.links == files::Links::Follow ? " following" : " refusing links"));
    struct stat info{};
    std::error_code error;
    const FileDescriptor file = files::openRegularFile(root_ / c.name, c.links, info, error);
    EXPECT_EQ(file.valid(), c.reason == std::errc{});
    if (c.reason == std::errc{}) {
      EXPECT_FALSE(error) << error.message();
      EXPECT_TRUE(S_ISREG(info.st_mode));
      // Both reads use one descriptor. The second must be refused for the full size of 10 bytes,
      // although the first has already read to the end.
      EXPECT_EQ(files::readOpened(file, error, 10), "0123456789");
      EXPECT_EQ(files::readOpened(file, error, 9), std::nullopt);
      EXPECT_EQ(error, std::errc::file_too_large);
    } else {
      EXPECT_EQ(error, c.reason) << error.message();
    }
  }
}

// The copy is of the file that was opened and checked, even once another file took its name.
TEST_F(Files, copyOpenedCopiesTheOpenedFileWithExactlyItsMode) {
  std::string big;
  // Three million bytes with a period of 253, so a piece lost, repeated or out of order in the
  // copy would show.
  for (int i = 0; i < 3'000'000; ++i) big.push_back(static_cast<char>(i % 253));
  put(root_ / "source", big);
  struct stat info{};
  std::error_code error;
  const FileDescriptor source = files::openRegularFile(root_ / "source", files::Links::Refuse, info, error);
  ASSERT_TRUE(source.valid());
  put(root_ / "other", "another file");
  // The rename gives the name to another file while the descriptor still refers to the first one.
  // Copying by name would yield the short text.
  fs::rename(root_ / "other", root_ / "source");
  fs::create_directory(root_ / "into");
  const std::optional<files::Folder> into = files::Folder::open(root_ / "into", error);
  ASSERT_TRUE(into);

  // With an umask of 0 nothing is masked away, so the 0600 checked below must come from the call
  // itself.
  const mode_t previous = ::umask(0);
  const std::error_code copied = files::copyOpened(source, *into, "copy", 0600);
  ::umask(previous);
  EXPECT_FALSE(copied) << copied.message();
  EXPECT_EQ(contents(root_ / "into" / "copy"), big);
  EXPECT_EQ(modeOf(root_ / "into" / "copy"), 0600u);

  // Never over something that stands at the name, nor through a link there.
  fs::create_symlink(root_ / "source", root_ / "into" / "link");
  EXPECT_EQ(files::copyOpened(source, *into, "copy", 0600), std::errc::file_exists);
  EXPECT_EQ(files::copyOpened(source, *into, "link", 0600), std::errc::file_exists);
  // The link leads to this name, so writing through it would have changed this text.
  EXPECT_EQ(contents(root_ / "source"), "another file");
  EXPECT_EQ(contents(root_ / "into" / "copy"), big);
}

TEST_F(Files, copyOpenedLeavesNothingWhenTheDiskIsFull) {
  put(root_ / "source", std::string(8192, 'x'));
  const int error = withFileSizeLimit(100, [&] {
    struct stat info{};
    std::error_code opened;
    const FileDescriptor source = files::openRegularFile(root_ / "source", files::Links::Refuse, info, opened);
    const std::optional<files::Folder> folder = files::Folder::open(root_, opened);
    // A failed open ends the child with a status other than EFBIG, so a broken setup cannot pass
    // for a full disk.
    if (!source || !folder) return opened;
    return files::copyOpened(source, *folder, "copy", 0600);
  });
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(names(), std::vector<std::string>{"source"});
}

TEST_F(Files, openInsideNeverFollowsALink) {
  fs::create_directories(root_ / "real" / "inner");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  put(root_ / "file", "x");
  std::error_code error;
  const std::optional<files::Folder> top = files::Folder::open(root_, error);
  ASSERT_TRUE(top);
  struct Case {
    const char* name;
    std::errc reason;
  };
  // The link leads to a proper folder, so its row is refused for being a link and not for what
  // lies behind it.
  const Case cases[] = {{"real", std::errc{}},
                        {"link", std::errc::too_many_symbolic_link_levels},
                        {"file", std::errc::not_a_directory},
                        {"missing", std::errc::no_such_file_or_directory}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<files::Folder> inside = files::Folder::openInside(*top, c.name, error);
    EXPECT_EQ(inside.has_value(), c.reason == std::errc{});
    if (c.reason != std::errc{}) {
      EXPECT_EQ(error, c.reason) << error.message();
    }
  }
  EXPECT_EQ(files::Folder::openInside(*top, "real", error)->path(), root_ / "real");
}

// Folders of our own: made owner-only, narrowed when wider, refused when they are links, files or
// another user's.
TEST_F(Files, ownFoldersAreMadePrivateNarrowedOrRefused) {
  fs::create_directories(root_ / "wide");
  fs::permissions(root_ / "wide", fs::perms::all);
  fs::create_directories(root_ / "group");
  fs::permissions(root_ / "group", fs::perms(0750));
  fs::create_directories(root_ / "narrow");
  fs::permissions(root_ / "narrow", fs::perms(0500));
  fs::create_directories(root_ / "target");
  fs::permissions(root_ / "target", fs::perms::all);
  fs::create_directory_symlink(root_ / "target", root_ / "link");
  put(root_ / "file", "x");
  fs::permissions(root_ / "file", fs::perms(0644));
  struct Case {
    fs::path path;
    std::errc reason;
    fs::path looked;  // whose mode is then
    int mode;
  };
  // Modes 0777 and 0750 come down to 0700, while 0500 grants nothing beyond 0700 and is left
  // alone. For the link the mode read is the target's, and 0777 shows that nothing was narrowed
  // through it. The refused file keeps its 0644.
  const Case cases[] = {
      {root_ / "new" / "parents" / "VantoriSync", std::errc{}, root_ / "new" / "parents" / "VantoriSync", 0700},
      {root_ / "wide", std::errc{}, root_ / "wide", 0700},
      {root_ / "group", std::errc{}, root_ / "group", 0700},
      {root_ / "narrow", std::errc{}, root_ / "narrow", 0500},  // narrower than ours is the user's business
      {root_ / "link", std::errc::too_many_symbolic_link_levels, root_ / "target", 0777},
      {root_ / "file", std::errc::not_a_directory, root_ / "file", 0644},
  };
  // Under this umask a folder made with default permissions would come out as 0777, so a mode of
  // 0700 has to be asked for explicitly.
  const mode_t previous = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    std::error_code error;
    const std::optional<files::Folder> folder = files::Folder::openOwn(c.path, error);
    EXPECT_EQ(folder.has_value(), c.reason == std::errc{});
    if (c.reason != std::errc{}) {
      EXPECT_EQ(error, c.reason) << error.message();
    }
    EXPECT_EQ(static_cast<int>(modeOf(c.looked)), c.mode);
  }
  ::umask(previous);
  // The first row looks only at the innermost folder; this checks that a missing parent was made
  // owner-only too.
  struct stat made{};
  ASSERT_EQ(::stat((root_ / "new").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0700u);

  std::error_code error;
  const std::optional<files::Folder> top = files::Folder::open(root_, error);
  ASSERT_TRUE(top);
  // The flag decides whether an absent folder is made: with true "inner" appears with mode 0700,
  // with false "absent" is reported as missing.
  ASSERT_TRUE(files::Folder::openOwnInside(*top, "inner", true, error)) << error.message();
  EXPECT_EQ(modeOf(root_ / "inner"), 0700u);
  EXPECT_FALSE(files::Folder::openOwnInside(*top, "absent", false, error));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(files::Folder::openOwnInside(*top, "link", true, error));
  EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels);
}

// Another user's folder is never taken for ours: one chowned away when the tests run as root,
// otherwise the root-owned "/".
TEST_F(Files, anotherUsersFolderIsRefusedAndLeftAsItIs) {
  fs::path foreign = "/";
  if (::geteuid() == 0) {
    foreign = root_ / "theirs";
    fs::create_directory(foreign);
    // Left wide on purpose: a folder of our own would be narrowed to 0700, and root is able to
    // change this one, so an unchanged mode shows that the owner is respected.
    fs::permissions(foreign, fs::perms::all);
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  }
  struct stat before{};
  ASSERT_EQ(::stat(foreign.c_str(), &before), 0);
  // Guards the setup: if the folder belonged to the current user, no refusal could be expected.
  ASSERT_NE(before.st_uid, ::geteuid());
  std::error_code error;
  EXPECT_FALSE(files::Folder::openOwn(foreign, error));
  EXPECT_EQ(error, std::errc::operation_not_permitted);
  // The parent path of "/" is "/" itself, so this opens in both cases. Plain open does not ask who
  // owns the folder.
  const std::optional<files::Folder> parent = files::Folder::open(foreign.parent_path(), error);
  ASSERT_TRUE(parent);
  // "/" has no name inside a parent, so only the folder made above can be tried this way.
  if (foreign != "/") {
    EXPECT_FALSE(files::Folder::openOwnInside(*parent, "theirs", true, error));
    EXPECT_EQ(error, std::errc::operation_not_permitted);
  }
  struct stat after{};
  ASSERT_EQ(::stat(foreign.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

}  // namespace
}  // namespace vantori
