#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vantori {

// One open one-chat transfer: the export file it gives, its sealing key and its end of validity.
struct TransferTicket {
  std::string fileName;
  std::vector<std::uint8_t> key;
  std::chrono::system_clock::time_point expiresAt;

  bool operator==(const TransferTicket&) const = default;
};

// What issueTransfer hands back: the ticket text for the link's path and the 32 raw key bytes.
struct TransferGrant {
  std::string ticket;
  std::vector<std::uint8_t> key;

  bool operator==(const TransferGrant&) const = default;
};

}  // namespace vantori
