/*
 * Feeds whole vCard texts to vcard::parse and compares the returned list with cards written out by
 * hand, so a field left out of an expected card must be empty in the result. The first tests use
 * cards in the styles of different exporters and versions 2.1, 3.0 and 4.0. The later ones take
 * one rule at a time: unfolding, escapes, charsets, line endings, unfinished cards and nesting.
 * Nearly all compare complete cards in file order, so an extra, missing or reordered phone number
 * fails as surely as a wrong one.
 */
#include "contacts/vcard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantori {
namespace {

using vcard::Card;

// Joins lines with CR LF, as most exporters write them.
std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

// A prefix such as item1. before a property name is a group label and must not hide the TEL or
// EMAIL behind it. The indented lines continue the PHOTO value and are dropped along with it.
TEST(VCard, readsAnAppleContactsCard) {
  const std::string file = crlf({
      "BEGIN:VCARD",
      "VERSION:3.0",
      "PRODID:-//Apple Inc.//macOS 13.4//EN",
      "N:Appleseed;Johnny;Q.;Dr.;",
      "FN:Dr. Johnny Q. Appleseed",
      "ORG:Orchard Works;Seeds",
      "item1.TEL;type=CELL;type=VOICE;type=pref:+1 (555) 010-4477",
      "item1.X-ABLabel:_$!<Mobile>!$_",
      "TEL;type=HOME;type=VOICE:(555) 010-9999",
      "item2.EMAIL;type=INTERNET;type=pref:Johnny@Example.com",
      "item2.X-ABLabel:_$!<Home>!$_",
      "item3.ADR;type=HOME;type=pref:;;1 Infinite Loop;Cupertino;CA;95014;United States",
      "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQAASABIAAD/4QBMRXhpZgAATU0AKgAAAAgAAYdpAAQAAAA",
      " BAAAAGgAAAAAAA6ABAAMAAAABAAEAAKACAAQAAAABAAAAZKADAAQAAAABAAAAZAAAAAD/7QA4UGhv",
      " dG9zaG9wIDMuMAA4QklNBAQAAAAAAAA4QklNBCUAAAAAABDUHYzZjwCyBOmACZjs+EJ+",
      "X-ABUID:6A2B2A6C-1C8B-4A93-9E44-0E3B5A8F9D11:ABPerson",
      "END:VCARD",
  });
  // N lists the family name first, then the given name. The middle name Q. and the prefix Dr. have
  // no place in the result, and ORG gives just its first part, so Seeds is dropped. Phone numbers
  // keep their file order and their punctuation.
  const std::vector<Card> expected{{
      .givenName = "Johnny",
      .familyName = "Appleseed",
      .organizationName = "Orchard Works",
      .phoneNumbers = {"+1 (555) 010-4477", "(555) 010-9999"},
      .emailAddresses = {"Johnny@Example.com"},
  }};
  EXPECT_EQ(vcard::parse(file), expected);
}

// The N line is present though all its parts are empty, so FN does not stand in for it: the
// company name must appear as the organization and not also as a given name. The semicolon that
// ends ORG opens an empty second part, which adds nothing.
TEST(VCard, readsAnAppleCompanyCardWithAnEmptyName) {
  const std::string file = crlf({
      "BEGIN:VCARD",
      "VERSION:3.0",
      "N:;;;;",
      "FN:Blue Bottle Caf\xC3\xA9",
      "ORG:Blue Bottle Caf\xC3\xA9;",
      "item1.TEL;type=WORK;type=VOICE;type=pref:+1 555 010 3000",
      "X-ABShowAs:COMPANY",
      "END:VCARD",
  });
  const std::vector<Card> expected{{
      .organizationName = "Blue Bottle Caf\xC3\xA9",
      .phoneNumbers = {"+1 555 010 3000"},
  }};
  EXPECT_EQ(vcard::parse(file), expected);
}

// Two cards in one file must come out as two entries in the same order. The backslash before the
// comma in ORG is an escape and vanishes, while the comma stays in the name.
TEST(VCard, readsAGoogleContactsExport) {
  // The literals are split after \xAD because a hex escape in C++ takes in as many hex digits as
  // follow, and the next letter, a, is one.
  const std::string file = crlf({
      "BEGIN:VCARD",
      "VERSION:3.0",
      "FN:Ana Mar\xC3\xAD" "a P\xC3\xA9rez",
      "N:P\xC3\xA9rez;Ana Mar\xC3\xAD" "a;;;",
      "EMAIL;TYPE=INTERNET;TYPE=HOME:ana.perez@example.com",
      "EMAIL;TYPE=INTERNET;TYPE=WORK:ana@perez-hijos.example",
      "TEL;TYPE=CELL:+44 20 7946 0018",
      "ORG:P\xC3\xA9rez\\, Hijos y Asociados",
      "NOTE:Met at the conference\\nsecond line",
      "CATEGORIES:myContacts",
      "END:VCARD",
      "BEGIN:VCARD",
      "VERSION:3.0",
      "FN:Li Wei",
      "N:Li;Wei;;;",
      "TEL;TYPE=CELL:+86 139 1099 8888",
      "CATEGORIES:myContacts",
      "END:VCARD",
  });
  const std::vector<Card> expected{
      {.givenName = "Ana Mar\xC3\xAD" "a",
       .familyName = "P\xC3\xA9rez",
       .organizationName = "P\xC3\xA9rez, Hijos y Asociados",
       .phoneNumbers = {"+44 20 7946 0018"},
       .emailAddresses = {"ana.perez@example.com", "ana@perez-hijos.example"}},
      {.givenName = "Wei", .familyName = "Li", .phoneNumbers = {"+86 139 1099 8888"}},
  };
  EXPECT_EQ(vcard::parse(file), expected);
}

// In quoted-printable text each =XX is one byte, so =C3=BC gives the two bytes of ü. The
// semicolons in N are not encoded and still separate the parts. Version 2.1 also allows bare
// parameters such as CELL, without TYPE= in front.
TEST(VCard, readsAnAndroidQuotedPrintableCard) {
  // An equals sign at the end of a line is a soft break: the value goes on in the next line, with
  // no indent to show it. ORG thus joins =63=68 and =6D=69=64=74 into the end of Schmidt, and the
  // second NOTE line must not be read as a property.
  const std::string file = crlf({
      "BEGIN:VCARD",
      "VERSION:2.1",
      "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=4D=C3=BC=6C=6C=65=72;=4A=C3=B6=72=67;;;",
      "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=4A=C3=B6=72=67=20=4D=C3=BC=6C=6C=65=72",
      "TEL;CELL;PREF:+49 170 1234567",
      "TEL;HOME:030 1234567",
      "EMAIL;HOME:joerg@example.de",
      "ORG;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=42=C3=A4=63=6B=65=72=65=69=20=53=63=68=",
      "=6D=69=64=74",
      "NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=4C=61=6E=67=65=20=4E=6F=74=69=7A=20=",
      "=6D=69=74=20=55=6D=62=72=75=63=68",
      "PHOTO;ENCODING=BASE64;JPEG:/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgICAgMCAgIDAwMD",
      "    BAYEBAQEBAgGBgUGCQgKCgkICQkKDA8MCgsOCwkJDRENDg8QEBEQCgwSExIQEw8QEBD/",
      "",
      "END:VCARD",
  });
  const std::vector<Card> expected{{
      .givenName = "J\xC3\xB6rg",
      .familyName = "M\xC3\xBCller",
      .organizationName = "B\xC3\xA4" "ckerei Schmidt",
      .phoneNumbers = {"+49 170 1234567", "030 1234567"},
      .emailAddresses = {"joerg@example.de"},
  }};
  EXPECT_EQ(vcard::parse(file), expected);
}

// Without an N line the whole FN becomes the given name; it is not split at the space. The tel:
// scheme is removed from the URI values, but what follows the number stays, as in
// +1-555-010-4455;ext=12. The third number has no scheme and passes through as it is.
TEST(VCard, readsAVersionFourCardWithTelUrisAndNoN) {
  const std::string file = crlf({
      "BEGIN:VCARD",
      "VERSION:4.0",
      "FN:Zo\xC3\xAB Ng",
      "TEL;VALUE=uri;TYPE=cell:tel:+1-555-010-2233",
      "TEL;VALUE=uri;PREF=1;TYPE=\"voice,home\":tel:+1-555-010-4455;ext=12",
      "TEL;TYPE=work:+1 555 010 6677",
      "EMAIL;TYPE=work:zoe@example.org",
      "END:VCARD",
  });
  const std::vector<Card> expected{{
      .givenName = "Zo\xC3\xAB Ng",
      .phoneNumbers = {"+1-555-010-2233", "+1-555-010-4455;ext=12", "+1 555 010 6677"},
      .emailAddresses = {"zoe@example.org"},
  }};
  EXPECT_EQ(vcard::parse(file), expected);
}

// The order of the two lines must not matter, so the choice between N and FN can be made only once
// the card is complete.
TEST(VCard, formattedNameStandsInOnlyWhenTheCardHasNoN) {
  struct Case {
    std::string name;
    std::string body;
    Card expected;
  };
  // The last case expects one card with no fields set, not an empty list: an N with empty parts
  // still counts as present and keeps FN out.
  const Case cases[] = {
      {"N and FN", "N:Lee;Anna;;;\r\nFN:Dr. Anna Lee\r\n", {.givenName = "Anna", .familyName = "Lee"}},
      {"FN before N", "FN:Dr. Anna Lee\r\nN:Lee;Anna;;;\r\n", {.givenName = "Anna", .familyName = "Lee"}},
      {"FN only", "FN:Anna Lee\r\n", {.givenName = "Anna Lee"}},
      {"escaped FN", "FN:Lee\\, Anna\r\n", {.givenName = "Lee, Anna"}},
      {"family only", "N:Lee\r\n", {.familyName = "Lee"}},
      {"empty N", "N:;;;;\r\nFN:Anna Lee\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vcard::parse("BEGIN:VCARD\r\nVERSION:4.0\r\n" + c.body + "END:VCARD\r\n"),
              std::vector<Card>{c.expected});
  }
}

// A fold is a line break followed by one space or tab, and all of these are removed. Joining has
// to happen on raw bytes before UTF-8 is checked, or the separated C3 and A1 would each be
// replaced as invalid. It also has to come before names are looked up, because EMA and IL form one
// property name.
TEST(VCard, unfoldsFoldedLines) {
  // The fold splits a two-byte character, as exporters that fold at 75 octets do.
  const std::string file =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Gonz\xC3\r\n \xA1lez Iglesias;Mar\r\n\tta;;;\r\n"
      "EMA\r\n IL:marta.gonzalez@exa\r\n mple.com\r\nEND:VCARD\r\n";
  const std::vector<Card> expected{{
      .givenName = "Marta",
      .familyName = "Gonz\xC3\xA1lez Iglesias",
      .emailAddresses = {"marta.gonzalez@example.com"},
  }};
  EXPECT_EQ(vcard::parse(file), expected);
}

// Values must be split at bare semicolons before escapes are undone. In the other order O\;Neil
// would break into two parts and Neil, Jr. would end up as the given name. The doubled backslash
// becomes one, and \n becomes a real line break.
TEST(VCard, undoesEscapesInStructuredAndTextValues) {
  const std::string file = crlf({
      "BEGIN:VCARD",
      "VERSION:3.0",
      "N:O\\;Neil\\, Jr.;Back\\\\slash\\nNext;;;",
      "ORG:Smith\\; Sons\\, Ltd.;Department",
      "EMAIL:odd\\,name@example.com",
      "END:VCARD",
  });
  const std::vector<Card> expected{{
      .givenName = "Back\\slash\nNext",
      .familyName = "O;Neil, Jr.",
      .organizationName = "Smith; Sons, Ltd.",
      .emailAddresses = {"odd,name@example.com"},
  }};
  EXPECT_EQ(vcard::parse(file), expected);
}

// Names, parameters and the BEGIN and END markers are given in lower or mixed case, and lines end
// in a bare LF. The group label Item7. is dropped whatever its case.
TEST(VCard, propertyNamesAndParametersIgnoreCase) {
  const std::string file =
      "begin:vcard\nversion:3.0\nn:Kim;Min-jun;;;\nItem7.Tel;Type=cell:010-1234-5678\n"
      "email;type=internet:minjun@example.kr\nOrg:Hanbit\nend:vcard\n";
  const std::vector<Card> expected{{
      .givenName = "Min-jun",
      .familyName = "Kim",
      .organizationName = "Hanbit",
      .phoneNumbers = {"010-1234-5678"},
      .emailAddresses = {"minjun@example.kr"},
  }};
  EXPECT_EQ(vcard::parse(file), expected);
}

// The value starts at the first colon outside quotes. Cutting at the very first colon would give a
// value that begins with label and still contains VALUE=uri.
TEST(VCard, quotedParameterValuesMayHoldColonsAndSemicolons) {
  const std::string file = crlf({
      "BEGIN:VCARD",
      "VERSION:4.0",
      "FN:Quoted",
      "TEL;TYPE=\"cell;odd:label\";VALUE=uri:tel:+1-555-010-8080",
      "END:VCARD",
  });
  // A fatal check, because the next line indexes the first card.
  ASSERT_EQ(vcard::parse(file).size(), 1u);
  EXPECT_EQ(vcard::parse(file)[0].phoneNumbers, std::vector<std::string>{"+1-555-010-8080"});
}

// FF can never occur in UTF-8, and the C3 lacks its second byte, so each becomes the replacement
// character EF BF BD while the text around it survives. Bytes in a declared charset are converted
// instead: E9 in ISO-8859-1 becomes C3 A9. QUOTED-PRINTABLE must also be recognized without
// ENCODING= in front, so that =2B=33=33 gives +33.
TEST(VCard, repairsInvalidUtf8AndConvertsOtherCharsets) {
  const std::string file = crlf({
      "BEGIN:VCARD",
      "VERSION:2.1",
      "N:Bad\xFF;Name\xC3;;;",
      "ORG;CHARSET=ISO-8859-1:Caf\xE9 M\xFC" "ller",
      "TEL;CELL;CHARSET=UTF-8;QUOTED-PRINTABLE:=2B=33=33 1 23",
      "END:VCARD",
  });
  const std::vector<Card> expected{{
      .givenName = "Name\xEF\xBF\xBD",
      .familyName = "Bad\xEF\xBF\xBD",
      .organizationName = "Caf\xC3\xA9 M\xC3\xBCller",
      .phoneNumbers = {"+33 1 23"},
  }};
  EXPECT_EQ(vcard::parse(file), expected);
}

// The same card is encoded in four ways and must parse to the same result. The case without a byte
// order mark leaves nothing but the pattern of zero bytes to reveal UTF-16.
TEST(VCard, readsFilesWithAByteOrderMarkOrInUtf16) {
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:W\xC3\xBC;Li;;;\r\nTEL:+1 555 010 1212\r\nEND:VCARD\r\n";
  const std::vector<Card> expected{{.givenName = "Li", .familyName = "W\xC3\xBC", .phoneNumbers = {"+1 555 010 1212"}}};
  const auto utf16 = [&](bool littleEndian, bool bom) {
    std::string out = bom ? (littleEndian ? "\xFF\xFE" : "\xFE\xFF") : "";
    for (std::size_t i = 0; i < card.size(); ++i) {
      // Every character of the card lies in the first 256 code points: ü is C3 BC in UTF-8.
      unsigned char c = static_cast<unsigned char>(card[i]);
      // Folds a two-byte sequence led by C3 into one code point and steps over its second byte: BC
      // & 3F is 3C, and C0 | 3C is FC, which is ü. Another lead byte would come out wrong, so the
      // card may hold no other non-ASCII characters.
      if (c == 0xC3) c = static_cast<unsigned char>(0xC0 | (static_cast<unsigned char>(card[++i]) & 0x3F));
      // The braces build a string of exactly two chars, zero byte included; a literal converted
      // from a C string would stop at the zero.
      out += littleEndian ? std::string{static_cast<char>(c), '\0'} : std::string{'\0', static_cast<char>(c)};
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + card},
      {"UTF-16LE with BOM", utf16(true, true)},
      {"UTF-16BE with BOM", utf16(false, true)},
      {"UTF-16LE without BOM", utf16(true, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vcard::parse(c.bytes), expected);
  }
}

// The three cards end their lines with CR LF, LF and CR alone, and the last has no line break
// after END. The END before any BEGIN must not produce a card, nor may the VCALENDAR pair be taken
// for one.
TEST(VCard, readsSeveralCardsAndIgnoresWhatLiesBetween) {
  const std::string file =
      "Exported from somewhere\r\n\r\n"
      "END:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:One\r\nEND:VCARD\r\n"
      "random words without a colon\r\n"
      "X-STRAY:property outside a card\r\n"
      "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"
      "BEGIN:VCARD\nVERSION:3.0\nFN:Two\nEND:VCARD\n"
      "BEGIN:VCARD\rVERSION:3.0\rFN:Three\rEND:VCARD";
  const std::vector<Card> expected{{.givenName = "One"}, {.givenName = "Two"}, {.givenName = "Three"}};
  EXPECT_EQ(vcard::parse(file), expected);
}

// A card joins the result only at its END line. A new BEGIN discards the card still open, so the
// number from Cut must not leak into Next.
TEST(VCard, aCardWithoutItsEndIsSkipped) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<Card> expected;
  };
  // The PNG header contains zero bytes, so its length of 16 is passed explicitly; otherwise the
  // string would end at the first of them.
  const Case cases[] = {
      {"cut off at the end of the file",
       "BEGIN:VCARD\r\nFN:Whole\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:Cut\r\nTEL:+1 555 010 0000\r\n",
       {{.givenName = "Whole"}}},
      {"followed by the next card",
       "BEGIN:VCARD\r\nFN:Cut\r\nTEL:+1 555 010 0000\r\nBEGIN:VCARD\r\nFN:Next\r\nEND:VCARD\r\n",
       {{.givenName = "Next"}}},
      {"only a begin line", "BEGIN:VCARD", {}},
      {"empty file", "", {}},
      {"not a vCard at all", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vcard::parse(c.file), c.expected);
  }
}

