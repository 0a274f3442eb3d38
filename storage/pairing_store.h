#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/pairing.h"

namespace vantori {

// The pairing record's file, "pairing.json" in the support folder it is bound to, owner-only
// (0600). Any thread.
class PairingStore {
 public:
  explicit PairingStore(std::filesystem::path supportFolder);

  const std::filesystem::path& folder() const { return folder_; }

  // Makes a new record, stores it (atomically, owner-only) and returns it whether storing worked
  // or not. Blocking file I/O.
  Pairing reset() const;

  // The stored record; nothing when the file is missing, unreadable, does not decode, or is not a
  // regular file owned by this user (a link is not followed). A record that group or others may
  // read is narrowed to owner-only (0600) on the way. Blocking.
  std::optional<Pairing> load() const;

  // The stored record, or a new one (reset) when there is none that loads: what the server serves.
  Pairing loadOrReset() const;

  // A JSON object with string "token" and string "key" (standard base64); other members ignored;
  // nothing for anything else.
  static std::optional<Pairing> decode(std::string_view json);

  // The file text: compact {"token":...,"key":...} with "/" written as "\/"; nothing when the
  // token is not valid UTF-8.
  static std::optional<std::string> encode(const Pairing& pairing);

 private:
  std::filesystem::path folder_;
};

}  // namespace vantori
