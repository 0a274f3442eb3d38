#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "server/transfer_ticket.h"

namespace vantori {

// How long a transfer ticket stays valid after its issue.
inline constexpr std::chrono::seconds kTicketLifetime{600};

// The open transfer tickets by ticket text. Not synchronised: the server's lock guards it.
class TransferTickets {
 public:
  // Removes the tickets expired at `now`, then stores a new ticket (43 URL-safe characters from 32
  // random bytes) with a new 32-byte key for `fileName`, valid until `now` + 600 s; nothing when
  // the random source fails (the pruning stays done).
  std::optional<TransferGrant> issue(const std::string& fileName, std::chrono::system_clock::time_point now);

  // The ticket stored under `ticket`, expired or not; nothing when there is none.
  std::optional<TransferTicket> find(const std::string& ticket) const;

  // Number of stored tickets, expired ones included.
  std::size_t size() const { return tickets_.size(); }

 private:
  std::map<std::string, TransferTicket> tickets_;
};

}  // namespace vantori
