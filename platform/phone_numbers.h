#pragma once

#include <optional>
#include <string>
#include <string_view>

// Phone numbers as people write them ("06 12 34 56 78", "+44 20 7946 0958"), read through
// libphonenumber. A region is two upper-case letters ("FR"); "" is no region.
namespace vantori::phone_numbers {

// The E.164 form ("+33612345678") of `number` read with the dialling conventions of `region`, or
// none when it is not a valid number there; without a region only a number written with its country
// code can be valid. Any thread.
std::optional<std::string> e164(std::string_view number, std::string_view region);

// `text` as a region: two ASCII letters, upper-cased, naming a region with a numbering plan; none
// otherwise. Any thread.
std::optional<std::string> regionCode(std::string_view text);

// The territory of the telephone locale that these values give (LC_ALL, else LC_TELEPHONE, else
// LANG, as POSIX ranks them): "fr_FR.UTF-8" gives "FR"; "" when that locale names no known region
// ("C", "en", none). Pure.
std::string regionFromLocale(std::string_view lcAll, std::string_view lcTelephone, std::string_view lang);

// The user's region: `preference` when it is a region, else regionFromLocale of the values. Pure.
std::string userRegion(const std::optional<std::string>& preference, std::string_view lcAll,
                       std::string_view lcTelephone, std::string_view lang);

// userRegion with this process's LC_ALL, LC_TELEPHONE and LANG; for the roots. Any thread.
std::string userRegion(const std::optional<std::string>& preference);

// Which build of the numbering data this process reads numbers with (the library file's identity
// and size), so that forms kept from another build are not trusted. Any thread.
std::string dataIdentity();

}  // namespace vantori::phone_numbers
