/*
 * Puts a valid address book and several other kinds of file system entry in a temporary directory
 * and reads each by path. Each read runs in a child process that flattens the cards into one
 * string, which the parent compares with the table. An absent result becomes the word none, so it
 * stays distinct from an empty list of cards.
 */
#include "contacts/phone_address_book.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "sample/backup_builder.h"
#include "sample/temp_dir.h"
#include "tests/support/forked_child.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// Only a regular file is opened as the phone's address book: a FIFO, a device or a link there
// gives no cards, at once.
TEST(PhoneAddressBook, onlyARegularFileIsRead) {
  const testing::TempDir dir;
  const fs::path real = dir.path() / "real.sqlitedb";
  testing::writeAddressBook(real, {{.first = "Ada", .last = "Lovelace", .phones = {"+1 555 010 4477"}}});
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  // The link leads to the valid database, so getting nothing from it must come from its being a
  // link.
  fs::create_symlink(real, dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  struct Case {
    const char* name;
    const char* read;
  };
  const Case cases[] = {
      {"real.sqlitedb", "Ada Lovelace +1 555 010 4477;"},
      {"fifo", "none"},
      {"zero", "none"},
      {"link", "none"},
      {"folder", "none"},
      {"missing", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening a FIFO without a writer can block and /dev/zero has no end, so the alarm bounds each
    // read to ten seconds.
    const std::string read = testing::inChild([&] {
      ::alarm(10);
      const auto cards = phone_address_book::read(dir.path() / c.name);
      if (!cards) return std::string("none");
      std::string out;
      for (const vcard::Card& card : *cards) {
        out += card.givenName + " " + card.familyName;
        for (const std::string& phone : card.phoneNumbers) out += " " + phone;
        out += ";";
      }
      return out;
    });
    EXPECT_EQ(read, c.read);
  }
}

}  // namespace
}  // namespace vantori
