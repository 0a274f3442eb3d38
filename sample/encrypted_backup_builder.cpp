/*
 * Builds an encrypted iPhone backup for tests on top of BackupBuilder. The password is stretched
 * into a key that wraps one random key per protection class, and these wrapped keys form the key
 * bag in Manifest.plist. Each stored file gets its own random key, which is wrapped with its class
 * key and kept in the file's index record. The index is collected in plain form in a scratch
 * folder, and finish closes it and encrypts it into the device folder. Until then the device
 * folder has no Manifest.db.
 */
#include "sample/encrypted_backup_builder.h"

#include <openssl/evp.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "platform/crypto.h"

namespace vantori::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

Bytes random(std::size_t count) {
  Bytes bytes(count);
  crypto::randomBytesOrAbort(bytes);
  return bytes;
}

// Appends the highest byte first: 10000 (0x2710) becomes 00 00 27 10.
void append32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// One key bag entry: tag, big-endian length, value.
void entry(Bytes& bag, const char (&tag)[5], const Bytes& value) {
  // The parameter type admits only literals of four characters plus the terminating zero, and tag
  // + 4 leaves that zero out.
  bag.insert(bag.end(), tag, tag + 4);
  append32(bag, static_cast<std::uint32_t>(value.size()));
  bag.insert(bag.end(), value.begin(), value.end());
}

// Numbers are always stored as four bytes, so "VERS" with 4 becomes the tag, the length 00 00 00
// 04 and the value 00 00 00 04.
void entry(Bytes& bag, const char (&tag)[5], std::uint32_t value) {
  Bytes number;
  append32(number, value);
  entry(bag, tag, number);
}

// Derives 32 bytes, the size of an AES-256 key, whichever digest is used.
Bytes pbkdf2(const Bytes& secret, const Bytes& salt, std::uint32_t iterations, const EVP_MD* digest) {
  Bytes out(32);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(secret.data()), static_cast<int>(secret.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), digest, 32, out.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

// RFC 3394 AES key wrap of `key` with `kek`.
Bytes wrap(const Bytes& kek, const Bytes& key) {
  CipherContext context(EVP_CIPHER_CTX_new());
  // OpenSSL refuses wrap ciphers through this interface unless the flag is set, and it has to be
  // set before the cipher is initialised.
  EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // Key wrap adds an 8-byte integrity block, so a 32-byte key becomes 40 bytes. The input must be
  // a multiple of 8 bytes and at least 16. The length check below confirms that the buffer was
  // filled exactly.
  Bytes out(key.size() + 8);
  int written = 0;
  int tail = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_wrap(), nullptr, kek.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(context.get(), out.data(), &written, key.data(), static_cast<int>(key.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out.data() + written, &tail) != 1 ||
      static_cast<std::size_t>(written + tail) != out.size()) {
    throw std::runtime_error("AES key wrap failed");
  }
  return out;
}

// A 4-byte little-endian class, then the key wrapped with that class's key.
Bytes classWrapped(std::uint32_t protectionClass, const Bytes& classKey, const Bytes& key) {
  Bytes out;
  // The class number is little-endian here, unlike the numbers in the key bag: class 3 becomes 03
  // 00 00 00. With a 32-byte key the whole result is 4 + 40 = 44 bytes.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(protectionClass >> shift));
  const Bytes wrapped = wrap(classKey, key);
  out.insert(out.end(), wrapped.begin(), wrapped.end());
  return out;
}

// Describes a class for the archive: its name, then the list of names from the class itself up to
// its root ancestor.
plist_t classReference(const char* name, std::initializer_list<const char*> classes) {
  plist_t object = plist_new_dict();
  plist_dict_set_item(object, "$classname", plist_new_string(name));
  plist_t list = plist_new_array();
  for (const char* each : classes) plist_array_append_item(list, plist_new_string(each));
  plist_dict_set_item(object, "$classes", list);
  return object;
}

// The MBFile record of a stored file, as a binary NSKeyedArchiver plist.
Bytes fileRecord(std::string_view relativePath, std::uint64_t size, std::uint32_t protectionClass, const Bytes& key,
                 bool keyBehindReference) {
  // Objects refer to each other by their position in this array, and the UIDs are written as fixed
  // numbers. The order of the appends must therefore match the numbers noted beside them: the file
  // at 1 points to its path at 2 and its class at 3.
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string("$null"));  // 0
  plist_t file = plist_new_dict();                                 // 1
  plist_dict_set_item(file, "$class", plist_new_uid(3));
  plist_dict_set_item(file, "RelativePath", plist_new_uid(2));
  plist_dict_set_item(file, "Size", plist_new_uint(size));
  plist_dict_set_item(file, "ProtectionClass", plist_new_uint(protectionClass));
  plist_dict_set_item(file, "Flags", plist_new_uint(0));
  // An octal literal: a regular file with permissions rw-r--r--.
  plist_dict_set_item(file, "Mode", plist_new_uint(0100644));
  plist_dict_set_item(file, "UserID", plist_new_uint(501));
  plist_dict_set_item(file, "GroupID", plist_new_uint(501));
  plist_dict_set_item(file, "LastModified", plist_new_uint(1718000000));
  plist_dict_set_item(file, "Birth", plist_new_uint(1718000000));
  const char* data = reinterpret_cast<const char*>(key.data());
  // The key takes one of two shapes: a reference to the holder at 4, whose NS.data has the bytes,
  // or the bytes directly in the file's dictionary. Objects 4 and 5 are appended in both cases, so
  // the numbering does not change.
  if (keyBehindReference) {
    plist_dict_set_item(file, "EncryptionKey", plist_new_uid(4));
  } else {
    plist_dict_set_item(file, "EncryptionKey", plist_new_data(data, key.size()));
  }
  plist_array_append_item(objects, file);
  plist_array_append_item(objects, plist_new_string(std::string(relativePath).c_str()));   // 2
  plist_array_append_item(objects, classReference("MBFile", {"MBFile", "NSObject"}));      // 3
  plist_t holder = plist_new_dict();                                                        // 4
  plist_dict_set_item(holder, "$class", plist_new_uid(5));
  plist_dict_set_item(holder, "NS.data", plist_new_data(data, key.size()));
  plist_array_append_item(objects, holder);
  plist_array_append_item(objects, classReference("NSMutableData", {"NSMutableData", "NSData", "NSObject"}));  // 5

  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "$version", plist_new_uint(100000));
  plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", plist_new_uid(1));
  plist_dict_set_item(root, "$top", top);
  plist_dict_set_item(root, "$objects", objects);
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  plist_free(root);
  if (bytes == nullptr) throw std::runtime_error("cannot encode a file record");
  // Copied into the vector before the buffer allocated by libplist is freed.
  Bytes out(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
  std::free(bytes);
  return out;
}

}  // namespace

