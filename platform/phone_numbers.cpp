/*
 * Normalizes phone numbers to E.164 and works out which region to read them in. userRegion tries
 * the stored preference, then the locale variables, and both paths end in regionCode, which admits
 * only regions libphonenumber has data for. dataIdentity stands apart and describes the file that
 * holds that data.
 */
#include "platform/phone_numbers.h"

#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>
#include <unicode/locid.h>

#include <cstdlib>
#include <set>

#include "platform/process_locale.h"

namespace vantori::phone_numbers {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

// libphonenumber's code for "no region": only numbers with a leading "+" parse.
constexpr const char* kUnknownRegion = "ZZ";

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Joins path, device, inode, size and modification time, so replacing the file under the same path
// changes the text. If stat fails, the path alone is returned.
std::string identityOf(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) return std::string(path);
  return std::string(path) + ":" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
         std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec);
}

// Callback for dl_iterate_phdr, called per loaded object: 0 goes on, 1 stops at the first match. A
// path such as "/usr/lib/libphonenumber.so.8" matches because the text is searched for anywhere in
// it.
int findLibrary(dl_phdr_info* info, std::size_t, void* found) {
  const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (name.find("/libphonenumber.so") == std::string_view::npos) return 0;
  *static_cast<std::string*>(found) = std::string(name);
  return 1;
}

}  // namespace

std::optional<std::string> e164(std::string_view number, std::string_view region) {
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  PhoneNumber parsed;
  const std::string regionText = region.empty() ? std::string(kUnknownRegion) : std::string(region);
  if (util.Parse(std::string(number), regionText, &parsed) != PhoneNumberUtil::NO_PARSING_ERROR) return std::nullopt;
  // Parsing accepts digits that merely look like a number; this check also holds them against the
  // numbering plan.
  if (!util.IsValidNumber(parsed)) return std::nullopt;
  std::string formatted;
  util.Format(parsed, PhoneNumberUtil::E164, &formatted);
  return formatted;
}

std::optional<std::string> regionCode(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  std::string code;
  for (const char c : text) {
    if (c >= 'a' && c <= 'z') {
      // Plain ASCII arithmetic, independent of the C locale: 'f' - 'a' + 'A' is 'F'.
      code += static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      code += c;
    } else {
      return std::nullopt;
    }
  }
  std::set<std::string> known;
  PhoneNumberUtil::GetInstance()->GetSupportedRegions(&known);
  // Two letters are not enough: "fr" becomes "FR" and is found, while "UK" is refused because the
  // region's code is "GB".
  if (!known.contains(code)) return std::nullopt;
  return code;
}

std::string regionFromLocale(std::string_view lcAll, std::string_view lcTelephone, std::string_view lang) {
  const std::string id = process_locale::fromValues(lcAll, lcTelephone, lang);
  if (id.empty()) return {};
  const icu::Locale locale(id.c_str());
  // For a locale without a territory, such as "en", getCountry gives "", which regionCode rejects
  // by its length.
  return regionCode(locale.getCountry()).value_or(std::string());
}

std::string userRegion(const std::optional<std::string>& preference, std::string_view lcAll,
                       std::string_view lcTelephone, std::string_view lang) {
  if (preference) {
    // A preference that is no region is passed over, so the locale still gets its turn.
    if (auto code = regionCode(*preference)) return *code;
  }
  return regionFromLocale(lcAll, lcTelephone, lang);
}

std::string userRegion(const std::optional<std::string>& preference) {
  return userRegion(preference, environment("LC_ALL"), environment("LC_TELEPHONE"), environment("LANG"));
}

std::string dataIdentity() {
  // The numbering data is compiled into the library; a statically linked one is part of this program.
  std::string library;
  ::dl_iterate_phdr(findLibrary, &library);
  if (!library.empty()) return identityOf(library.c_str());
  return identityOf("/proc/self/exe");
}

}  // namespace vantori::phone_numbers
