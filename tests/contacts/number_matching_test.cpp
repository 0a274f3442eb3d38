// Phone numbers saved the local way meet the international handles of the Messages history, read
// through the real address-book load from vCard files in a fresh home.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "contacts/chat_title.h"
#include "contacts/contact_names.h"
#include "contacts/number_forms.h"
#include "sample/backup_builder.h"
#include "tests/support/fixture_home.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

class NumberMatching : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& bytes) {
    fs::create_directories((home_.contactsFolder() / name).parent_path());
    std::ofstream(home_.contactsFolder() / name, std::ios::binary) << bytes;
  }

  static std::string card(const std::string& name, const std::string& lines) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + name + "\r\n" + lines + "END:VCARD\r\n";
  }

  static ChatInfo chatWith(const std::string& handle) {
    ChatInfo chat;
    chat.id = 1;
    chat.guid = "iMessage;-;" + handle;
    chat.identifier = handle;
    chat.members = {handle};
    return chat;
  }

  fs::path cacheFolder() const { return home_.home() / ".cache" / "VantoriSync"; }
  fs::path formsFile() const { return cacheFolder() / ContactNames::kNumberFormsFile; }

  testing::FixtureHome home_;
};

struct Pair {
  std::string region;   // "" for none
  std::string saved;    // as the contact card holds it
  std::string handle;   // as the Messages history holds it
  bool meets;
};

// Both parse: equal E.164 forms meet and nothing else does. Either does not: today's key decides.
const Pair kPairs[] = {
    // France: ten-digit national numbers whose key never met the international handle.
    {"FR", "06 12 34 56 78", "+33612345678", true},
    {"FR", "06.12.34.56.78", "+33 6 12 34 56 78", true},
    {"FR", "+33 6 12 34 56 78", "+33612345678", true},
    {"FR", "0033 6 12 34 56 78", "+33612345678", true},
    {"FR", "06 12 34 56 78", "+33612345679", false},
    {"", "06 12 34 56 78", "+33612345678", false},    // no region: the national number does not parse
    {"ES", "06 12 34 56 78", "+33612345678", false},  // read as Spanish it is no number
    // Spain and Italy: nine-digit numbers.
    {"ES", "612 34 56 78", "+34612345678", true},
    {"ES", "91 123 45 67", "+34911234567", true},
    {"", "612 34 56 78", "+34612345678", false},
    {"IT", "02 1234567", "+39021234567", true},
    {"IT", "06 1234 5678", "+390612345678", true},
    {"IT", "02 1234567", "+39021234568", false},
    // Germany.
    {"DE", "030 1234567", "+49301234567", true},
    {"DE", "0151 23456789", "+4915123456789", true},
    {"", "030 1234567", "+49301234567", false},
    // Great Britain: the last ten digits agree, and still only the same number meets.
    {"GB", "020 7946 0958", "+442079460958", true},
    {"GB", "07911 123456", "+447911123456", true},
    {"GB", "020 7946 0958", "+12079460958", false},
    {"", "+44 20 7946 0958", "+1 207 946 0958", false},  // same key, different countries
    {"US", "+44 20 7946 0958", "+12079460958", false},
    // United States.
    {"US", "(202) 555-0123", "+12025550123", true},
    {"US", "202-555-0123", "2025550123", true},
    {"", "+1 202 555 0123", "+12025550123", true},
    {"", "202-555-0123", "+12025550123", true},   // the contact does not parse: the key decides
    {"US", "+1 (555) 010-4477", "+15550104477", true},  // a fictional range parses as nothing: key
    {"US", "911", "911", true},
    // One side parses, the other does not: the key decides, as it always did.
    {"", "+33 6 12 34 56 78", "3612345678", true},
    {"", "33 6 12 34 56 78", "+33612345678", true},
    {"", "33 6 12 34 56 79", "+33612345678", false},
};

