#include "storage/pairing_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>

#include <filesystem>
#include <system_error>

#include "platform/base64.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"

namespace vantori {
namespace {

constexpr const char* kFileName = "pairing.json";
// A record is under 200 bytes; anything far larger is not one.
constexpr std::size_t kMaxRecordBytes = 64u << 10;

}  // namespace

PairingStore::PairingStore(std::filesystem::path supportFolder) : folder_(std::move(supportFolder)) {}

std::optional<Pairing> PairingStore::decode(std::string_view json) {
  const auto value = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto token = value.find("token");
  const auto key = value.find("key");
  if (token == value.end() || key == value.end() || !token->is_string() || !key->is_string()) return std::nullopt;
  auto keyBytes = base64::decode(key->get_ref<const std::string&>());
  if (!keyBytes) return std::nullopt;
  return Pairing{token->get<std::string>(), std::move(*keyBytes)};
}

std::optional<std::string> PairingStore::encode(const Pairing& pairing) {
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

std::optional<Pairing> PairingStore::load() const {
  struct stat info{};
  std::error_code error;
  FileDescriptor file;
  const std::optional<std::string> text = files::readRegular(folder_ / kFileName, info, error, kMaxRecordBytes, &file);
  // Only our own regular file counts: a record someone else planted (or a link to one) would let
  // them talk to the server.
  if (!text || info.st_uid != ::geteuid()) return std::nullopt;
  auto pairing = decode(*text);
  // A record that others may read (copied from the legacy folder, or left by an older writer) is
  // narrowed to owner-only; the file itself is not rewritten.
  if (pairing && (info.st_mode & 077) != 0) (void)::fchmod(file.get(), 0600);
  return pairing;
}

Pairing PairingStore::reset() const {
  Pairing pairing = Pairing::make();
  const auto text = encode(pairing);
  if (!text) return pairing;
  // Owner-only from creation on: the temporary is made 0600 and renamed over whatever was there.
  (void)files::writeAtomic(folder_ / kFileName, *text, 0600);
  return pairing;
}

Pairing PairingStore::loadOrReset() const {
  if (std::optional<Pairing> loaded = load()) return std::move(*loaded);
  return reset();
}

}  // namespace vantori
