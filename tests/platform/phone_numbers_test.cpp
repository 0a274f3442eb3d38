#include "platform/phone_numbers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantori {
namespace {

TEST(PhoneNumbers, numbersAreReadWithTheDiallingConventionsOfTheRegion) {
  struct Case {
    std::string number;
    std::string region;
    std::optional<std::string> e164;
  };
  const Case cases[] = {
      {"06 12 34 56 78", "FR", "+33612345678"},
      {"+33 6 12 34 56 78", "", "+33612345678"},
      {"0033 6 12 34 56 78", "FR", "+33612345678"},   // the international prefix of the region
      {"00 33 6 12 34 56 78", "DE", "+33612345678"},
      {"06 12 34 56 78", "", std::nullopt},           // no region: a national number means nothing
      {"612 34 56 78", "ES", "+34612345678"},
      {"347 123 4567", "IT", "+393471234567"},
      {"06 1234 5678", "IT", "+390612345678"},        // Italy keeps the leading 0
      {"0151 23456789", "DE", "+4915123456789"},
      {"030 1234567", "DE", "+49301234567"},
      {"020 7946 0958", "GB", "+442079460958"},
      {"(202) 555-0123", "US", "+12025550123"},
      {"+1 207 946 0958", "GB", "+12079460958"},      // a country code wins over the region
      {"\xEF\xBC\x90\xEF\xBC\x96 12 34 56 78", "FR", "+33612345678"},  // fullwidth digits
      {"+1 (555) 010-4477", "US", std::nullopt},     // a fictional range is no valid number
      {"911", "US", std::nullopt},
      {"12", "FR", std::nullopt},
      {"call me", "FR", std::nullopt},
      {"", "FR", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number + " in '" + c.region + "'");
    EXPECT_EQ(phone_numbers::e164(c.number, c.region), c.e164);
  }
}

TEST(PhoneNumbers, aRegionIsTwoLettersWithANumberingPlan) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"FR", "FR"}, {"fr", "FR"}, {"gB", "GB"}, {"MG", "MG"},
      {"ZZ", std::nullopt},  // libphonenumber's "unknown"
      {"XQ", std::nullopt}, {"FRA", std::nullopt}, {"F", std::nullopt}, {"", std::nullopt},
      {"F1", std::nullopt}, {"\xC3\x89S", std::nullopt}, {"001", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(phone_numbers::regionCode(c.text), c.code);
  }
}

TEST(PhoneNumbers, theRegionComesFromThePreferenceElseTheTelephoneLocale) {
  struct Case {
    std::optional<std::string> preference;
    std::string lcAll, lcTelephone, lang;
    std::string region;
  };
  const Case cases[] = {
      {std::nullopt, "", "", "fr_FR.UTF-8", "FR"},
      {std::nullopt, "", "es_ES.UTF-8", "fr_FR.UTF-8", "ES"},   // LC_TELEPHONE before LANG
      {std::nullopt, "it_IT.UTF-8", "es_ES.UTF-8", "", "IT"},   // LC_ALL before both
      {std::nullopt, "", "", "de_DE@euro", "DE"},
      {std::nullopt, "", "", "en_GB", "GB"},
      {std::nullopt, "", "", "sr_RS.UTF-8@latin", "RS"},
      {std::nullopt, "", "", "en", ""},                         // a language without a territory
      {std::nullopt, "", "", "es_419.UTF-8", ""},               // a territory that is no region
      {std::nullopt, "", "", "C.UTF-8", ""},
      {std::nullopt, "POSIX", "", "fr_FR.UTF-8", ""},           // LC_ALL rules even when it names none
      {std::nullopt, "", "", "", ""},
      {"GB", "", "", "fr_FR.UTF-8", "GB"},
      {"us", "", "", "", "US"},
      {"", "", "", "fr_FR.UTF-8", "FR"},                        // an empty preference is no preference
      {"France", "", "", "fr_FR.UTF-8", "FR"},                  // nor is one that is not a region
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preference.value_or("(none)") + " / " + c.lcAll + " / " + c.lcTelephone + " / " + c.lang);
    EXPECT_EQ(phone_numbers::userRegion(c.preference, c.lcAll, c.lcTelephone, c.lang), c.region);
    if (!c.preference) {
      EXPECT_EQ(phone_numbers::regionFromLocale(c.lcAll, c.lcTelephone, c.lang), c.region);
    }
  }
}

TEST(PhoneNumbers, theDataIdentityNamesTheLoadedLibraryAndStaysTheSame) {
  const std::string identity = phone_numbers::dataIdentity();
  EXPECT_NE(identity.find("phonenumber"), std::string::npos) << identity;
  EXPECT_EQ(phone_numbers::dataIdentity(), identity);
}

}  // namespace
}  // namespace vantori
