/*
 * Runs ContactStore against real folders on disk and checks when access is granted, which vCard
 * files a walk reads and in what order, and how unreadable, linked, special or oversized entries
 * affect the outcome. Each test gets a fresh temporary root, fills it through write() and card(),
 * and compares what the enumeration callback received. The returned flag is checked apart from the
 * cards, since a walk can pass over an entry and still deliver the rest. Tests that rely on
 * permission bits run the store in a child process and skip when no such child can be made.
 */
#include "contacts/address_book.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/forked_child.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

class AddressBook : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vantori-address-book-XXXXXX").string();
    // mkdtemp() replaces the X characters inside the string's own buffer, so pattern holds the
    // real folder name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }

  void TearDown() override {
    // Permissions taken away by a test are given back so the folder can be removed.
    std::error_code error;
    // An entry gets its permissions back while the iterator stands on it, before increment() opens
    // it as a folder. increment() also overwrites error, so a failed permissions call, as on a
    // dangling link, does not end the loop.
    for (auto it = fs::recursive_directory_iterator(root_, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    fs::remove_all(root_, error);
  }

  void write(const fs::path& relative, const std::string& bytes) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the store reads it.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  static std::string card(const std::string& name, const std::string& tel) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + name + "\r\nTEL:" + tel + "\r\nEND:VCARD\r\n";
  }

  // What a process bound by permission bits (even as root) enumerates: "complete:" or "partial:", then
  // the given names; std::nullopt when no such process can be made here.
  std::optional<std::string> enumeratedUnderPermissions() {
    // Flag and names are folded into one string because the child's answer comes back as a single
    // value.
    return testing::inPermissionBoundChild([this] {
      bool complete = false;
      std::string out;
      for (const auto& name : givenNames(ContactStore(root_ / "contacts"), complete)) out += (out.empty() ? "" : ",") + name;
      return (complete ? "complete:" : "partial:") + out;
    });
  }

  std::vector<std::string> givenNames(const ContactStore& store, bool& complete) {
    std::vector<std::string> names;
    // The names keep the order of the callbacks, which lets the tests check the walking order as
    // well as the content.
    complete = store.enumerateContacts([&](const vcard::Card& c) { names.push_back(c.givenName); });
    return names;
  }

  fs::path root_;
};

TEST_F(AddressBook, accessIsGrantedForAReadableFolder) {
  fs::create_directories(root_ / "contacts");
  EXPECT_TRUE(ContactStore(root_ / "contacts").requestAccess());
}

TEST_F(AddressBook, accessIsRefusedWithoutTheFolder) {
  EXPECT_FALSE(ContactStore(root_ / "contacts").requestAccess());
  write("file", "not a folder");
  EXPECT_FALSE(ContactStore(root_ / "file").requestAccess());
}

TEST_F(AddressBook, accessIsRefusedForAnUnreadableFolder) {
  fs::create_directories(root_ / "contacts");
  fs::permissions(root_ / "contacts", fs::perms::none);
  const auto access = testing::inPermissionBoundChild(
      [this] { return ContactStore(root_ / "contacts").requestAccess() ? "granted" : "refused"; });
  // An empty optional means that no suitable child could be made, which is kept apart from a
  // "refused" answer.
  if (!access) GTEST_SKIP() << "permissions cannot be made to bind this user";
  EXPECT_EQ(*access, "refused");
}

TEST_F(AddressBook, enumeratesEveryVcfFileAtAnyDepthInNameOrder) {
  write("contacts/b.vcf", card("B1", "1") + card("B2", "2"));
  write("contacts/a.VCF", card("A", "3"));
  write("contacts/personal/deeper/c.vcf", card("C", "4"));
  write("contacts/personal/d.vcf", card("D", "5"));
  write("contacts/notes.txt", card("NotAVcf", "6"));
  write("contacts/e.vcf.bak", card("Backup", "7"));
  fs::create_directories(root_ / "contacts/empty.vcf");
  bool complete = false;
  const std::vector<std::string> names = givenNames(ContactStore(root_ / "contacts"), complete);
  EXPECT_TRUE(complete);
  // Inside personal, d.vcf comes before deeper because '.' sorts before 'e', so D precedes C. The
  // .VCF ending counts despite its case, while .txt, .vcf.bak and the folder named empty.vcf add
  // nothing.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B1", "B2", "D", "C"}));
}

