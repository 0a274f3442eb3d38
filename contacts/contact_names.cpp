#include "contacts/contact_names.h"

#include <cstddef>
#include <vector>

#include "platform/address_book.h"
#include "platform/phone_address_book.h"
#include "platform/unicode_text.h"

namespace vantori {
namespace {

constexpr std::size_t kKeptNumberCharacters = 10;

// Given and family name joined by one space, each left out when empty, else the organisation.
std::string displayName(const vcard::Card& card) {
  std::string name = card.givenName;
  if (!card.familyName.empty()) {
    if (!name.empty()) name += ' ';
    name += card.familyName;
  }
  return name.empty() ? card.organizationName : name;
}

}  // namespace

ContactNames ContactNames::load() { return loadWithPhoneBook(std::nullopt); }

ContactNames ContactNames::loadWithPhoneBook(const std::optional<std::filesystem::path>& phoneAddressBook) {
  ContactNames names;
  const auto add = [&names](const vcard::Card& card) {
    const std::string name = displayName(card);
    if (name.empty()) return;
    for (const std::string& number : card.phoneNumbers) names.map.insert_or_assign(normalize(number), name);
    for (const std::string& address : card.emailAddresses) names.map.insert_or_assign(normalize(address), name);
  };
  if (phoneAddressBook) {
    if (const auto cards = phone_address_book::read(*phoneAddressBook)) {
      for (const vcard::Card& card : *cards) add(card);
    }
  }
  const ContactStore store;
  if (!store.requestAccess()) return names;
  // A failure part-way leaves the entries made so far, which is all the caller can use.
  store.enumerateContacts(add);
  return names;
}

std::string ContactNames::name(std::string_view handle) const {
  if (map.empty()) return std::string(handle);
  const auto found = map.find(normalize(handle));
  return found != map.end() ? found->second : std::string(handle);
}

std::string ContactNames::normalize(std::string_view handle) {
  if (handle.find('@') != std::string_view::npos) return text::lowercase(handle);
  std::vector<std::string_view> numbers;
  for (const std::string_view cluster : text::graphemes(handle)) {
    if (text::startsWithNumeric(cluster)) numbers.push_back(cluster);
  }
  const std::size_t first = numbers.size() > kKeptNumberCharacters ? numbers.size() - kKeptNumberCharacters : 0;
  std::string key;
  for (std::size_t i = first; i < numbers.size(); ++i) key.append(numbers[i]);
  return key;
}

}  // namespace vantori
