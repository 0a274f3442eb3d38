#pragma once

#include <QImage>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/apple_time.h"
#include "db/chat_info.h"
#include "qr/qr.h"

namespace vantori {

// The panel's rules as pure functions of the controller's fields.
namespace panel {

// The chats the list shows: all of them for a query that is empty after trimming spaces and tabs
// (or that is marks alone), else those whose title contains the query, both compared in their search form (case-folded,
// without accents or other marks); a chat without a title never matches. Order kept. Pure.
std::vector<ChatInfo> visibleChats(const std::string& search, const std::vector<ChatInfo>& chats,
                                   const std::map<std::int64_t, std::string>& titles);

// The row's title: its entry in `titles`, else the chat's identifier. Pure.
std::string rowTitle(const ChatInfo& chat, const std::map<std::int64_t, std::string>& titles);

// What the main area shows: the access card wins over the transfer card. Pure.
enum class MainArea { access, transfer, chatList };
MainArea mainArea(bool needsAccess, bool hasTransferQR);

// The header's subtitle; `codeExpired` when the offered code has run out. Pure.
std::string subtitle(bool needsAccess, bool hasTransferQR, bool codeExpired = false);

// 660 while a transfer QR code is present, else 600. Pure.
int panelHeight(bool hasTransferQR);

// "<grouped count> messages" ("1 message"), then ", last <abbreviated date>" when a last date is given, in `locale`
// (an ICU id) and `zone` (IANA id, "" for the process time zone). Any thread.
std::string detailLine(std::int64_t messageCount, std::optional<AbsoluteTime> lastDate, const std::string& locale,
                       const std::string& zone = {});

// The detail line in the process locale and time zone. Any thread.
std::string detailLine(std::int64_t messageCount, std::optional<AbsoluteTime> lastDate);

// `path` with `home` (trailing separators dropped) replaced by "~" where it leads the path and is
// followed by "/" or the end; any other path unchanged. Pure.
std::string displayPath(const std::string& path, const std::string& home);

// The selection after a click on the row of `guid` that was drawn selected (`wasSelected`) or not:
// without it, or that guid alone. Pure.
std::set<std::string> rowAction(const std::set<std::string>& selected, const std::string& guid, bool wasSelected);

// How a row was chosen, as list views read it: a plain click, Ctrl-click or Space (toggle),
// Shift-click (range) and Ctrl+Shift-click (range added to the selection).
enum class RowGesture { click, toggle, range, addRange };

// The gesture of a click with Ctrl (`control`) and Shift (`shift`) held or not. Pure.
RowGesture rowGesture(bool control, bool shift);

// The selection after `gesture` on the row of `guid`, drawn selected (`wasSelected`) or not, with
// `shown` the guids of the rows in list order and `anchor` the row the last click or toggle chose:
// a click is rowAction; a toggle adds or removes `guid` alone; a range is the rows from the anchor
// to `guid` (just `guid` when the anchor is not shown), replacing the selection or added to it.
// Pure.
std::set<std::string> selectionAfter(RowGesture gesture, const std::set<std::string>& selected,
                                     const std::vector<std::string>& shown, const std::optional<std::string>& anchor,
                                     const std::string& guid, bool wasSelected);

// "Create Vantori QR" for exactly one selected guid, else "Pick one chat". Pure.
std::string qrButtonLabel(const std::set<std::string>& selected);

// The QR button works only with exactly one selected guid, no run in progress and access. Pure.
bool qrButtonEnabled(const std::set<std::string>& selected, bool isSyncing, bool needsAccess);

// True when the one selected chat is among the `visible` ones: the QR button acts only on a chat
// the user can see. Pure.
bool selectionVisible(const std::set<std::string>& selected, const std::vector<ChatInfo>& visible);

// The transfer card's muted line: "Sent to your iPhone." once fetched; else the minutes left
// (rounded up) until `expiry` as of `now`; the plain ten-minute note without an expiry. Pure.
std::string transferNote(std::optional<std::chrono::system_clock::time_point> expiry,
                         std::chrono::system_clock::time_point now, bool sent);

// True when the offered code has stopped working at `now`. Pure.
bool transferExpired(std::optional<std::chrono::system_clock::time_point> expiry,
                     std::chrono::system_clock::time_point now);

// What the transfer card does with the code at `now`, while it is `shown` or not.
struct TransferCard {
  bool expired = false;     // "This code has expired." and "Make a New Code" take the code's place
  bool countsDown = false;  // the minutes left are counted down
};

// A shown code that has expired is replaced, fetched or not (the ticket is gone either way); one
// that is still good and has an expiry counts down. A card not shown does neither. Pure.
TransferCard transferCard(bool shown, std::optional<std::chrono::system_clock::time_point> expiry,
                          std::chrono::system_clock::time_point now);

// The transfer card's title: the chat's title, else "This chat". Pure.
std::string transferTitle(const std::optional<std::string>& chatTitle);

// The muted line in place of the rows: "This Messages history has no chats." for a loaded history
// without chats, "No chats match" when the search leaves none of them; none otherwise. Pure.
std::optional<std::string> emptyListLine(bool chatsLoaded, bool historyEmpty, bool nothingVisible);

// "Sync now" works with a selection, no run in progress and access. Pure.
bool syncNowEnabled(const std::set<std::string>& selected, bool isSyncing, bool needsAccess);

// `image` as a grey-scale bitmap of the same size. Pure.
QImage qrBitmap(const QRImage& image);

}  // namespace panel

}  // namespace vantori