// The nested card can begin on the AGENT line itself or on the line below. In both forms the inner
// END closes just the inner card, so the telephone line after it still belongs to Boss, and
// nothing of the assistant is returned.
TEST(VCard, anEmbeddedAgentCardStaysInsideItsCard) {
  const std::string inlineBegin = crlf({
      "BEGIN:VCARD",
      "VERSION:2.1",
      "N:Boss;Big;;;",
      "AGENT:BEGIN:VCARD",
      "N:Assistant;Amy;;;",
      "END:VCARD",
      "TEL:+1 555 010 8888",
      "END:VCARD",
  });
  EXPECT_EQ(vcard::parse(inlineBegin),
            (std::vector<Card>{{.givenName = "Big", .familyName = "Boss", .phoneNumbers = {"+1 555 010 8888"}}}));
  // Here BEGIN inside an open card follows an empty AGENT, so it nests instead of discarding the
  // outer card. The card After shows that the nesting is fully closed again by the second END.
  const std::string file = crlf({
      "BEGIN:VCARD",
      "VERSION:2.1",
      "N:Boss;Big;;;",
      "AGENT:",
      "BEGIN:VCARD",
      "VERSION:2.1",
      "N:Assistant;Amy;;;",
      "TEL:+1 555 010 7777",
      "END:VCARD",
      "TEL:+1 555 010 8888",
      "END:VCARD",
      "BEGIN:VCARD",
      "N:After;Al;;;",
      "END:VCARD",
  });
  const std::vector<Card> expected{
      {.givenName = "Big", .familyName = "Boss", .phoneNumbers = {"+1 555 010 8888"}},
      {.givenName = "Al", .familyName = "After"},
  };
  EXPECT_EQ(vcard::parse(file), expected);
}

