#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/pairing.h"

// The pairing record's file, "pairing.json" in the support folder, owner-only (0600).
namespace vantori::PairingStore {

// Makes a new record, stores it (atomically, owner-only) and returns it whether storing worked or
// not. Blocking file I/O; any thread.
Pairing reset();

// The stored record; nothing when the file is missing, unreadable, does not decode, or is not a
// regular file owned by this user (a link is not followed). A record that group or others may
// read is narrowed to owner-only (0600) on the way. Blocking; any thread.
std::optional<Pairing> load();

// A JSON object with string "token" and string "key" (standard base64); other members ignored;
// nothing for anything else.
std::optional<Pairing> decode(std::string_view json);

// The file text: compact {"token":...,"key":...} with "/" written as "\/"; nothing when the token
// is not valid UTF-8.
std::optional<std::string> encode(const Pairing& pairing);

}  // namespace vantori::PairingStore
