#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "contacts/vcard.h"

namespace vantori {

// An iPhone's address book, AddressBook.sqlitedb (ABPerson: First, Last, Organization;
// ABMultiValue: record_id, property 3 = phone, 4 = e-mail, value), read as vCard-shaped cards.
// Opened read-only; blocking; any thread.
namespace phone_address_book {

// One card per ABPerson row in row order, phones and e-mail addresses in their row order; none
// when the file cannot be opened or read as an address book, or is no regular file (a link there
// is refused: the file is a private copy).
std::optional<std::vector<vcard::Card>> read(const std::filesystem::path& file);

}  // namespace phone_address_book
}  // namespace vantori