TEST_F(NumberMatching, savedNumbersMeetHandlesOnlyAsTheSameNumberWhereBothParse) {
  for (const Pair& p : kPairs) {
    for (const bool cached : {false, true}) {
      SCOPED_TRACE(p.saved + " / " + p.handle + " in '" + p.region + "'" + (cached ? ", cached" : ""));
      fs::remove_all(home_.contactsFolder());
      write("card.vcf", card("Camille Martin", "TEL;TYPE=CELL:" + p.saved + "\r\n"));
      NumberReading reading{p.region, std::nullopt};
      if (cached) reading.cacheFolder = cacheFolder();
      // A cached load runs twice: once to keep the forms, once to use them.
      if (cached) (void)ContactNames::load(testing::processPlaces().vcards, reading);
      const ContactNames names = ContactNames::load(testing::processPlaces().vcards, reading);
      const std::string expected = p.meets ? "Camille Martin" : p.handle;
      EXPECT_EQ(names.name(p.handle), expected);
      EXPECT_EQ(Exporter::title(chatWith(p.handle), names), expected);
    }
  }
}

TEST_F(NumberMatching, aPhoneAddressBookNumberMeetsHandlesTheSameWay) {
  const fs::path book = home_.home() / "phone" / "AddressBook.sqlitedb";
  testing::writeAddressBook(book, {{.first = "Camille", .last = "Martin", .phones = {"06 12 34 56 78"},
                                    .emails = {"Camille@Example.FR"}}});
  write("a.vcf", card("Jordi Puig", "TEL:+34 612 34 56 78\r\n"));
  ChatInfo group = chatWith("+33612345678");
  group.members = {"+33612345678", "camille@example.fr", "+34612345678", "+33699999999"};
  const ContactNames french = ContactNames::loadWithPhoneBook(book, testing::processPlaces().vcards, {"FR", std::nullopt});
  EXPECT_EQ(Exporter::title(group, french), "Camille Martin, Camille Martin, Jordi Puig +1");
  const ContactNames spanish = ContactNames::loadWithPhoneBook(book, testing::processPlaces().vcards, {"ES", std::nullopt});
  EXPECT_EQ(Exporter::title(group, spanish), "+33612345678, Camille Martin, Jordi Puig +1");
}

TEST_F(NumberMatching, anEqualNumberWinsOverAKeyAndLaterCardsStillReplaceEarlierOnes) {
  write("a.vcf", card("Exact", "TEL:+33 6 12 34 56 78\r\n") + card("By Key", "TEL:33 6 12 34 56 78\r\n") +
                     card("First", "TEL:+34 612 34 56 78\r\n") + card("Second", "TEL:+34612345678\r\n"));
  const ContactNames names = ContactNames::load(testing::processPlaces().vcards, {"", std::nullopt});
  EXPECT_EQ(names.name("+33612345678"), "Exact");
  EXPECT_EQ(names.name("3612345678"), "By Key");  // a handle that does not parse: today's key, last entry
  EXPECT_EQ(names.name("+34 612 345 678"), "Second");
}

TEST_F(NumberMatching, copiesReadWithAnotherRegionDoNotReuseWhatTheFirstParsed) {
  write("a.vcf", card("Camille Martin", "TEL:+33 6 12 34 56 78\r\n") + card("Jordi Puig", "TEL:+34 612 34 56 78\r\n"));
  const ContactNames french = ContactNames::load(testing::processPlaces().vcards, {"FR", std::nullopt});
  EXPECT_EQ(french.name("0612345678"), "Camille Martin");
  ContactNames spanish = french;  // shares what handles were parsed to
  spanish.region = "ES";
  EXPECT_EQ(spanish.name("612345678"), "Jordi Puig");
  EXPECT_EQ(spanish.name("0612345678"), "0612345678");
  EXPECT_EQ(french.name("612345678"), "Camille Martin");  // a French number that lost its 0
  EXPECT_EQ(french.name("0612345678"), "Camille Martin");
}

