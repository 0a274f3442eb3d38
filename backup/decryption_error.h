#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace vantori::backup {

// Why an encrypted backup, or one of its files, could not be opened: a kind callers branch on,
// the path it concerns, the system's error where there is one, and detail for the curious.
struct DecryptionError {
  enum class Kind {
    wrongPassword,          // the password does not unwrap the key bag's class keys
    noManifestDatabase,     // an encrypted backup without Manifest.db
    manifestUndecryptable,  // Manifest.db (or its ManifestKey) does not decrypt to a database
    sizeMismatch,           // a stored file whose decrypted length differs from its recorded Size
    missingClassKey,        // a key of a protection class the key bag does not carry
    corrupt,                // a key bag, ManifestKey or file record that is not what the format says
    io,                     // reading or writing failed; `system` says why
  };

  Kind kind = Kind::corrupt;
  std::filesystem::path path;
  std::error_code system;
  std::string detail;

  bool operator==(const DecryptionError&) const = default;
};

// A value or the DecryptionError that stopped it.
template <typename T>
class DecryptionResult {
 public:
  DecryptionResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  DecryptionResult(DecryptionError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // The value; only when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  // The error; only when !ok().
  const DecryptionError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, DecryptionError> state_;
};

// The outcome of a step that gives nothing back but may fail.
struct Done {
  bool operator==(const Done&) const = default;
};
using DecryptionOutcome = DecryptionResult<Done>;

}  // namespace vantori::backup
