// The vCard reader on arbitrary file bytes: never throws, every text it returns is valid UTF-8.

#include <cstddef>
#include <cstdint>

#include "contacts/vcard.h"
#include "fuzz/fuzz_support.h"
#include "platform/utf8.h"

using namespace vantori;

namespace {

// Takes one text at a time, so that a failed check names the field through `what`.
void requireText(const std::string& text, const char* what) { fuzzing::require(utf8::isValid(text), what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No input is filtered out beforehand, and an empty list of cards is an accepted result: the
  // loop then checks nothing. An exception from the reader would leave this function uncaught.
  const std::vector<vcard::Card> cards = vcard::parse(fuzzing::asText(data, size));
  for (const vcard::Card& card : cards) {
    requireText(card.givenName, "given name is valid UTF-8");
    requireText(card.familyName, "family name is valid UTF-8");
    requireText(card.organizationName, "organisation is valid UTF-8");
    for (const std::string& number : card.phoneNumbers) requireText(number, "phone number is valid UTF-8");
    for (const std::string& address : card.emailAddresses) requireText(address, "e-mail address is valid UTF-8");
  }
  return 0;
}
