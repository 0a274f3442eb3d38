#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_bytes.h"

// Passwords of encrypted iPhone backups kept for the user by the desktop's Secret Service (GNOME
// Keyring, KWallet), through libsecret on the session bus, so that every program of ours run by
// the user finds them. Nothing here writes a password anywhere else.
namespace vantori::keyring {

// Which backup a remembered password opens: the device folder's name (the phone's identifier) and
// the folder's full path, the item's two attributes.
struct BackupEntry {
  std::string udid;
  std::string device;

  bool operator==(const BackupEntry&) const = default;
};

// The entry of the device folder `device`, however it is spelled (made absolute and canonical, so
// the tray and the tools meet at one entry). Blocking (a path lookup); any thread.
BackupEntry backupEntry(const std::filesystem::path& device);

// Why the keyring did not do what was asked: no Secret Service on the session bus, a locked
// collection, a refusal; in the service's own words.
struct KeyringError {
  std::string message;

  bool operator==(const KeyringError&) const = default;
};

// True when a Secret Service answers on the session bus (the bus may start one on demand).
// Blocking (D-Bus round trips); any thread but the main one.
bool available();

// Stores `password` for `entry` in the default collection, replacing one stored before; the error
// when it cannot. Blocking (D-Bus; the service may ask the user to unlock its collection); any
// thread but the main one.
std::optional<KeyringError> storeBackupPassword(const BackupEntry& entry, std::string_view password);

// What a lookup found: the password (none when nothing is stored for the entry), or the error.
struct PasswordLookup {
  std::optional<SecretBytes> password;
  std::optional<KeyringError> error;
};

// The password stored for exactly `entry`. Blocking as storeBackupPassword.
PasswordLookup lookupBackupPassword(const BackupEntry& entry);

// Removes the password stored for `entry`; none stored is no error. Blocking as storeBackupPassword.
std::optional<KeyringError> clearBackupPassword(const BackupEntry& entry);

}  // namespace vantori::keyring
