/*
 * Decides what the panel shows and which actions it allows, working only from the values passed in
 * and keeping no state. The current time is a parameter as well, so the expiry rules give the same
 * answer for the same input. Larger rules build on smaller ones: subtitle() follows mainArea(),
 * transferCard() follows transferExpired(), and a RowGesture from rowGesture() is what
 * selectionAfter() turns into a new selection. Selections hold chat guids, while titles are looked
 * up by the numeric chat id; the two keys must not be mixed.
 */
#include "ui/panel_rules.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/locale_text.h"
#include "platform/unicode_text.h"

namespace vantori {

namespace panel {

std::vector<ChatInfo> visibleChats(const std::string& search, const std::vector<ChatInfo>& chats,
                                   const std::map<std::int64_t, std::string>& titles) {
  // A query of marks alone (an accent typed first) is as empty as a blank one.
  const std::string query = text::searchForm(text::trimSpaces(search));
  // The loop cannot stand in for this return: an empty query is found in every title, but chats
  // without a title would still be dropped.
  if (query.empty()) return chats;
  std::vector<ChatInfo> visible;
  for (const ChatInfo& chat : chats) {
    const auto title = titles.find(chat.id);
    if (title == titles.end()) continue;  // no title: the empty title, which no query matches
    if (text::searchForm(title->second).find(query) != std::string::npos) visible.push_back(chat);
  }
  return visible;
}

// The identifier shown as a fallback is not searched by visibleChats(), so such a row leaves the
// list under any non-empty query.
std::string rowTitle(const ChatInfo& chat, const std::map<std::int64_t, std::string>& titles) {
  const auto title = titles.find(chat.id);
  return title != titles.end() ? title->second : chat.identifier;
}

// The order of the tests is the priority: with both flags set, the access card is shown.
MainArea mainArea(bool needsAccess, bool hasTransferQR) {
  if (needsAccess) return MainArea::access;
  if (hasTransferQR) return MainArea::transfer;
  return MainArea::chatList;
}

// Asks mainArea() instead of testing the flags again, so header and main area agree. An expired
// code changes the text only while the transfer card is the one shown.
std::string subtitle(bool needsAccess, bool hasTransferQR, bool codeExpired) {
  switch (mainArea(needsAccess, hasTransferQR)) {
    case MainArea::access: return "Needs a copy of your Messages.";
    case MainArea::transfer: return codeExpired ? "Make a new code for your iPhone." : "Point your iPhone at the code.";
    case MainArea::chatList: break;
  }
  return "Keep chats exported, send one to your iPhone.";
}

// Looks at the code alone, so the height stays 660 even when the access card covers the transfer
// card.
int panelHeight(bool hasTransferQR) { return hasTransferQR ? 660 : 600; }

std::string detailLine(std::int64_t messageCount, std::optional<AbsoluteTime> lastDate, const std::string& locale,
                       const std::string& zone) {
  std::string line = locale_text::groupedNumber(messageCount, locale) + (messageCount == 1 ? " message" : " messages");
  if (lastDate) {
    // Shifts the date to the Unix epoch and rounds to the nearest millisecond; a plain cast would
    // cut 1999.6 to 1999.
    const auto millis = std::llround((*lastDate + kReferenceToUnixSeconds) * 1000.0);
    const std::chrono::system_clock::time_point when{std::chrono::milliseconds(millis)};
    line += ", last " + locale_text::abbreviatedDate(when, locale, zone);
  }
  return line;
}

std::string detailLine(std::int64_t messageCount, std::optional<AbsoluteTime> lastDate) {
  return detailLine(messageCount, lastDate, locale_text::processLocale());
}

// With home "/home/ann/", the path "/home/ann/x" becomes "~/x" and "/home/ann" itself becomes "~",
// as substr() at the very end yields an empty string.
std::string displayPath(const std::string& path, const std::string& home) {
  std::string base = home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The root folder as home would turn every path into "~/..."; show the path as it is.
  if (base.empty() || base == "/") return path;
  // Only the home itself or a folder inside it: "/home/ann2" is not inside "/home/ann".
  if (!path.starts_with(base)) return path;
  if (path.size() > base.size() && path[base.size()] != '/') return path;
  return "~" + path.substr(base.size());
}

// Deselecting keeps the other guids, selecting drops them: from {a, b}, a click on a leaves {b}
// and a click on c gives {c}.
std::set<std::string> rowAction(const std::set<std::string>& selected, const std::string& guid, bool wasSelected) {
  if (wasSelected) {
    std::set<std::string> remaining = selected;
    remaining.erase(guid);
    return remaining;
  }
  return {guid};
}

RowGesture rowGesture(bool control, bool shift) {
  if (shift) return control ? RowGesture::addRange : RowGesture::range;
  return control ? RowGesture::toggle : RowGesture::click;
}

std::set<std::string> selectionAfter(RowGesture gesture, const std::set<std::string>& selected,
                                     const std::vector<std::string>& shown, const std::optional<std::string>& anchor,
                                     const std::string& guid, bool wasSelected) {
  switch (gesture) {
    case RowGesture::click: return rowAction(selected, guid, wasSelected);
    // Follows `wasSelected`, the state the user saw, not the set; where the set already agrees,
    // erase and insert change nothing.
    case RowGesture::toggle: {
      std::set<std::string> result = selected;
      if (wasSelected) {
        result.erase(guid);
      } else {
        result.insert(guid);
      }
      return result;
    }
    case RowGesture::range:
    case RowGesture::addRange: break;
  }
  std::set<std::string> result = gesture == RowGesture::addRange ? selected : std::set<std::string>();
  const auto to = std::find(shown.begin(), shown.end(), guid);
  const auto from = anchor ? std::find(shown.begin(), shown.end(), *anchor) : shown.end();
  // Also taken when there is no anchor, which leaves `from` at the end. Past this point both
  // iterators refer to real rows.
  if (to == shown.end() || from == shown.end()) {
    result.insert(guid);
    return result;
  }
  // Puts the ends in list order, as the anchor may lie below: with rows a b c d, anchor c and guid
  // a, the range is a to c. std::minmax returns references, so `from` and `to` must stay named
  // variables. std::next makes the last row part of the half-open range.
  const auto [first, last] = std::minmax(from, to);
  result.insert(first, std::next(last));
  return result;
}

std::string qrButtonLabel(const std::set<std::string>& selected) {
  return selected.size() == 1 ? "Create Vantori QR" : "Pick one chat";
}

bool qrButtonEnabled(const std::set<std::string>& selected, bool isSyncing, bool needsAccess) {
  return selected.size() == 1 && !isSyncing && !needsAccess;
}

bool selectionVisible(const std::set<std::string>& selected, const std::vector<ChatInfo>& visible) {
  // Must come first: begin() of an empty set may not be dereferenced.
  if (selected.size() != 1) return false;
  return std::any_of(visible.begin(), visible.end(),
                     [&](const ChatInfo& chat) { return chat.guid == *selected.begin(); });
}

std::string transferNote(std::optional<std::chrono::system_clock::time_point> expiry,
                         std::chrono::system_clock::time_point now, bool sent) {
  if (sent) return "Sent to your iPhone.";
  constexpr const char* kAnyone = " Anyone who scans it in that time can get this one chat.";
  if (!expiry) return std::string("The code works for 10 minutes.") + kAnyone;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*expiry - now).count();
  // Adding 59 rounds up: 61 seconds give 2 minutes, 60 give 1. From 541 seconds on the result is
  // 10 and the plain sentence is used. A time already past still reads as 1, so expiry has to be
  // told by transferExpired().
  const long long minutes = std::max<long long>(1, (left + 59) / 60);
  if (minutes >= 10) return std::string("The code works for 10 minutes.") + kAnyone;
  return "The code works for " + std::to_string(minutes) + (minutes == 1 ? " more minute." : " more minutes.") +
         kAnyone;
}

bool transferExpired(std::optional<std::chrono::system_clock::time_point> expiry,
                     std::chrono::system_clock::time_point now) {
  // The moment of expiry itself counts as expired; a code without an expiry never does.
  return expiry && now >= *expiry;
}

TransferCard transferCard(bool shown, std::optional<std::chrono::system_clock::time_point> expiry,
                          std::chrono::system_clock::time_point now) {
  TransferCard card;
  card.expired = shown && transferExpired(expiry, now);
  // Excludes an expired card, so the two flags are never both true.
  card.countsDown = shown && !card.expired && expiry.has_value();
  return card;
}

// Only an absent title is replaced; an empty one is kept as it is.
std::string transferTitle(const std::optional<std::string>& chatTitle) { return chatTitle.value_or("This chat"); }

// An empty history also leaves nothing visible, so it is tested first; otherwise the line would
// blame the search.
std::optional<std::string> emptyListLine(bool chatsLoaded, bool historyEmpty, bool nothingVisible) {
  if (!chatsLoaded) return std::nullopt;
  if (historyEmpty) return "This Messages history has no chats.";
  if (nothingVisible) return "No chats match";
  return std::nullopt;
}

bool syncNowEnabled(const std::set<std::string>& selected, bool isSyncing, bool needsAccess) {
  return !selected.empty() && !isSyncing && !needsAccess;
}

QImage qrBitmap(const QRImage& image) {
  const int width = image.width;
  // The width is checked before the casts, where a negative value would turn huge; multiplying as
  // size_t avoids int overflow.
  if (width <= 0 || image.pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(width)) {
    return {};
  }
  QImage bitmap(width, width, QImage::Format_Grayscale8);
  for (int y = 0; y < width; ++y) {
    // Copied row by row because QImage pads each scan line to a multiple of 4 bytes: a width of 33
    // takes 36 bytes, while the source rows follow each other without gaps.
    std::copy_n(image.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width), width,
                bitmap.scanLine(y));
  }
  return bitmap;
}

}  // namespace panel

}  // namespace vantori
