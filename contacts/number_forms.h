#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

namespace vantori {

// The parsed forms of the address book's phone numbers for one region, kept between runs in a
// file of the cache folder: an unchanged address book is not parsed again. A form depends only on
// the number's text, the region and the numbering data, so the file is keyed by those. One thread.
class NumberForms {
 public:
  // Forms for `region` ("FR", "" for none) with nothing known yet.
  explicit NumberForms(std::string region);

  // The forms kept in `file` for `region`; none known when the file is missing, unreadable, or
  // kept for another region or another build of the numbering data. Blocking.
  static NumberForms read(const std::filesystem::path& file, std::string region);

  // The E.164 form of `number`, or none when it is not a valid number in the region; parsed only
  // when not known.
  std::optional<std::string> e164(const std::string& number);

  // How many numbers e164 has parsed (the others were known).
  std::size_t parsed() const { return parsed_; }

  // Writes the forms asked for since construction to `file` (atomically, owner-only, creating the
  // folder owner-only when missing), unless they are exactly those read from it: so the file keeps
  // only the numbers of the address book as last read. The failure, if any. Blocking.
  std::error_code save(const std::filesystem::path& file) const;

  const std::string& region() const { return region_; }

 private:
  std::string region_;
  std::unordered_map<std::string, std::optional<std::string>> known_;  // as read from the file
  std::unordered_map<std::string, std::optional<std::string>> used_;   // asked for since
  std::size_t parsed_ = 0;
};

}  // namespace vantori