// Each of the four values must vanish without leaving an empty string in the lists: two are blank,
// one is marked as base64, and tel: has nothing left once the scheme is removed. The card itself
// stays, with its name.
TEST(VCard, emptyAndBinaryValuesAreLeftOut) {
  const std::string file = crlf({
      "BEGIN:VCARD",
      "VERSION:3.0",
      "N:Empty;Values;;;",
      "TEL;TYPE=CELL:",
      "EMAIL:",
      "TEL;ENCODING=b:KzEgNTU1IDAxMCAxMjM0",
      "TEL:tel:",
      "END:VCARD",
  });
  const std::vector<Card> expected{{.givenName = "Values", .familyName = "Empty"}};
  EXPECT_EQ(vcard::parse(file), expected);
}

// The size together with the last card shows that nothing was dropped or merged on the way: card
// 4999 must carry the number 1000000 + 4999 = 1004999.
TEST(VCard, readsThousandsOfCards) {
  std::string file;
  for (int i = 0; i < 5000; ++i) {
    file += "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Family" + std::to_string(i) + ";Given;;;\r\nTEL;TYPE=CELL:+1 555 " +
            std::to_string(1000000 + i) + "\r\nEND:VCARD\r\n";
  }
  const std::vector<Card> cards = vcard::parse(file);
  ASSERT_EQ(cards.size(), 5000u);
  EXPECT_EQ(cards[4999].familyName, "Family4999");
  EXPECT_EQ(cards[4999].phoneNumbers, std::vector<std::string>{"+1 555 1004999"});
}

}  // namespace
}  // namespace vantori
