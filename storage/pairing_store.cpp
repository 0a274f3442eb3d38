#include "storage/pairing_store.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include "platform/base64.h"
#include "platform/files.h"
#include "storage/paths.h"

namespace vantori::PairingStore {
namespace {

constexpr const char* kFileName = "pairing.json";

}  // namespace

std::optional<Pairing> decode(std::string_view json) {
  const auto value = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto token = value.find("token");
  const auto key = value.find("key");
  if (token == value.end() || key == value.end() || !token->is_string() || !key->is_string()) return std::nullopt;
  auto keyBytes = base64::decode(key->get_ref<const std::string&>());
  if (!keyBytes) return std::nullopt;
  return Pairing{token->get<std::string>(), std::move(*keyBytes)};
}

std::optional<std::string> encode(const Pairing& pairing) {
  std::string text;
  try {
    const nlohmann::json value = {{"token", pairing.token}, {"key", base64::encode(pairing.key)}};
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // The file format writes "/" inside strings as "\/"; this object has no "/" outside strings, so
  // every occurrence is escaped.
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '/') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

std::optional<Pairing> load() {
  const std::filesystem::path path = Paths::support() / kFileName;
  const auto text = files::readAll(path);
  if (!text) return std::nullopt;
  auto pairing = decode(*text);
  // A record that others may read (copied from the legacy folder, or left by an older writer) is
  // narrowed to owner-only; the file itself is not rewritten.
  std::error_code error;
  const auto perms = std::filesystem::status(path, error).permissions();
  if (pairing && !error && (perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all)) !=
                               std::filesystem::perms::none) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, error);
  }
  return pairing;
}

Pairing reset() {
  Pairing pairing = Pairing::make();
  const auto text = encode(pairing);
  if (!text) return pairing;
  // Owner-only from creation on; the chmod afterwards also narrows a file left by an older writer.
  files::writeAtomic(Paths::support() / kFileName, *text, 0600);
  std::error_code ignored;
  std::filesystem::permissions(Paths::support() / kFileName, std::filesystem::perms::owner_read |
                                                                  std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ignored);
  return pairing;
}

}  // namespace vantori::PairingStore