// Encrypts `source` into `target` with AES-256-CBC, one chunk of at most 1 MiB at a time, so large
// files are not held in memory. One cipher context runs through all chunks, which makes the result
// the same as encrypting the file in one piece.
void encryptFile(const fs::path& source, const fs::path& target, const std::vector<std::uint8_t>& key, bool pad) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + source.string());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + target.string());
  CipherContext context(EVP_CIPHER_CTX_new());
  const std::uint8_t iv[16] = {};
  // The cipher reads 32 bytes from the key pointer without knowing the vector's length, so the
  // size is tested before the initialisation call.
  if (!context || key.size() != 32 ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), pad ? 1 : 0) != 1) {
    throw std::runtime_error("the cipher does not start");
  }
  std::vector<char> plain(1 << 20);
  // One update can return up to a block more than it was given, because bytes held back from the
  // previous call come out with it; hence the 16 extra bytes.
  std::vector<std::uint8_t> sealed(plain.size() + 16);
  int written = 0;
  while (in) {
    in.read(plain.data(), static_cast<std::streamsize>(plain.size()));
    // The last read usually comes up short and ends the stream, but its bytes still count. The
    // loop condition stops only on the next turn.
    const std::streamsize count = in.gcount();
    if (count <= 0) break;
    if (EVP_EncryptUpdate(context.get(), sealed.data(), &written, reinterpret_cast<const std::uint8_t*>(plain.data()),
                          static_cast<int>(count)) != 1) {
      throw std::runtime_error("encryption failed");
    }
    out.write(reinterpret_cast<const char*>(sealed.data()), written);
  }
  // With padding, 1 to 16 bytes are added: 100 bytes become 112, and 4096 become 4112. Without it
  // the size stays the same, and this call fails unless the input is a multiple of 16.
  if (EVP_EncryptFinal_ex(context.get(), sealed.data(), &written) != 1) {
    throw std::runtime_error("encryption failed (unpadded input must be whole blocks)");
  }
  out.write(reinterpret_cast<const char*>(sealed.data()), written);
  if (!out.flush()) throw std::runtime_error("cannot write " + target.string());
}

