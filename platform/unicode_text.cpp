/*
 * Unicode operations on UTF-8 text through ICU: case, clusters, comparison, search forms, trimming
 * and ordering. Several functions answer pure ASCII input without ICU, and the scanning ones walk
 * the text with nextCodePoint. Where ICU reports a failure, a simpler result is given instead,
 * such as single code points, lower case or byte order.
 */
#include "platform/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "platform/process_locale.h"

namespace vantori::text {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

// The code point at `i` (advanced past it); ill-formed bytes read as U+FFFD.
UChar32 nextCodePoint(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  auto index = static_cast<std::int32_t>(i);
  // Moves index past at least one byte, even for ill-formed input, so loops built on this function
  // end. Ill-formed bytes set c negative. There must be a byte left at i.
  U8_NEXT(s.data(), index, static_cast<std::int32_t>(s.size()), c);
  i = static_cast<std::size_t>(index);
  return c < 0 ? kReplacement : c;
}

void appendCodePoint(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, c);  // c is a valid code point and the buffer holds any
  out.append(buffer, static_cast<std::size_t>(length));
}

bool isAscii(std::string_view s) {
  // The cast matters where char is signed: byte 0xC3 would be negative there and pass as below
  // 0x80. Empty text counts as ASCII.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

icu::UnicodeString fromUtf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Tab is a control character in Unicode, not a space separator, so it is named separately. Line
// breaks are controls as well and are not trimmed; a no-break space is.
bool isSpaceToTrim(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

}  // namespace

std::string lowercase(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // The root locale gives the default mapping (no Turkish or Lithuanian rules, whatever the process locale).
  return toUtf8(fromUtf8(s).toLower(icu::Locale::getRoot()));
}

// The clusters are views into `s`, in order and without gaps, so they are valid only as long as
// its bytes are.
std::vector<std::string_view> graphemes(std::string_view s) {
  std::vector<std::string_view> clusters;
  if (isAscii(s)) {
    // No ASCII character extends a cluster; only CR LF joins.
    for (std::size_t i = 0; i < s.size();) {
      // "a\r\nb" gives three clusters: "a", "\r\n" and "b".
      const std::size_t length = (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
      clusters.push_back(s.substr(i, length));
      i += length;
    }
    return clusters;
  }
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, s.data(), static_cast<std::int64_t>(s.size()), &status);
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // A status that already failed makes later ICU calls do nothing, so one check below covers all
  // three steps, and a missing iterator is not used.
  if (U_SUCCESS(status)) breaks->setText(utext, status);
  if (U_FAILURE(status)) {
    // Without ICU's data each code point stands alone.
    utext_close(utext);
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t start = i;
      nextCodePoint(s, i);
      clusters.push_back(s.substr(start, i - start));
    }
    return clusters;
  }
  // Offsets of a UTF-8 UText are byte offsets into `s`.
  std::int32_t start = breaks->first();
  // Each pair of neighbouring boundaries is one cluster: "e" followed by U+0301 takes 1 + 2 bytes
  // and comes out as the range 0 to 3.
  for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    clusters.push_back(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  // The iterator reads through the UText, so it goes first.
  breaks.reset();
  utext_close(utext);
  return clusters;
}

bool startsWithNumeric(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  // Looks at the first code point only, and at any numeric type, not just decimal digits: "½" and
  // "²" count.
  return u_getIntPropertyValue(nextCodePoint(s, i), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  // Equal bytes need no normalizing. Past this point the bytes differ, so false is the answer left
  // if ICU fails.
  if (a == b) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  // Composing both sides makes "é" as U+00E9 equal to "e" plus U+0301.
  const icu::UnicodeString left = nfc->normalize(fromUtf8(a), status);
  const icu::UnicodeString right = nfc->normalize(fromUtf8(b), status);
  return U_SUCCESS(status) && left == right;
}

// Reduces text to a form without case, marks or compatibility variants: "É" decomposes to "E" plus
// U+0301, folds to "e" plus the mark, and ends as "e"; the ligature "ﬁ" becomes "fi". If ICU
// fails, the lower-case text is returned with its marks.
std::string searchForm(std::string_view s) {
  if (isAscii(s)) return lowercase(s);  // ASCII folds to ASCII lower case and has no marks
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return lowercase(s);
  // Decomposed again after folding: a folded character may decompose further (and the other way).
  icu::UnicodeString decomposed = nfkd->normalize(fromUtf8(s), status);
  decomposed.foldCase(U_FOLD_CASE_DEFAULT);
  decomposed = nfkd->normalize(decomposed, status);
  if (U_FAILURE(status)) return lowercase(s);
  std::string out;
  out.reserve(s.size());
  for (std::int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    // Positions count UTF-16 units, so a code point above U+FFFF advances by two.
    i += U16_LENGTH(c);
    // The mask covers nonspacing, spacing and enclosing marks alike.
    if ((U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) appendCodePoint(out, c);
  }
  return out;
}

// Empty text is blank. Line breaks count as white space here, unlike in isSpaceToTrim, while an
// ill-formed byte reads as U+FFFD and makes the text not blank.
bool isBlank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!u_hasBinaryProperty(nextCodePoint(s, i), UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

std::string trimSpaces(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    // Reads ahead on a copy, so begin stays in front of the first character to keep.
    std::size_t next = begin;
    if (!isSpaceToTrim(nextCodePoint(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    // end moves behind each character that is kept, so inner spaces survive: " a b " has begin 1
    // and end 2, then 4, giving "a b". Text of spaces alone leaves both at its size and gives "".
    if (!isSpaceToTrim(nextCodePoint(s, i))) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string replaceControlFormatAnd(std::string_view s, std::u32string_view extra) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const UChar32 c = nextCodePoint(s, i);
    const std::int8_t type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR ||
        extra.find(static_cast<char32_t>(c)) != std::u32string_view::npos) {
      // One underscore per code point, however many bytes it had. This test comes first, so U+FFFD
      // listed in `extra` becomes an underscore too.
      out += '_';
    } else if (c == kReplacement) {
      // Ill-formed bytes are written as a proper U+FFFD, which keeps the result valid UTF-8; one
      // such byte grows to three.
      appendCodePoint(out, c);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string collationLocale(std::string_view lcAll, std::string_view lcCollate, std::string_view lang) {
  return process_locale::fromValues(lcAll, lcCollate, lang);
}

// A null collator means ICU could supply none; compare then orders by bytes.
struct Collator::Impl {
  std::unique_ptr<icu::Collator> collator;
};

Collator::Collator(const std::string& locale) : impl_(std::make_unique<Impl>()) {
  std::string id = locale;
  if (id.empty()) {
    id = process_locale::forCategory("LC_COLLATE");
  }
  UErrorCode status = U_ZERO_ERROR;
  impl_->collator.reset(icu::Collator::createInstance(id.empty() ? icu::Locale::getRoot() : icu::Locale(id.c_str()), status));
  if (U_FAILURE(status)) {
    // Must be cleared, since createInstance does nothing when handed a failed status.
    status = U_ZERO_ERROR;
    impl_->collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
  }
  if (U_FAILURE(status)) {
    impl_->collator.reset();
    return;
  }
  // Secondary strength tells accents apart but not case: "a" and "á" differ, "a" and "A" compare
  // as 0, so 0 does not mean equal bytes.
  impl_->collator->setStrength(icu::Collator::SECONDARY);
}

Collator::~Collator() = default;

int Collator::compare(std::string_view a, std::string_view b) const {
  if (!impl_->collator) return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result = impl_->collator->compareUTF8(
      icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
      icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
  if (U_FAILURE(status)) return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  return result == UCOL_LESS ? -1 : result == UCOL_EQUAL ? 0 : 1;
}

}  // namespace vantori::text
