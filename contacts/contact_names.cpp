/*
 * Collects contact names from an optional phone address book and a vCard folder, then finds the
 * name for a message handle. Loading files each number under a short digit key and, where it
 * parses, under its full E.164 form; addresses go by lower-cased text. Lookup prefers the full
 * form and uses the key where no form can decide. Parsed handles are remembered under a mutex, so
 * repeated lookups skip the parsing.
 */
#include "contacts/contact_names.h"

#include <cstddef>
#include <mutex>
#include <vector>

#include "contacts/address_book.h"
#include "contacts/number_forms.h"
#include "contacts/phone_address_book.h"
#include "platform/phone_numbers.h"
#include "platform/unicode_text.h"

namespace vantori {
namespace {

// The last ten digits are the same with or without a country prefix: "+1 415 555 0100" and "(415)
// 555-0100" both give "4155550100".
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

bool isAddress(std::string_view handle) { return handle.find('@') != std::string_view::npos; }

}  // namespace

// Remembers the parse result of each handle, including failures, as an empty optional. The mutex
// guards both other fields.
struct ContactNames::HandleForms {
  std::mutex mutex;
  std::string region;  // the region the forms were parsed with
  std::unordered_map<std::string, std::optional<std::string>> forms;
};

std::shared_ptr<ContactNames::HandleForms> ContactNames::makeHandleForms() { return std::make_shared<HandleForms>(); }

ContactNames ContactNames::load(const std::filesystem::path& vcards, const NumberReading& reading) {
  return loadWithPhoneBook(std::nullopt, vcards, reading);
}

ContactNames ContactNames::loadWithPhoneBook(const std::optional<std::filesystem::path>& phoneAddressBook,
                                             const std::filesystem::path& vcards,
                                             const NumberReading& reading) {
  ContactNames names;
  names.region = reading.region;
  const std::optional<std::filesystem::path> formsFile =
      reading.cacheFolder ? std::optional(*reading.cacheFolder / kNumberFormsFile) : std::nullopt;
  NumberForms forms = formsFile ? NumberForms::read(*formsFile, reading.region) : NumberForms(reading.region);
  const auto add = [&names, &forms](const vcard::Card& card) {
    const std::string name = displayName(card);
    // A nameless card is left out, so a lookup falls back to the handle instead of an empty title.
    if (name.empty()) return;
    for (const std::string& number : card.phoneNumbers) {
      const std::string key = normalize(number);
      // A later card replaces an earlier one with the same key, so vCards, read second, win over
      // the phone address book.
      names.map.insert_or_assign(key, name);
      if (isAddress(number)) continue;  // an address saved as a number is matched as an address
      if (const auto form = forms.e164(number)) {
        names.numbers.insert_or_assign(*form, name);
      } else {
        names.unparsedNumbers.insert_or_assign(key, name);
      }
    }
    for (const std::string& address : card.emailAddresses) names.map.insert_or_assign(normalize(address), name);
  };
  // A phone address book that cannot be read is passed over, and the vCards still load.
  if (phoneAddressBook) {
    if (const auto cards = phone_address_book::read(*phoneAddressBook)) {
      for (const vcard::Card& card : *cards) add(card);
    }
  }
  const ContactStore store(vcards);
  if (store.requestAccess()) {
    // A failure part-way leaves the entries made so far, which is all the caller can use.
    store.enumerateContacts(add);
  }
  // The cache only saves work: a failure to keep it costs the next load its parsing, nothing else.
  if (formsFile) (void)forms.save(*formsFile);
  return names;
}

std::optional<std::string> ContactNames::handleForm(std::string_view handle) const {
  if (!handleForms_) return phone_numbers::e164(handle, region);  // moved from
  const std::lock_guard lock(handleForms_->mutex);
  // A form depends on the region it was parsed with, so a change of region empties the cache.
  if (handleForms_->region != region) {
    handleForms_->forms.clear();
    handleForms_->region = region;
  }
  const std::string text(handle);
  if (const auto known = handleForms_->forms.find(text); known != handleForms_->forms.end()) return known->second;
  auto form = phone_numbers::e164(handle, region);
  handleForms_->forms.emplace(text, form);
  return form;
}

std::string ContactNames::name(std::string_view handle) const {
  if (map.empty()) return std::string(handle);
  const std::string key = normalize(handle);
  const bool numbersParsed = !numbers.empty() || !unparsedNumbers.empty();
  if (numbersParsed && !isAddress(handle)) {
    // A handle that parses never reaches `map`: numbers from two countries can share their last
    // ten digits, and the key alone would give the wrong name.
    if (const auto form = handleForm(handle)) {
      // Both parsed: only an equal number meets; else a contact number that did not parse, by key.
      if (const auto found = numbers.find(*form); found != numbers.end()) return found->second;
      if (const auto found = unparsedNumbers.find(key); found != unparsedNumbers.end()) return found->second;
      return std::string(handle);
    }
  }
  // Reached by addresses, by handles that do not parse, and when no contact number was filed.
  const auto found = map.find(key);
  return found != map.end() ? found->second : std::string(handle);
}

std::string ContactNames::normalize(std::string_view handle) {
  if (isAddress(handle)) return text::lowercase(handle);
  std::vector<std::string_view> numbers;
  for (const std::string_view cluster : text::graphemes(handle)) {
    if (text::startsWithNumeric(cluster)) numbers.push_back(cluster);
  }
  // Twelve digits start at index 2, dropping the first two; ten or fewer are kept whole. Text
  // without digits yields an empty key.
  const std::size_t first = numbers.size() > kKeptNumberCharacters ? numbers.size() - kKeptNumberCharacters : 0;
  std::string key;
  for (std::size_t i = first; i < numbers.size(); ++i) key.append(numbers[i]);
  return key;
}

// The handle cache is left out because it reflects past lookups, not the names held.
bool ContactNames::operator==(const ContactNames& other) const {
  return map == other.map && numbers == other.numbers && unparsedNumbers == other.unparsedNumbers &&
         region == other.region;
}

}  // namespace vantori
