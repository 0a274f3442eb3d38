/*
 * Checks the Unicode text helpers: case mapping, grapheme splitting, numeric and blank tests,
 * canonical comparison, search folding, trimming, replacement and collation. Most tests run a
 * table of UTF-8 inputs, often written as byte escapes so that composed and decomposed forms stay
 * distinct in the source. Two tests change state of the whole process, the default ICU locale and
 * the locale environment variables, and leave it changed for tests that run after them.
 */
#include "platform/unicode_text.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace vantori {
namespace {

TEST(UnicodeText, lowercaseAppliesTheFullDefaultMapping) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The mapping can change the length and depends on context. The two bytes of İ become three, i
  // plus U+0307, and the last Σ of a word becomes ς (CF 82) rather than σ (CF 83).
  const Case cases[] = {
      {"Johnny@Example.COM", "johnny@example.com"},
      {"\xC3\x84RGER \xC3\x96L", "\xC3\xA4rger \xC3\xB6l"},            // ÄRGER ÖL
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                          // İ becomes i + combining dot
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                     // capital sharp s
      {"  KEEP  spaces ", "  keep  spaces "},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::lowercase(c.input), c.expected);
  }
}

TEST(UnicodeText, lowercaseIgnoresTheProcessLocale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(text::lowercase("ISTANBUL\xC3\x9C"), "istanbul\xC3\xBC");
}

TEST(UnicodeText, graphemesKeepUserPerceivedCharactersWhole) {
  struct Case {
    std::string input;
    std::vector<std::string> expected;
  };
  // A cluster may span several code points: CR LF stays one unit, two regional indicators form one
  // flag, and a zero width joiner binds woman and laptop into a single emoji.
  const Case cases[] = {
      {"ab", {"a", "b"}},
      {"a\r\nb\n", {"a", "\r\n", "b", "\n"}},
      {"e\xCC\x81x", {"e\xCC\x81", "x"}},                                          // e + combining acute
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA!", {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "!"}},  // flag DE
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"}},  // ZWJ
      {"5\xEF\xB8\x8F\xE2\x83\xA3", {"5\xEF\xB8\x8F\xE2\x83\xA3"}},               // keycap 5
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::vector<std::string_view> clusters = text::graphemes(c.input);
    // The clusters are string views, so they are copied into strings to compare with the expected
    // list.
    EXPECT_EQ(std::vector<std::string>(clusters.begin(), clusters.end()), c.expected);
  }
}

TEST(UnicodeText, numericTypeOfTheFirstCodePointCounts) {
  struct Case {
    std::string input;
    bool numeric;
  };
  // The code point that comes first decides, whatever follows it. The literal of the reversed
  // keycap is split in two because a hex escape takes in every hex digit after it, so an unsplit
  // \xA3 would swallow the 5.
  const Case cases[] = {
      {"7", true},
      {"\xD9\xA3", true},           // Arabic-Indic three
      {"\xEF\xBC\x95", true},       // fullwidth five
      {"\xE2\x85\xAB", true},       // Roman numeral twelve
      {"\xC2\xBD", true},           // vulgar fraction one half
      {"\xC2\xB2", true},           // superscript two
      {"\xE4\xB8\x89", true},       // CJK three
      {"5\xE2\x83\xA3", true},      // keycap: the digit comes first
      {"\xE2\x83\xA3" "5", false},  // a combining mark first
      {"a", false},
      {"+", false},
      {" ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::startsWithNumeric(c.input), c.numeric);
  }
}

TEST(UnicodeText, canonicalEquivalenceComparesComposedAndDecomposedForms) {
  // é as the single code point U+00E9 equals e followed by U+0301, although the bytes differ.
  EXPECT_TRUE(text::canonicallyEqual("Caf\xC3\xA9", "Cafe\xCC\x81"));
  EXPECT_TRUE(text::canonicallyEqual("", ""));
  EXPECT_FALSE(text::canonicallyEqual("Cafe", "Caf\xC3\xA9"));
  EXPECT_FALSE(text::canonicallyEqual("cafe", "Cafe"));
  // Compatibility forms are not canonical equivalents.
  EXPECT_FALSE(text::canonicallyEqual("\xEF\xAC\x81", "fi"));
}

TEST(UnicodeText, searchFormFoldsCaseAndDropsAccentsOfComposedAndDecomposedText) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Search form goes further than lowercase: İ yields i plus a combining dot, and the dot is then
  // dropped as a mark, so İstanbul matches istanbul. ø and ł have no decomposition into a base and
  // a mark, so they survive, while ó and ź in the same word become o and z. Text made of nothing
  // but marks folds to nothing.
  const Case cases[] = {
      {"R\u00E9union de No\u00EBl", "reunion de noel"},     // composed
      {"Re\u0301union de Noe\u0308l", "reunion de noel"},   // decomposed
      {"J\u00D6RG", "jorg"},
      {"\u00C5ngstr\u00F6m", "angstrom"},
      {"Stra\u00DFe", "strasse"},                          // full case folding
      {"\u0130stanbul", "istanbul"},                       // the dot of capital I is a mark
      {"\uFB01le \u2460", "file 1"},                        // compatibility forms: ligature, circled digit
      {"\u0391\u03B8\u03AE\u03BD\u03B1", "\u03B1\u03B8\u03B7\u03BD\u03B1"},  // Greek tonos dropped
      {"\u00F8re \u0142\u00F3d\u017A", "\u00F8re \u0142odz"},  // letters that are no base plus mark stay
      {"Milo \u2764\uFE0F", "milo \u2764"},                  // a variation selector is a mark
      {"Plain ASCII 42", "plain ascii 42"},
      {"\u0301", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::searchForm(c.input), c.expected);
  }
}

