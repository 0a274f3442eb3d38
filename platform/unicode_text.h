#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Unicode operations over UTF-8 text, built on ICU. Inputs are valid UTF-8 (repair first).
namespace vantori::text {

// Full Unicode default lower-case mapping of every character (locale-independent).
std::string lowercase(std::string_view s);

// The user-perceived characters (extended grapheme clusters) of `s`, in order.
std::vector<std::string_view> graphemes(std::string_view s);

// True when the first code point of `s` has a Unicode numeric type (decimal, digit or numeric).
bool startsWithNumeric(std::string_view s);

// True when `a` and `b` are canonically equivalent (equal after NFC).
bool canonicallyEqual(std::string_view a, std::string_view b);

// `s` as a search compares it: case-folded, compatibility-decomposed (NFKD) and without marks
// (categories Mn, Mc, Me), so that "R\u00E9union", "REUNION" and a decomposed "Re\u0301union" all give
// "reunion", and "J\u00F6rg" gives "jorg".
std::string searchForm(std::string_view s);

// True when `s` is empty or consists only of White_Space characters (spaces and line breaks).
bool isBlank(std::string_view s);

// `s` without leading and trailing space separators (category Zs) and horizontal tabs.
std::string trimSpaces(std::string_view s);

// `s` with every character of category Cc or Cf, and every character in `extra`, replaced by one "_".
std::string replaceControlFormatAnd(std::string_view s, std::u32string_view extra);

// The ICU locale id for collation from the values of LC_ALL, LC_COLLATE and LANG (the first
// non-empty one wins), without encoding or modifier; "" (the root locale) for "C", "POSIX" or none.
std::string collationLocale(std::string_view lcAll, std::string_view lcCollate, std::string_view lang);

// Compares texts in a locale's collation order at secondary strength: case is ignored,
// accents and other differences count.
class Collator {
 public:
  // `locale` as an ICU locale id ("en_US", "de"); empty means the process locale.
  explicit Collator(const std::string& locale = {});
  ~Collator();
  Collator(const Collator&) = delete;
  Collator& operator=(const Collator&) = delete;

  // Negative, zero or positive as `a` sorts before, with, or after `b`.
  int compare(std::string_view a, std::string_view b) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantori::text
