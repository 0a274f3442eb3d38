/*
 * Supplies the platform-backed seams, adapting a free function to the AddressLookup interface.
 */
#include "app/app_seams.h"

#include "platform/lan_address.h"

namespace vantori {
namespace {

class LanAddressLookup final : public AddressLookup {
 public:
  std::optional<std::string> localIPv4() const override { return net::localIPv4(); }
};

}  // namespace

AppSeams AppSeams::defaults() {
  // Fields not assigned below keep their initializers, so callers must null-check choosers and
  // opener.
  AppSeams seams;
  seams.clock = Clock::system();
  seams.addressLookup = std::make_shared<LanAddressLookup>();
  return seams;
}

}  // namespace vantori
