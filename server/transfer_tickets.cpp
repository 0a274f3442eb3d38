/*
 * Keeps the open tickets in a map, pruning expired ones at each issue, while lookups leave judging
 * the expiry to the caller.
 */
#include "server/transfer_tickets.h"

#include <cstdint>
#include <vector>

#include "platform/base64.h"
#include "platform/crypto.h"

namespace vantori {

std::optional<TransferGrant> TransferTickets::issue(const std::string& fileName,
                                                   std::chrono::system_clock::time_point now) {
  // A ticket ends at its expiry instant itself: one issued at second 0 is dropped by an issue at
  // second 600.
  std::erase_if(tickets_, [now](const auto& entry) { return entry.second.expiresAt <= now; });

  const std::optional<std::vector<std::uint8_t>> ticketBytes = crypto::randomBytes(32);
  if (!ticketBytes) return std::nullopt;
  std::string ticket = base64::encodeUrlSafe(*ticketBytes);
  std::optional<std::vector<std::uint8_t>> key = crypto::randomBytes(32);
  if (!key) return std::nullopt;

  // Reached after both random draws succeeded, so a failure stores nothing.
  tickets_.insert_or_assign(ticket, TransferTicket{fileName, *key, now + kTicketLifetime});
  return TransferGrant{std::move(ticket), std::move(*key)};
}

std::optional<TransferTicket> TransferTickets::find(const std::string& ticket) const {
  const auto found = tickets_.find(ticket);
  if (found == tickets_.end()) return std::nullopt;
  return found->second;
}

}  // namespace vantori
