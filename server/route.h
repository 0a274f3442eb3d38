#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/transfer_link.h"
#include "export/manifest_item.h"
#include "server/response.h"
#include "server/transfer_ticket.h"

namespace vantori {

// Largest plaintext chunk of one file response.
inline constexpr std::int64_t kMaxChunk = 4'194'304;

// Copy of what the server serves, taken under its lock at the start of a request.
struct ServedState {
  std::string token;
  std::vector<std::uint8_t> key;
  std::set<std::string> guids;
  std::filesystem::path folder = "/";

  bool operator==(const ServedState&) const = default;
};

// The items that may be served from `folder` for the chats in `guids` (the export manifest), in
// manifest order. Any thread.
using ServableItems =
    std::function<std::vector<ManifestItem>(const std::filesystem::path& folder, const std::set<std::string>& guids)>;

// Looks a ticket text up among the open transfer tickets; nothing when it is not there.
using TicketLookup = std::function<std::optional<TransferTicket>(const std::string& ticket)>;

// The one response to a request head (valid UTF-8, without its terminator) against the served
// state, for browser-link pages, transfer, manifest and file requests; never throws. Pages and
// sealed manifests come as bytes; file chunks and transfers as a body source on the opened export
// file, which the caller streams (drainedBody in server/response.h gives the bytes).
// `items` gives what may be served and is asked at most once; `findTicket` is called at most once;
// `now` decides ticket expiry. Depends on nothing but its arguments.
Response route(std::string_view head, const ServedState& state, const ServableItems& items,
               const TicketLookup& findTicket, std::chrono::system_clock::time_point now);

// The item of `items` (asked for the served state) with export file `file`, if it is servable:
// present, and for a transfer at most kMaxTransferSize bytes. The one lookup of every route.
std::optional<ManifestItem> servedItem(const ServableItems& items, const ServedState& state, std::string_view file,
                                       bool forTransfer);

// The decimal value of an "offset" item (optional "+" or "-", then digits); 0 when it is not one
// or does not fit in 64 bits. Pure.
std::int64_t offsetValue(std::string_view text);

}  // namespace vantori
