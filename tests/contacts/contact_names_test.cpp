/*
 * Checks ContactNames in three steps: normalize() reduces a handle to a key, name() resolves a
 * handle or gives it back unchanged, and load() or loadWithPhoneBook() builds the map from vCard
 * files and a phone's address-book database. The loading tests write their sources into a
 * temporary home and compare the whole map, so an unexpected extra entry fails as surely as a
 * missing one. HOME and XDG_DATA_HOME have to be set before processPlaces() is called, because
 * they decide which vCard folder is read.
 */
#include "contacts/contact_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "sample/backup_builder.h"
#include "tests/support/forked_child.h"
#include "tests/support/fixture_home.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

TEST(ContactNamesNormalize, keysAreTheLastTenNumberCharactersOrTheLowerCasedAddress) {
  struct Case {
    std::string handle;
    std::string key;
  };
  // A handle with an @ is lower-cased whole; from the others just the number characters are kept,
  // at most the last ten. For example, +44 20 7946 0018 has twelve digits, and dropping the
  // leading 44 leaves 2079460018. Shorter results such as 911 are not padded.
  const Case cases[] = {
      {"+1 (555) 010-4477", "5550104477"},
      {"5550104477", "5550104477"},
      {"+15550104477", "5550104477"},
      {"+44 20 7946 0018", "2079460018"},
      {"911", "911"},
      {"0123456789", "0123456789"},
      {"Anna.Lee@Example.COM", "anna.lee@example.com"},
      {"anna.lee@example.com", "anna.lee@example.com"},
      {"5550104477@Carrier.NET", "5550104477@carrier.net"},    // never reduced to digits
      {" Spaced@Example.com ", " spaced@example.com "},        // nothing trimmed
      {"\xC3\x89LODIE@EXEMPLE.FR", "\xC3\xA9lodie@exemple.fr"},  // full Unicode lower-casing
      {"\xD9\xA5\xD9\xA5\xD9\xA5 \xD9\xA0\xD9\xA1", "\xD9\xA5\xD9\xA5\xD9\xA5\xD9\xA0\xD9\xA1"},  // Arabic-Indic digits
      {"\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x95-0104477",
       "\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x95" "0104477"},       // fullwidth digits
      {"Room \xE2\x85\xAB \xC2\xBD", "\xE2\x85\xAB\xC2\xBD"},  // Roman numeral twelve, one half
      {"5\xEF\xB8\x8F\xE2\x83\xA3", "5\xEF\xB8\x8F\xE2\x83\xA3"},  // a keycap digit stays one whole character
      {"+1 (555) 0l0-AAAA", "155500"},  // letters fall away
      {"no digits here", ""},
      {"+()- ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    EXPECT_EQ(ContactNames::normalize(c.handle), c.key);
  }
}

TEST(ContactNamesNormalize, longNumbersKeepTheirLastTenCharacters) {
  // The handle holds sixteen digits, of which the first six, 004930, are dropped.
  EXPECT_EQ(ContactNames::normalize("00 49 30 1234 5678 90"), "1234567890");
  // Whole clusters count: ten Arabic-Indic digits after two Latin ones.
  std::string arabic;
  // Each of these digits takes two bytes in UTF-8, so the expected key is twenty bytes long.
  // Cutting by bytes would keep just five of them.
  for (int i = 0; i < 10; ++i) arabic += "\xD9\xA7";
  EXPECT_EQ(ContactNames::normalize("12" + arabic), arabic);
}

TEST(ContactNamesLookup, nameResolvesNormalisedHandlesAndFallsBackToTheHandle) {
  ContactNames names;
  names.map = {{"5550104477", "Anna Lee"}, {"bo@example.com", "Bo"}};
  struct Case {
    std::string handle;
    std::string name;
  };
  // The lookup goes through the normalised key, but a miss gives back the handle with its original
  // spacing and letter case.
  const Case cases[] = {
      {"+15550104477", "Anna Lee"},
      {"(555) 010-4477", "Anna Lee"},
      {"BO@Example.com", "Bo"},
      {"+1 555 010 9999", "+1 555 010 9999"},  // the handle itself, not its key
      {"Nobody@Example.com", "Nobody@Example.com"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    EXPECT_EQ(names.name(c.handle), c.name);
  }
}

TEST(ContactNamesLookup, anEmptyMapReturnsEveryHandleUnchanged) {
  const ContactNames names;
  EXPECT_EQ(names.name("+1 (555) 010-4477"), "+1 (555) 010-4477");
  EXPECT_EQ(names.name(""), "");
}

// "reception" has no number characters and so normalises to the empty key, as the empty handle
// does. An address keeps its text as key and does not match this entry.
TEST(ContactNamesLookup, theEmptyKeyNamesHandlesWithoutNumbers) {
  ContactNames names;
  names.map = {{"", "Front Desk"}};
  EXPECT_EQ(names.name("reception"), "Front Desk");
  EXPECT_EQ(names.name(""), "Front Desk");
  EXPECT_EQ(names.name("desk@example.com"), "desk@example.com");
}

// An address book folder of vCard files in a fresh temporary home.
class ContactNamesLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vantori-contacts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    setenv("HOME", home_.c_str(), 1);
    // Cleared for each test because theFolderFollowsXdgDataHome sets it for the whole process and
    // TearDown() leaves it in place.
    unsetenv("XDG_DATA_HOME");
    // This only names the folder. It comes into being with the first write(), so a test that
    // writes nothing runs without an address book.
    book_ = home_ / ".local/share/contacts";
  }

  void TearDown() override {
    std::error_code error;
    // A test may have locked book_ itself. Its bits are restored before the iterator steps into
    // it, otherwise the files inside could not be reached.
    for (auto it = fs::recursive_directory_iterator(home_, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    fs::remove_all(home_, error);
  }

  void write(const std::string& name, const std::string& bytes) {
    fs::create_directories((book_ / name).parent_path());
    // Opening the stream truncates an existing file, so writing the same name again replaces the
    // earlier cards.
    std::ofstream(book_ / name, std::ios::binary) << bytes;
  }

  static std::string card(const std::string& body) {
    // END follows the body directly, so the body has to finish with its own line break.
    return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + body + "END:VCARD\r\n";
  }

  // The map a process bound by permission bits (even as root) loads, as sorted "key=name;" entries;
  // std::nullopt when no such process can be made here.
  static std::optional<std::string> loadedUnderPermissions() {
    // The load itself has to happen inside the child, since that is the process the permission
    // bits apply to.
    return testing::inPermissionBoundChild([] {
      const auto map = ContactNames::load(testing::processPlaces().vcards).map;
      // The order of an unordered_map is unspecified, so the entries are sorted to give a string
      // that can be compared.
      const std::map<std::string, std::string> sorted(map.begin(), map.end());
      std::string out;
      for (const auto& [key, name] : sorted) out += key + "=" + name + ";";
      return out;
    });
  }

  fs::path home_;
  fs::path book_;
};

TEST_F(ContactNamesLoad, buildsTheMapFromEveryCardsNumbersAndAddresses) {
  // The four cards cover different spellings: grouped properties, an empty N with an organisation,
  // a version 2.1 name in quoted-printable, and a version 4.0 number written as a tel: URI.
  // Johnny's card has a number and an address, which makes five entries in all.
  write("apple.vcf", card("N:Appleseed;Johnny;;;\r\nitem1.TEL;type=CELL;type=VOICE;type=pref:+1 (555) 010-4477\r\n"
                          "item2.EMAIL;type=INTERNET:Johnny@Example.com\r\n") +
                         card("N:;;;;\r\nORG:Blue Bottle;\r\nTEL:+1 555 010 3000\r\n"));
  write("android/2024.vcf",
        "BEGIN:VCARD\r\nVERSION:2.1\r\n"
        "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=4D=C3=BC=6C=6C=65=72;=4A=C3=B6=72=67;;;\r\n"
        "TEL;CELL:+49 170 1234567\r\nEND:VCARD\r\n");
  write("v4.vcf", "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Zo\xC3\xAB Ng\r\nTEL;VALUE=uri;TYPE=cell:tel:+1-555-010-2233\r\n"
                  "END:VCARD\r\n");
  const ContactNames names = ContactNames::load(testing::processPlaces().vcards);
  const std::unordered_map<std::string, std::string> expected{
      {"5550104477", "Johnny Appleseed"},
      {"johnny@example.com", "Johnny Appleseed"},
      {"5550103000", "Blue Bottle"},
      {"1701234567", "J\xC3\xB6rg M\xC3\xBCller"},
      {"5550102233", "Zo\xC3\xAB Ng"},
  };
  EXPECT_EQ(names.map, expected);
  EXPECT_EQ(names.name("+15550104477"), "Johnny Appleseed");
  EXPECT_EQ(names.name("JOHNNY@example.com"), "Johnny Appleseed");
}

TEST_F(ContactNamesLoad, theFolderFollowsXdgDataHome) {
  const fs::path data = home_ / "data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  // write() builds its paths from book_, so it has to follow the new location. The folder still
  // lies under home_, where TearDown() removes it.
  book_ = data / "contacts";
  write("a.vcf", card("FN:Anna\r\nTEL:911\r\n"));
  EXPECT_EQ(ContactNames::load(testing::processPlaces().vcards).map, (std::unordered_map<std::string, std::string>{{"911", "Anna"}}));
}

TEST_F(ContactNamesLoad, nameJoinsGivenAndFamilyElseTakesTheOrganisation) {
  struct Case {
    std::string body;
    std::string name;
  };
  // Given and family name are joined by one space with the given name first, and an empty part
  // brings no space. " Anna " and " Lee " keep their own spaces, which makes three between them.
  // The organisation serves when no personal name is present, and of "Acme;Sales" just the first
  // component is used.
  const Case cases[] = {
      {"N:Lee;Anna;;;\r\nORG:Acme\r\n", "Anna Lee"},
      {"N:;Anna;;;\r\nORG:Acme\r\n", "Anna"},
      {"N:Lee;;;;\r\nORG:Acme\r\n", "Lee"},
      {"N: Lee ; Anna ;;;\r\n", " Anna   Lee "},  // nothing trimmed
      {"N:;;;;\r\nORG:Acme;Sales\r\n", "Acme"},
      {"ORG:Acme\r\n", "Acme"},
      {"FN:Anna Lee\r\nORG:Acme\r\n", "Anna Lee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each round overwrites the same file, so the map holds the current case alone.
    write("one.vcf", card(c.body + "TEL:+1 555 010 0001\r\n"));
    EXPECT_EQ(ContactNames::load(testing::processPlaces().vcards).map, (std::unordered_map<std::string, std::string>{{"5550100001", c.name}}));
  }
}

TEST_F(ContactNamesLoad, aContactWithoutAnyNameIsSkipped) {
  write("a.vcf", card("N:;;;;\r\nTEL:+1 555 010 0001\r\nEMAIL:ghost@example.com\r\n") +
                     card("TEL:+1 555 010 0002\r\n") + card("N:Real;Person;;;\r\nTEL:+1 555 010 0003\r\n"));
  // The two nameless cards leave no keys behind, not even with an empty name, so their handles
  // would still be shown as stored.
  EXPECT_EQ(ContactNames::load(testing::processPlaces().vcards).map, (std::unordered_map<std::string, std::string>{{"5550100003", "Person Real"}}));
}

TEST_F(ContactNamesLoad, laterEntriesReplaceEarlierOnes) {
  write("a.vcf", card("FN:First\r\nTEL:+1 555 010 0001\r\nEMAIL:shared@example.com\r\n") +
                     card("FN:Second\r\nTEL:(555) 010-0001\r\nEMAIL:Shared@Example.com\r\n"));
  write("b.vcf", card("FN:Third\r\nEMAIL:SHARED@example.com\r\n"));
  // Second replaces both of First's entries, because the two spellings of the number and of the
  // address give the same keys. Third, from the later file, brings just the address, so the number
  // stays with Second.
  const std::unordered_map<std::string, std::string> expected{{"5550100001", "Second"},
                                                              {"shared@example.com", "Third"}};
  EXPECT_EQ(ContactNames::load(testing::processPlaces().vcards).map, expected);
}

TEST_F(ContactNamesLoad, aNumberWithoutNumberCharactersGoesUnderTheEmptyKey) {
  write("a.vcf", card("FN:Front Desk\r\nTEL:RECEPTION\r\n"));
  const ContactNames names = ContactNames::load(testing::processPlaces().vcards);
  EXPECT_EQ(names.map, (std::unordered_map<std::string, std::string>{{"", "Front Desk"}}));
  // "lobby" has no number characters either, so it shares the empty key with RECEPTION and gets
  // the same name.
  EXPECT_EQ(names.name("lobby"), "Front Desk");
}

TEST_F(ContactNamesLoad, aCardThatCannotBeParsedIsSkippedAndTheRestLoad) {
  // The unfinished card is dropped at the next BEGIN without swallowing the card that starts
  // there, so After is kept and the number ending in 0002 is absent.
  write("a.vcf", card("FN:Before\r\nTEL:+1 555 010 0001\r\n") +
                     "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Broken\r\nTEL:+1 555 010 0002\r\n" +  // never ended
                     card("FN:After\r\nTEL:+1 555 010 0003\r\n"));
  // The explicit length of 20 keeps the zero bytes, at the first of which a plain conversion from
  // the literal would stop.
  write("b.vcf", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\x01\0", 20));
  write("c.vcf", card("FN:Other File\r\nTEL:+1 555 010 0004\r\n"));
  const std::unordered_map<std::string, std::string> expected{
      {"5550100001", "Before"}, {"5550100003", "After"}, {"5550100004", "Other File"}};
  EXPECT_EQ(ContactNames::load(testing::processPlaces().vcards).map, expected);
}

TEST_F(ContactNamesLoad, refusedAccessGivesAnEmptyMap) {
  EXPECT_TRUE(ContactNames::load(testing::processPlaces().vcards).map.empty());  // no folder at all
  // Only the parent is created, so that the next line can put a regular file where the folder
  // would be.
  fs::create_directories(book_.parent_path());
  std::ofstream(book_) << card("FN:Not A Folder\r\nTEL:911\r\n");
  EXPECT_TRUE(ContactNames::load(testing::processPlaces().vcards).map.empty());
}

TEST_F(ContactNamesLoad, anUnreadableFolderIsRefusedAccess) {
  write("a.vcf", card("FN:Anna\r\nTEL:911\r\n"));
  fs::permissions(book_, fs::perms::none);
  const auto loaded = loadedUnderPermissions();
  if (!loaded) GTEST_SKIP() << "permissions cannot be made to bind this user";
  // An empty string means that the child ran and loaded no names, whereas an empty optional has
  // already led to the skip above.
  EXPECT_EQ(*loaded, "");
}

TEST_F(ContactNamesLoad, anUnreadableFileDoesNotHideTheCardsAfterIt) {
  write("a.vcf", card("FN:Anna\r\nTEL:911\r\n"));
  write("b.vcf", card("FN:Bo\r\nTEL:112\r\n"));
  write("c.vcf", card("FN:Cy\r\nTEL:999\r\n"));
  fs::permissions(book_ / "b.vcf", fs::perms::none);
  const auto loaded = loadedUnderPermissions();
  if (!loaded) GTEST_SKIP() << "permissions cannot be made to bind this user";
  // Bo's number 112 is missing while Cy's file, which comes later in name order, still counts.
  EXPECT_EQ(*loaded, "911=Anna;999=Cy;");
}

}  // namespace
}  // namespace vantori

namespace vantori {
namespace {

TEST_F(ContactNamesLoad, aPhoneAddressBookNamesByTheVCardRuleAndNormalises) {
  const fs::path book = home_ / "phone" / "AddressBook.sqlitedb";
  // The entries go through the naming cases in turn: both names, a first name that beats the
  // organisation, a last name alone, and an organisation alone. The organisation has two numbers
  // and so fills two keys.
  testing::writeAddressBook(book, {
                                      {.first = "Ada", .last = "Lovelace", .phones = {"+1 (555) 010-4477"},
                                       .emails = {"Ada@Example.com"}},
                                      {.first = "Anna", .organization = "Acme", .phones = {"555 010 0001"}},
                                      {.last = "Lee", .phones = {"555 010 0002"}},
                                      {.organization = "Blue Bottle", .phones = {"+1 555 010 3000", "555-010-3001"}},
                                      {.phones = {"555 010 0009"}},  // no name: skipped
                                  });
  const std::unordered_map<std::string, std::string> expected{
      {"5550104477", "Ada Lovelace"}, {"ada@example.com", "Ada Lovelace"}, {"5550100001", "Anna"},
      {"5550100002", "Lee"},          {"5550103000", "Blue Bottle"},       {"5550103001", "Blue Bottle"},
  };
  // No vCard folder exists: the phone's address book alone grants access.
  EXPECT_EQ(ContactNames::loadWithPhoneBook(book, testing::processPlaces().vcards).map, expected);
  // Loading the vCard folder by itself gives nothing, which shows that the six entries above came
  // from the database.
  EXPECT_TRUE(ContactNames::load(testing::processPlaces().vcards).map.empty());
}

TEST_F(ContactNamesLoad, vCardsWinOverThePhoneAddressBookOnAClash) {
  const fs::path book = home_ / "phone" / "AddressBook.sqlitedb";
  testing::writeAddressBook(book, {{.first = "Phone", .last = "Name", .phones = {"+15550100001"}},
                                   {.first = "Only", .last = "Phone", .phones = {"+15550100002"}}});
  write("a.vcf", card("FN:Card Name\r\nTEL:(555) 010-0001\r\n"));
  // The clash is settled key by key: the card takes over the shared number, and the phone's other
  // contact stays.
  const std::unordered_map<std::string, std::string> expected{{"5550100001", "Card Name"},
                                                              {"5550100002", "Only Phone"}};
  EXPECT_EQ(ContactNames::loadWithPhoneBook(book, testing::processPlaces().vcards).map, expected);
}

TEST_F(ContactNamesLoad, aPhoneAddressBookThatIsNoneGivesNoNames) {
  const fs::path garbage = home_ / "AddressBook.sqlitedb";
  std::ofstream(garbage) << "not a database";
  // No vCard folder exists yet, so neither source has names to give, and the result is an empty
  // map and not a failure.
  EXPECT_TRUE(ContactNames::loadWithPhoneBook(garbage, testing::processPlaces().vcards).map.empty());
  EXPECT_TRUE(ContactNames::loadWithPhoneBook(home_ / "missing.sqlitedb", testing::processPlaces().vcards).map.empty());
  write("a.vcf", card("FN:Anna\r\nTEL:911\r\n"));
  // An unusable database does not keep the vCards from loading.
  EXPECT_EQ(ContactNames::loadWithPhoneBook(garbage, testing::processPlaces().vcards).map,
            (std::unordered_map<std::string, std::string>{{"911", "Anna"}}));
}

}  // namespace
}  // namespace vantori