TEST_F(NumberMatching, anUnchangedAddressBookIsNotParsedAgain) {
  const std::vector<std::string> saved = {"06 12 34 56 78", "612 34 56 78", "+44 20 7946 0958", "911", "RECEPTION"};
  std::string cards;
  for (std::size_t i = 0; i < saved.size(); ++i) cards += card("Person " + std::to_string(i), "TEL:" + saved[i] + "\r\n");
  write("a.vcf", cards);
  const NumberReading reading{"FR", cacheFolder()};
  const ContactNames first = ContactNames::load(testing::processPlaces().vcards, reading);
  struct stat before {};
  ASSERT_EQ(::stat(formsFile().c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);

  // Every number is known from the file: nothing is parsed, nothing is written.
  NumberForms kept = NumberForms::read(formsFile(), "FR");
  for (const std::string& number : saved) {
    SCOPED_TRACE(number);
    EXPECT_EQ(kept.e164(number), NumberForms("FR").e164(number));
  }
  EXPECT_EQ(kept.parsed(), 0u);
  EXPECT_EQ(ContactNames::load(testing::processPlaces().vcards, reading), first);
  struct stat after {};
  ASSERT_EQ(::stat(formsFile().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // Forms kept for another region are not used for this one.
  NumberForms spanish = NumberForms::read(formsFile(), "ES");
  EXPECT_EQ(spanish.e164("612 34 56 78"), "+34612345678");
  EXPECT_EQ(spanish.parsed(), 1u);
}

TEST_F(NumberMatching, aChangedAddressBookParsesOnlyItsNewNumbersAndForgetsTheGoneOnes) {
  write("a.vcf", card("Camille Martin", "TEL:06 12 34 56 78\r\n") + card("Luc Bernard", "TEL:06 98 76 54 32\r\n"));
  const NumberReading reading{"FR", cacheFolder()};
  (void)ContactNames::load(testing::processPlaces().vcards, reading);
  write("a.vcf", card("Camille Martin", "TEL:06 12 34 56 78\r\n") + card("Anne Petit", "TEL:01 23 45 67 89\r\n"));
  const ContactNames names = ContactNames::load(testing::processPlaces().vcards, reading);
  EXPECT_EQ(names.name("+33123456789"), "Anne Petit");
  EXPECT_EQ(names.name("+33698765432"), "+33698765432");

  NumberForms kept = NumberForms::read(formsFile(), "FR");
  EXPECT_EQ(kept.e164("06 12 34 56 78"), "+33612345678");
  EXPECT_EQ(kept.e164("01 23 45 67 89"), "+33123456789");
  EXPECT_EQ(kept.parsed(), 0u);
  EXPECT_EQ(kept.e164("06 98 76 54 32"), "+33698765432");
  EXPECT_EQ(kept.parsed(), 1u);  // the number that left the address book left the file too
}

TEST_F(NumberMatching, aBrokenOrForeignFormsFileIsIgnoredAndReplaced) {
  write("a.vcf", card("Camille Martin", "TEL:06 12 34 56 78\r\n"));
  const NumberReading reading{"FR", cacheFolder()};
  const ContactNames clean = ContactNames::load(testing::processPlaces().vcards, {"FR", std::nullopt});
  const std::string broken[] = {
      "",
      "not json",
      "[]",
      R"({"format":1,"region":"FR","data":"another build","valid":{"06 12 34 56 78":"+33600000000"},"invalid":[]})",
      R"({"format":1,"region":"FR","valid":{"06 12 34 56 78":7},"invalid":[]})",
      R"({"format":2,"region":"FR","valid":{},"invalid":"06 12 34 56 78"})",
  };
  for (const std::string& bytes : broken) {
    SCOPED_TRACE(bytes);
    fs::create_directories(cacheFolder());
    std::ofstream(formsFile(), std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(ContactNames::load(testing::processPlaces().vcards, reading), clean);
    NumberForms kept = NumberForms::read(formsFile(), "FR");
    EXPECT_EQ(kept.e164("06 12 34 56 78"), "+33612345678");
    EXPECT_EQ(kept.parsed(), 0u);  // rewritten whole
  }
}

TEST_F(NumberMatching, aCacheFolderThatCannotBeMadeCostsOnlyTheParsing) {
  write("a.vcf", card("Camille Martin", "TEL:06 12 34 56 78\r\n"));
  fs::create_directories(cacheFolder().parent_path());
  std::ofstream(cacheFolder()) << "a file where the folder belongs";
  const ContactNames names = ContactNames::load(testing::processPlaces().vcards, {"FR", cacheFolder()});
  EXPECT_EQ(names.name("+33612345678"), "Camille Martin");

  // A missing one is made, owner-only.
  fs::remove(cacheFolder());
  (void)ContactNames::load(testing::processPlaces().vcards, {"FR", cacheFolder()});
  struct stat info {};
  ASSERT_EQ(::stat(cacheFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vantori
