#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantori {

// How phone numbers are read when names are loaded: with the user's region ("FR"; "" for none,
// when only numbers written with their country code parse), and with the parsed forms kept in the
// cache folder between loads when one is given.
struct NumberReading {
  std::string region;
  std::optional<std::filesystem::path> cacheFolder;

  bool operator==(const NumberReading&) const = default;
};

// Map from normalised handle to a contact's display name; an empty map is valid. A phone handle
// and a contact number that both parse as valid numbers in `region` meet only on equal E.164
// forms; when either does not, today's key (`normalize`) decides.
struct ContactNames {
  // Today's key of every contact number and address.
  std::unordered_map<std::string, std::string> map;
  // The E.164 form of each contact number that parsed.
  std::unordered_map<std::string, std::string> numbers;
  // Today's key of each contact number that did not parse: these still meet parsed handles by key.
  std::unordered_map<std::string, std::string> unparsedNumbers;
  // The region the numbers were read with; handles are read with it too.
  std::string region;

  // The file in the cache folder that keeps the parsed forms of the address book's numbers.
  static constexpr const char* kNumberFormsFile = "phone-numbers.json";

  // Reads the address book kept as vCard files in `vcards` (blocking); refused access or failures
  // give fewer entries or none.
  static ContactNames load(const std::filesystem::path& vcards, const NumberReading& reading = {});

  // Reads an iPhone address book (AddressBook.sqlitedb) when one is given, then the vCard folder
  // `vcards`, whose cards win on a clash; either one readable is enough. Blocking.
  static ContactNames loadWithPhoneBook(const std::optional<std::filesystem::path>& phoneAddressBook,
                                        const std::filesystem::path& vcards, const NumberReading& reading = {});

  // The contact's name for `handle`, or `handle` unchanged when none is known. A parsed handle
  // meets an equal E.164 form first, then an unparsed contact number with its key; a map without
  // parsed forms (made by hand) is matched by key alone. Any thread.
  std::string name(std::string_view handle) const;

  // Lower-cased whole string when it holds "@"; else its last 10 number characters.
  static std::string normalize(std::string_view handle);

  // Equal entries and region (what handles were parsed to so far does not count).
  bool operator==(const ContactNames& other) const;

 private:
  struct HandleForms;
  // The E.164 forms of the handles looked up so far, shared by copies: an export looks up the same
  // few handles for every message.
  std::shared_ptr<HandleForms> handleForms_ = makeHandleForms();

  static std::shared_ptr<HandleForms> makeHandleForms();
  std::optional<std::string> handleForm(std::string_view handle) const;
};

}  // namespace vantori
