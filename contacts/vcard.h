#pragma once

#include <string>
#include <string_view>
#include <vector>

// A reader for the vCard files that address books export (versions 2.1, 3.0 and 4.0).
namespace vantori::vcard {

// What the program takes from one card; texts are valid UTF-8, empty when not set.
struct Card {
  std::string givenName{};
  std::string familyName{};
  std::string organizationName{};
  std::vector<std::string> phoneNumbers{};    // TEL values in file order, "tel:" scheme removed
  std::vector<std::string> emailAddresses{};  // EMAIL values in file order

  bool operator==(const Card&) const = default;
};

// The cards of a vCard file's bytes, in file order; a card without its END line is left out and
// anything between cards is ignored. Never throws.
std::vector<Card> parse(std::string_view bytes);

}  // namespace vantori::vcard