TEST_F(AddressBook, enumerationHandsOverEveryProperty) {
  write("contacts/x.vcf",
        "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Anna;;;\r\nORG:Acme\r\nTEL:+1 555 010 4477\r\n"
        "EMAIL:anna@example.com\r\nEND:VCARD\r\n");
  std::vector<vcard::Card> cards;
  EXPECT_TRUE(ContactStore(root_ / "contacts").enumerateContacts([&](const vcard::Card& c) { cards.push_back(c); }));
  // The N line puts the family name first, so Lee;Anna is expected as "Anna", "Lee".
  const std::vector<vcard::Card> expected{{"Anna", "Lee", "Acme", {"+1 555 010 4477"}, {"anna@example.com"}}};
  EXPECT_EQ(cards, expected);
}

TEST_F(AddressBook, linksAreFollowedAndLoopsReadOnce) {
  write("elsewhere/linked.vcf", card("Linked", "1"));
  fs::create_directories(root_ / "contacts");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "contacts/shared");
  // This link leads back into the folder being walked, so following links without remembering
  // visited folders would go round in circles.
  fs::create_directory_symlink(root_ / "contacts", root_ / "contacts/loop");
  fs::create_symlink(root_ / "missing.vcf", root_ / "contacts/dangling.vcf");
  bool complete = false;
  const std::vector<std::string> names = givenNames(ContactStore(root_ / "contacts"), complete);
  // Neither the loop nor the dangling link counts as a gap, so the walk still reports itself
  // complete.
  EXPECT_TRUE(complete);
  EXPECT_EQ(names, std::vector<std::string>{"Linked"});
}

TEST_F(AddressBook, anUnreadableFileIsSkippedAndTheLaterCardsStillCount) {
  write("contacts/a.vcf", card("A", "1"));
  write("contacts/b.vcf", card("B", "2"));
  write("contacts/c.vcf", card("C", "3"));
  fs::permissions(root_ / "contacts/b.vcf", fs::perms::none);
  const auto enumerated = enumeratedUnderPermissions();
  if (!enumerated) GTEST_SKIP() << "permissions cannot be made to bind this user";
  EXPECT_EQ(*enumerated, "partial:A,C");
}

TEST_F(AddressBook, anUnreadableFolderIsSkippedAndTheLaterCardsStillCount) {
  write("contacts/a.vcf", card("A", "1"));
  write("contacts/b/inside.vcf", card("Inside", "2"));
  write("contacts/c.vcf", card("C", "3"));
  // The locked folder sorts between a.vcf and c.vcf, so C in the result shows that the walk went
  // on past it.
  fs::permissions(root_ / "contacts/b", fs::perms::none);
  const auto enumerated = enumeratedUnderPermissions();
  if (!enumerated) GTEST_SKIP() << "permissions cannot be made to bind this user";
  EXPECT_EQ(*enumerated, "partial:A,C");
}

// A FIFO, a device behind a link and a file too large for any address book are passed over
// without blocking the walk or filling memory, and the cards after them still count.
TEST_F(AddressBook, specialAndHugeFilesNeverStopTheWalk) {
  write("contacts/a.vcf", card("A", "1"));
  // Opening a FIFO for reading normally blocks until a writer appears, and here none ever does.
  ASSERT_EQ(::mkfifo((root_ / "contacts/b-fifo.vcf").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root_ / "contacts/c-zero.vcf");
  write("contacts/d-huge.vcf", card("Huge", "2"));
  // The file starts with a valid card and is then extended to 200 MiB. "Huge" is missing from the
  // expected names, so not even that leading card is delivered.
  fs::resize_file(root_ / "contacts/d-huge.vcf", 200ULL << 20);
  write("contacts/e.vcf", card("E", "3"));
  // The alarm is set in the child, so a walk that hangs ends that process after ten seconds and
  // not the test runner.
  const std::string walked = testing::inChild([this] {
    ::alarm(10);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    bool complete = true;
    std::string out;
    for (const auto& name : givenNames(ContactStore(root_ / "contacts"), complete)) out += name + ",";
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is a peak value, in KiB on Linux. Growth of 64 MiB or more adds a suffix that
    // breaks the comparison below, and reading the 200 MiB file whole would exceed that.
    const long grownKiB = after.ru_maxrss - before.ru_maxrss;
    return (complete ? "complete:" : "partial:") + out +
           (grownKiB < 64 * 1024 ? "" : " memory grew by " + std::to_string(grownKiB) + " KiB");
  });
  EXPECT_EQ(walked, "partial:A,E,");
}

}  // namespace
}  // namespace vantori