// Members are initialised in the order of their declaration, so scratch_, plainIndex_ and builder_
// must be declared in that order, each being used by the next. The body then fills the key bag,
// whose general entries come before the groups for each class.
EncryptedBackupBuilder::EncryptedBackupBuilder(fs::path device, BackupEncryption encryption)
    : plainIndex_(scratch_.path() / "Manifest.db"),
      encryption_(std::move(encryption)),
      builder_(std::move(device), true, plainIndex_) {
  const Bytes salt = random(20);
  const Bytes password(encryption_.password.begin(), encryption_.password.end());
  Bytes bag;
  entry(bag, "VERS", 4);
  entry(bag, "TYPE", 1);
  entry(bag, "UUID", random(16));
  entry(bag, "HMCK", random(40));
  entry(bag, "WRAP", 0);
  entry(bag, "SALT", salt);
  entry(bag, "ITER", encryption_.iterations);
  Bytes kek;
  // With data protection the password is stretched twice: first with SHA-256 and its own salt,
  // then that result with SHA-1 and the main salt. Both salts and iteration counts go into the
  // bag, since a reader needs them to repeat the derivation.
  if (encryption_.dataProtectionIterations) {
    const Bytes dataProtectionSalt = random(20);
    entry(bag, "DPWT", 1);
    entry(bag, "DPIC", *encryption_.dataProtectionIterations);
    entry(bag, "DPSL", dataProtectionSalt);
    const Bytes first = pbkdf2(password, dataProtectionSalt, *encryption_.dataProtectionIterations, EVP_sha256());
    kek = pbkdf2(first, salt, encryption_.iterations, EVP_sha1());
  } else {
    kek = pbkdf2(password, salt, encryption_.iterations, EVP_sha1());
  }
  for (const std::uint32_t protectionClass : encryption_.classes) {
    const Bytes key = random(32);
    // Kept in plain form so that store can wrap file keys with it later; the bag holds just the
    // wrapped copy.
    classKeys_[protectionClass] = key;
    entry(bag, "UUID", random(16));
    entry(bag, "CLAS", protectionClass);
    entry(bag, "WRAP", 2);
    // Class 2 keys are asymmetric on the phone: their entry carries a public key too.
    entry(bag, "KTYP", protectionClass == 2 ? 1 : 0);
    entry(bag, "WPKY", wrap(kek, key));
    if (protectionClass == 2) entry(bag, "PBKY", random(32));
  }
  const auto manifestClassKey = classKeys_.find(encryption_.manifestClass);
  manifestKey_ = random(32);
  // If the manifest's class is not among the classes, a random key that is recorded nowhere wraps
  // the manifest key, so the password cannot lead to it. store does the same for a file of an
  // unlisted class.
  const Bytes manifestKey = classWrapped(
      encryption_.manifestClass, manifestClassKey != classKeys_.end() ? manifestClassKey->second : random(32), manifestKey_);
  builder_.setManifestData({{"BackupKeyBag", bag}, {"ManifestKey", manifestKey}});
}

EncryptedBackupBuilder::~EncryptedBackupBuilder() = default;

EncryptedBackupBuilder::Stored EncryptedBackupBuilder::store(std::string_view domain, std::string_view relativePath,
                                                             const fs::path& file,
                                                             const EncryptedFileOptions& options) {
  if (finished_) throw std::runtime_error("the backup is finished");
  const auto classKey = classKeys_.find(options.protectionClass);
  Stored stored{{}, random(32)};
  const Bytes key = classWrapped(options.protectionClass,
                                 classKey != classKeys_.end() ? classKey->second : random(32), stored.key);
  // The size is that of the plain file, which the padded copy exceeds. recordedClass changes only
  // the class number in the record; the key stays wrapped for protectionClass.
  const Bytes record = fileRecord(relativePath, fs::file_size(file), options.recordedClass.value_or(options.protectionClass),
                                  key, options.keyBehindReference);
  // This must come before encryptFile, because addFile creates the folder that the encrypted file
  // is written into.
  stored.path = builder_.addFile(domain, relativePath, record);
  encryptFile(file, stored.path, stored.key);
  return stored;
}

// After finish this throws as well, since the builder's index is closed by then.
void EncryptedBackupBuilder::folder(std::string_view domain, std::string_view relativePath) {
  builder_.folder(domain, relativePath);
}

void EncryptedBackupBuilder::finish() {
  if (finished_) throw std::runtime_error("the backup is finished");
  // Set before the work starts, so a finish that fails part-way cannot be tried again on the same
  // object.
  finished_ = true;
  // Closing comes first so that the database file is complete when it is read for encryption.
  builder_.closeIndex();
  encryptFile(plainIndex_, device() / "Manifest.db", manifestKey_, encryption_.padManifestDatabase);
}

}  // namespace vantori::testing