TEST(UnicodeText, blankMeansOnlyWhiteSpace) {
  struct Case {
    std::string input;
    bool blank;
  };
  // One character without the White_Space property is enough to make the text not blank; text with
  // no characters counts as blank.
  const Case cases[] = {
      {"", true},
      {" \t\r\n", true},
      {"\xC2\xA0\xE2\x80\xA8\xE3\x80\x80\xC2\x85", true},  // no-break space, line separator, ideographic space, NEL
      {" a ", false},
      {"\xE2\x80\x8B", false},  // zero width space is not White_Space
      {".", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::isBlank(c.input), c.blank);
  }
}

TEST(UnicodeText, trimSpacesRemovesSpaceSeparatorsAndTabsAtBothEnds) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Spaces inside the text are kept, as the two between Anna and Lee show. A line break also stops
  // the trimming.
  const Case cases[] = {
      {"  Anna  Lee \t", "Anna  Lee"},
      {"\xC2\xA0\xE3\x80\x80Tokyo\xE2\x80\x83", "Tokyo"},  // no-break, ideographic and em spaces
      {"\nline\n", "\nline\n"},                            // line breaks are not space separators
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::trimSpaces(c.input), c.expected);
  }
}

TEST(UnicodeText, controlAndFormatCharactersAndExtrasBecomeUnderscores) {
  struct Case {
    std::string input;
    // Further code points to replace, beyond the control and format characters.
    std::u32string extra;
    std::string expected;
  };
  // Replacement works per code point, not per byte: the three bytes of U+200E become one
  // underscore. Slash and colon are replaced because the extra set lists them, while letters and
  // emoji pass through.
  const Case cases[] = {
      {"a\x07" "b\nc", U"", "a_b_c"},
      {"x\xE2\x80\x8Ey\xEF\xBB\xBFz", U"", "x_y_z"},  // LEFT-TO-RIGHT MARK and BOM are Cf
      {"Mom / Dad: \xF0\x9F\x98\x80", U"/:", "Mom _ Dad_ \xF0\x9F\x98\x80"},
      {"Zo\xC3\xAB", U"", "Zo\xC3\xAB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::replaceControlFormatAnd(c.input, c.extra), c.expected);
  }
}

TEST(UnicodeText, collationLocaleComesFromTheFirstSetVariable) {
  struct Case {
    std::string lcAll, lcCollate, lang;
    std::string expected;
  };
  // An empty variable counts as unset, and the first one that is set decides alone. LC_ALL=C
  // therefore gives no locale even though LC_COLLATE names German. The codeset after the dot and
  // the modifier after @ are cut off.
  const Case cases[] = {
      {"sv_SE.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", "sv_SE"},
      {"", "de_DE.utf8", "en_US.UTF-8", "de_DE"},
      {"", "", "fr_FR.UTF-8@euro", "fr_FR"},
      {"", "", "de_AT@euro", "de_AT"},
      {"", "", "en_GB", "en_GB"},
      {"C", "de_DE.UTF-8", "", ""},
      {"", "POSIX", "", ""},
      {"", "", "C.UTF-8", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lcAll + "|" + c.lcCollate + "|" + c.lang);
    EXPECT_EQ(text::collationLocale(c.lcAll, c.lcCollate, c.lang), c.expected);
  }
}

TEST(UnicodeText, collatorIgnoresCaseButKeepsAccents) {
  const text::Collator collator("en_US");
  EXPECT_EQ(collator.compare("alpha", "Alpha"), 0);
  EXPECT_LT(collator.compare("alpha", "beta"), 0);
  EXPECT_GT(collator.compare("beta", "Alpha"), 0);
  EXPECT_NE(collator.compare("resume", "r\xC3\xA9sum\xC3\xA9"), 0);
  // The accent breaks the tie between otherwise equal words, with the plain form first.
  EXPECT_LT(collator.compare("resume", "r\xC3\xA9sum\xC3\xA9"), 0);

  std::vector<std::string> names{"beta", "Alpha", "alpha"};
  // Alpha and alpha compare as equal, so the stable sort is what keeps them in input order; with
  // std::sort their order would be unspecified.
  std::stable_sort(names.begin(), names.end(),
                   [&](const std::string& a, const std::string& b) { return collator.compare(a, b) < 0; });
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
}

TEST(UnicodeText, collatorFollowsTheLocalesOrder) {
  // Swedish sorts ä after z; German sorts it with a.
  const std::string aUmlaut = "\xC3\xA4pple";
  // The same pair is compared under both locales, so the opposite signs can come from nothing but
  // the locale's rules.
  EXPECT_GT(text::Collator("sv_SE").compare(aUmlaut, "zebra"), 0);
  EXPECT_LT(text::Collator("de_DE").compare(aUmlaut, "zebra"), 0);
}

TEST(UnicodeText, defaultCollatorUsesTheProcessLocaleFromTheEnvironment) {
  const std::string aUmlaut = "\xC3\xA4pple";
  // Clearing LC_ALL lets LC_COLLATE decide, whatever environment the tests were started in. LANG
  // names German, which would sort ä before z, so the Swedish result shows that LC_COLLATE comes
  // before LANG.
  setenv("LC_ALL", "", 1);
  setenv("LC_COLLATE", "sv_SE.UTF-8", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_GT(text::Collator().compare(aUmlaut, "zebra"), 0);
  // C names no language, and the resulting order puts ä near a while still ignoring case.
  setenv("LC_COLLATE", "C", 1);
  const text::Collator root;
  EXPECT_LT(root.compare(aUmlaut, "zebra"), 0);
  EXPECT_EQ(root.compare("ALPHA", "alpha"), 0);
}

}  // namespace
}  // namespace vantori
