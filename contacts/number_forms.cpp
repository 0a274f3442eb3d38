/*
 * Caches phone number parsing between runs in a JSON file. Reading fills one table from the file,
 * lookups copy or compute entries into a second table, and saving writes only that second table,
 * so numbers no longer asked for drop out. The first table is never changed after reading, which
 * lets saving compare the two. A save therefore belongs after all lookups of a load.
 */
#include "contacts/number_forms.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <utility>

#include "platform/files.h"
#include "platform/phone_numbers.h"
#include "platform/syscall.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// Generous for an address book's numbers; a larger file is not ours to read.
constexpr std::size_t kMaxFileBytes = 64u << 20;

constexpr int kFormat = 1;

// Only the last folder is made with mode 0700; missing parents get default permissions, and an
// existing folder keeps its own. EEXIST passes because another process may create the folder
// between the stat and the mkdir.
std::error_code makePrivateFolder(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return {};
  std::error_code error;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
  if (error) return error;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return sys::lastError();
  return {};
}

}  // namespace

NumberForms::NumberForms(std::string region) : region_(std::move(region)) {}

NumberForms NumberForms::read(const fs::path& file, std::string region) {
  NumberForms forms(std::move(region));
  struct stat info {};
  std::error_code error;
  const auto bytes = files::readRegular(file, info, error, kMaxFileBytes);
  if (!bytes) return forms;
  // With exceptions off, malformed JSON yields a discarded value, which fails the object check and
  // leaves the cache empty.
  const auto stored = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!stored.is_object()) return forms;
  const auto matches = [&stored](const char* key, const auto& expected) {
    const auto value = stored.find(key);
    return value != stored.end() && *value == expected;
  };
  if (!matches("format", kFormat) || !matches("region", forms.region_) ||
      !matches("data", phone_numbers::dataIdentity())) {
    return forms;
  }
  const auto valid = stored.find("valid");
  const auto invalid = stored.find("invalid");
  if (valid == stored.end() || !valid->is_object() || invalid == stored.end() || !invalid->is_array()) return forms;
  for (const auto& [number, form] : valid->items()) {
    // One entry of the wrong type discards the entries already taken too, so a damaged file counts
    // as wholly unknown.
    if (!form.is_string()) return NumberForms(forms.region_);
    forms.known_.emplace(number, form.get<std::string>());
  }
  for (const auto& number : *invalid) {
    if (!number.is_string()) return NumberForms(forms.region_);
    forms.known_.emplace(number.get<std::string>(), std::nullopt);
  }
  return forms;
}

std::optional<std::string> NumberForms::e164(const std::string& number) {
  // Repeats are answered here, so a number missing from the file is parsed and counted once, even
  // when its result is none.
  if (const auto used = used_.find(number); used != used_.end()) return used->second;
  std::optional<std::string> form;
  if (const auto known = known_.find(number); known != known_.end()) {
    form = known->second;
  } else {
    form = phone_numbers::e164(number, region_);
    ++parsed_;
  }
  used_.emplace(number, form);
  return form;
}

std::error_code NumberForms::save(const fs::path& file) const {
  // With A and B read but only A asked for, the tables differ and the file is rewritten without B.
  if (used_ == known_) return {};
  nlohmann::json valid = nlohmann::json::object();
  nlohmann::json invalid = nlohmann::json::array();
  for (const auto& [number, form] : used_) {
    if (form) {
      valid[number] = *form;
    } else {
      invalid.push_back(number);
    }
  }
  const nlohmann::json stored = {{"format", kFormat},
                                 {"region", region_},
                                 {"data", phone_numbers::dataIdentity()},
                                 {"valid", std::move(valid)},
                                 {"invalid", std::move(invalid)}};
  if (const std::error_code error = makePrivateFolder(file.parent_path())) return error;
  // The numbers are the user's contacts: owner-only, like the private copies beside them.
  return files::writeAtomic(file, stored.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

}  // namespace vantori
