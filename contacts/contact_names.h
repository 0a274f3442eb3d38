#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantori {

// Map from normalised handle to a contact's display name; an empty map is valid.
struct ContactNames {
  std::unordered_map<std::string, std::string> map;

  // Reads the address book (blocking); refused access or failures give fewer entries or none.
  static ContactNames load();

  // Reads an iPhone address book (AddressBook.sqlitedb) when one is given, then the vCard folder,
  // whose cards win on a clash; either one readable is enough. Blocking.
  static ContactNames loadWithPhoneBook(const std::optional<std::filesystem::path>& phoneAddressBook);

  // The contact's name for `handle`, or `handle` unchanged when none is known.
  std::string name(std::string_view handle) const;

  // Lower-cased whole string when it holds "@"; else its last 10 number characters.
  static std::string normalize(std::string_view handle);

  bool operator==(const ContactNames&) const = default;
};

}  // namespace vantori
