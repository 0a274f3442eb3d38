#pragma once

#include <filesystem>
#include <functional>

#include "contacts/vcard.h"

namespace vantori {

// The user's address book: the vCard files (*.vcf, at any depth, one or more cards each) of a
// folder. Blocking file reads; one thread at a time.
class ContactStore {
 public:
  // The address book kept in `folder`.
  explicit ContactStore(std::filesystem::path folder);

  // The folder this store reads.
  const std::filesystem::path& folder() const { return folder_; }

  // True when the folder exists and can be read; false means access is refused.
  bool requestAccess() const;

  // Calls `handler` once per card, synchronously, files in name order within each folder; a card
  // that cannot be parsed is skipped. A file or folder below that cannot be read is skipped too
  // (one bad entry must not hide every card after it); the result is then false.
  bool enumerateContacts(const std::function<void(const vcard::Card&)>& handler) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace vantori
