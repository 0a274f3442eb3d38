/*
 * Reads the keys and records of an encrypted backup and decrypts its files in bounded pieces. The
 * manifest plist yields the key bag and a wrapped key for the database; a row of the decrypted
 * database yields the wrapped key and length of one stored file. Both decryptions unwrap their key
 * with BackupKeys, stream through one CBC context and judge the final padding themselves, the
 * database by its page size and a stored file by its recorded length. The variants that take a
 * target path run them into a temporary file that is renamed only after success.
 */
#include "backup/backup_decryption.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "platform/syscall.h"

namespace vantori::backup {
namespace {

namespace fs = std::filesystem;
using Kind = DecryptionError::Kind;

constexpr std::size_t kBlock = 16;
// Large pieces keep the system calls few; two of them are all the memory a file of any size needs.
constexpr std::size_t kPiece = std::size_t{1} << 20;
// Bounds the memory a manifest can claim before it is parsed, whether it comes from disk or from a
// caller's bytes.
constexpr std::size_t kMaxManifestPlist = std::size_t{64} << 20;
constexpr char kSqliteHeader[] = "SQLite format 3";  // and its terminating NUL: 16 bytes

// `system` stays empty where no errno stands behind the failure, as with malformed content or a
// cipher that does not start.
DecryptionError failure(Kind kind, const fs::path& path, std::string detail, std::error_code system = {}) {
  return {kind, path, system, std::move(detail)};
}

using sys::lastError;
using sys::retryOnInterrupt;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// AES-256-CBC decryption with a zero IV and no padding of OpenSSL's own: the callers decide what
// the last block holds.
class CbcDecryption {
 public:
  // Must succeed before update or finish, which use the context without checking it. The key's
  // length is tested here because EVP takes a bare pointer and reads 32 bytes from it whatever the
  // buffer holds.
  bool begin(const SecretBytes& key) {
    if (key.size() != 32) return false;
    context_.reset(EVP_CIPHER_CTX_new());
    const std::uint8_t iv[kBlock] = {};
    if (!context_ || EVP_DecryptInit_ex(context_.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1) return false;
    // With padding left on, OpenSSL would strip the last block itself and the callers could not
    // compare its bytes with the page size or the recorded length.
    return EVP_CIPHER_CTX_set_padding(context_.get(), 0) == 1;
  }
  // Decrypts `size` bytes (at most kPiece) into `out`, which has room for size + kBlock; the
  // count written (whole blocks only), or -1.
  long update(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    // EVP keeps an incomplete block for the next call, so the count can differ from `size`: 20
    // bytes in give 16 out, and 12 more then complete the second block.
    int written = 0;
    if (EVP_DecryptUpdate(context_.get(), out, &written, in, static_cast<int>(size)) != 1) return -1;
    return written;
  }
  // False when a partial block is left over.
  bool finish() {
    // With padding off the final call has nothing to output and fails if bytes of an incomplete
    // block remain; `tail` only gives it somewhere to point.
    std::uint8_t tail[kBlock];
    int written = 0;
    return EVP_DecryptFinal_ex(context_.get(), tail, &written) == 1 && written == 0;
  }

 private:
  CipherContext context_;
};

// Reads until `size` bytes or the end; the count, or -1 with errno.
long readFull(int fd, std::uint8_t* buffer, std::size_t size) {
  // One read may return less than asked, as from a pipe, so the loop fills the buffer. For a
  // nonzero `size`, a result of 0 therefore means the input has ended, which the decryption loops
  // rely on to stop.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = retryOnInterrupt([&] { return ::read(fd, buffer + done, size - done); });
    if (count == 0) break;
    if (count < 0) return -1;
    done += static_cast<std::size_t>(count);
  }
  return static_cast<long>(done);
}

// Repeats until everything is taken, since write may accept only part. A size of 0 succeeds
// without a call, and an error can follow bytes that were already written.
std::error_code writeAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t written = retryOnInterrupt([&] { return ::write(fd, bytes + done, size - done); });
    if (written < 0) return lastError();
    done += static_cast<std::size_t>(written);
  }
  return {};
}

// The two buffers of a streaming decryption; the plaintext one has room for a held-back tail.
struct Buffers {
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kPiece);
  // The largest need is one held block, a full piece and the spare block that update asks for,
  // kPiece + 32 bytes in all, which fits in the kPiece + 64 here.
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kPiece + 4 * kBlock);
  ~Buffers() { OPENSSL_cleanse(out.data(), out.size()); }  // plaintext must not linger in freed memory
};

// None for a pipe or other special file as well as for a failed fstat. The decryptions then skip
// their early length check and depend on what they count while reading, whereas
// readEncryptedManifest treats none as an error.
std::optional<std::uint64_t> regularSize(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// libplist nodes owned for the length of a parse.
struct PlistFree {
  void operator()(void* node) const noexcept { plist_free(static_cast<plist_t>(node)); }
};
using PlistNode = std::unique_ptr<void, PlistFree>;

PlistNode parsePlist(std::span<const std::uint8_t> bytes) {
  // libplist takes a 32-bit length, so a longer input would be cut by the cast below. Failure is
  // read from the pointer left null, not from a return code.
  if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
  plist_t parsed = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &parsed);
  return PlistNode(parsed);
}

// A null node is accepted, so the result of a lookup can be passed in unchecked. None means
// missing or of another type; a data node without bytes gives an empty vector, which callers must
// judge for themselves.
std::optional<std::vector<std::uint8_t>> dataOf(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  char* data = nullptr;
  std::uint64_t length = 0;
  plist_get_data_val(node, &data, &length);
  // Copied into a vector because libplist hands out an allocation that has to be freed here; a
  // null pointer makes the range empty whatever `length` says.
  std::vector<std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(data),
                                reinterpret_cast<const std::uint8_t*>(data) + (data != nullptr ? length : 0));
  std::free(data);
  return out;
}

// An archive's object: `node` itself, or what its reference (a UID into $objects) names, followed
// through a few references at most so that a loop of them ends.
plist_t resolve(plist_t objects, plist_t node) {
  // A null node comes straight back, so lookups can be nested without checks. The result still
  // belongs to the parsed tree: it must not be freed and is valid only while the root lives.
  for (int hops = 0; node != nullptr && plist_get_node_type(node) == PLIST_UID; ++hops) {
    // Eight references are followed; a ninth in a row gives null, which callers report as a
    // missing field.
    if (hops == 8) return nullptr;
    std::uint64_t index = 0;
    plist_get_uid_val(node, &index);
    if (index >= plist_array_get_size(objects)) return nullptr;
    node = plist_array_get_item(objects, static_cast<std::uint32_t>(index));
  }
  return node;
}

std::uint32_t littleEndian32(const std::uint8_t* bytes) {
  // Each byte is widened before its shift so that the top one cannot run into an int's sign bit.
  // The bytes 03 00 00 00 give 3 on any host; the caller must have checked that four are there.
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[3]} << 24);
}

// The ID names a file at fileID[0:2]/fileID, so holding it to exactly this form keeps separators
// and ".." out of paths built from it. Upper-case digits are refused too.
bool isFileID(std::string_view id) {
  return id.size() == 40 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// `path` as a file: URI path, every byte outside the unreserved set percent-encoded.
std::string uriPath(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path.string()) {
    // A "?" or "#" left as it is would end the path part of the URI, and a "%" would start an
    // escape: "a?b" becomes "a%3Fb". The slash stays, as it separates folders.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

struct SqliteClose {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

// Runs `decrypt(in, out)` into a temporary file beside `target` and gives it the name `target`
// only when that succeeded; otherwise the temporary is removed.
template <typename Decrypt>
DecryptionOutcome intoNewFile(const fs::path& source, const fs::path& target, Decrypt decrypt) {
  const FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return failure(Kind::io, source, "cannot open it", lastError());
  // The temporary has to share the target's folder because rename cannot cross file systems. A
  // bare file name has an empty parent, which stands for the current folder.
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const fs::path temporary = parent / files::temporaryName();
  // O_EXCL refuses a name that already exists, even as a symbolic link, and mode 0600 keeps the
  // plaintext to its owner from the moment the file appears.
  FileDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return failure(Kind::io, target, "cannot create a file beside it", lastError());
  DecryptionOutcome outcome = decrypt(in.get(), out.get());
  if (outcome) {
    // Some file systems report a failed write only at close, so the result is checked before the
    // rename can put the file in place of an older target.
    if (const std::error_code closed = out.close()) {
      outcome = failure(Kind::io, target, "cannot write it", closed);
    } else if (::rename(temporary.c_str(), target.c_str()) != 0) {
      outcome = failure(Kind::io, target, "cannot give it its name", lastError());
    }
  }
  // Reached alike after a failed decryption, close or rename, so partial plaintext is removed in
  // each case while the outcome keeps the first error.
  if (!outcome) {
    out.close();
    ::unlink(temporary.c_str());
  }
  return outcome;
}

}  // namespace

DecryptionResult<EncryptedManifest> readEncryptedManifest(const fs::path& device) {
  const fs::path path = device / "Manifest.plist";
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return failure(Kind::io, path, "cannot open it", lastError());
  const auto size = regularSize(file.get());
  if (!size) return failure(Kind::io, path, "it is not a file", std::make_error_code(std::errc::invalid_argument));
  if (*size > kMaxManifestPlist) return failure(Kind::corrupt, path, "it is far too large for a Manifest.plist");
  std::vector<std::uint8_t> bytes(*size);
  const long count = readFull(file.get(), bytes.data(), bytes.size());
  if (count < 0) return failure(Kind::io, path, "cannot read it", lastError());
  // The file may have shrunk since its size was taken, so only the bytes really read are parsed;
  // anything appended in the meantime is ignored.
  bytes.resize(static_cast<std::size_t>(count));
  return parseEncryptedManifest(bytes, path);
}

DecryptionResult<EncryptedManifest> parseEncryptedManifest(std::span<const std::uint8_t> bytes, const fs::path& path) {
  if (bytes.size() > kMaxManifestPlist) return failure(Kind::corrupt, path, "it is far too large for a Manifest.plist");
  const PlistNode root = parsePlist(bytes);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    return failure(Kind::corrupt, path, "it is no property list dictionary");
  }
  EncryptedManifest manifest;
  auto keyBag = dataOf(plist_dict_get_item(root.get(), "BackupKeyBag"));
  // A missing entry, one of another type and an empty one all end in the same error, so later code
  // can count on both vectors holding bytes.
  if (!keyBag || keyBag->empty()) return failure(Kind::corrupt, path, "it holds no BackupKeyBag");
  auto manifestKey = dataOf(plist_dict_get_item(root.get(), "ManifestKey"));
  if (!manifestKey || manifestKey->empty()) return failure(Kind::corrupt, path, "it holds no ManifestKey");
  manifest.keyBag = std::move(*keyBag);
  manifest.manifestKey = std::move(*manifestKey);
  // The version is optional: a missing or oddly typed Lockdown or ProductVersion leaves it unset
  // and does not fail the parse.
  if (plist_t lockdown = plist_dict_get_item(root.get(), "Lockdown");
      lockdown != nullptr && plist_get_node_type(lockdown) == PLIST_DICT) {
    plist_t version = plist_dict_get_item(lockdown, "ProductVersion");
    if (version != nullptr && plist_get_node_type(version) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(version, &text);
      if (text != nullptr) manifest.productVersion = text;
      std::free(text);
    }
  }
  return manifest;
}

DecryptionResult<FileRecord> parseFileRecord(std::span<const std::uint8_t> archived, const fs::path& path) {
  const PlistNode root = parsePlist(archived);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    return failure(Kind::corrupt, path, "its record is no property list dictionary");
  }
  plist_t objects = plist_dict_get_item(root.get(), "$objects");
  plist_t top = plist_dict_get_item(root.get(), "$top");
  if (objects == nullptr || plist_get_node_type(objects) != PLIST_ARRAY || top == nullptr ||
      plist_get_node_type(top) != PLIST_DICT) {
    return failure(Kind::corrupt, path, "its record is no keyed archive");
  }
  // In a keyed archive $top only points at the root object, which lies in $objects, and that
  // object's fields may be references in turn. Each lookup below therefore goes through resolve.
  plist_t file = resolve(objects, plist_dict_get_item(top, "root"));
  if (file == nullptr || plist_get_node_type(file) != PLIST_DICT) {
    return failure(Kind::corrupt, path, "its record has no root object");
  }
  FileRecord record;
  plist_t size = resolve(objects, plist_dict_get_item(file, "Size"));
  // Later arithmetic derives the padding from this length, so a record without an unsigned Size is
  // refused instead of keeping the default of 0.
  if (size == nullptr || plist_get_node_type(size) != PLIST_UINT) {
    return failure(Kind::corrupt, path, "its record has no Size");
  }
  plist_get_uint_val(size, &record.size);

  plist_t key = resolve(objects, plist_dict_get_item(file, "EncryptionKey"));
  // NSData is archived either as data itself or as an object holding it under NS.data.
  if (key != nullptr && plist_get_node_type(key) == PLIST_DICT) key = resolve(objects, plist_dict_get_item(key, "NS.data"));
  // A missing key, a reference that leads nowhere and a node of another type all arrive here as
  // none and share one error.
  auto bytes = dataOf(key);
  if (!bytes) return failure(Kind::corrupt, path, "its record has no EncryptionKey");
  // Must come before the prefix is decoded, as littleEndian32 reads four bytes unchecked.
  if (bytes->size() != 44) {
    return failure(Kind::corrupt, path,
                   "its record's EncryptionKey has " + std::to_string(bytes->size()) + " bytes, not 4 + 40");
  }
  // The key's own prefix says which class wraps it; ProtectionClass has been seen to disagree.
  record.protectionClass = littleEndian32(bytes->data());
  // Moved only after the prefix has been read from it. The prefix stays in front, since all 44
  // bytes are later handed to unwrapClassWrapped.
  record.encryptionKey = std::move(*bytes);
  return record;
}

DecryptionResult<std::optional<StoredFileRecord>> findFileRecord(const fs::path& index, std::string_view domain,
                                                                 std::string_view relativePath) {
  // immutable=1 makes SQLite skip locking and change detection, so the index must not be modified
  // while this runs. The path is made absolute to suit the "file:" form.
  const std::string uri = "file:" + uriPath(fs::absolute(index)) + "?immutable=1";
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // Takes ownership before the result code is looked at, because a failed open usually still
  // returns a handle that must be closed. Without a handle the message has to come from the code
  // alone.
  const std::unique_ptr<sqlite3, SqliteClose> db(handle);
  const auto unreadable = [&](const char* detail) { return failure(Kind::corrupt, index, detail); };
  if (rc != SQLITE_OK) return unreadable(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle, "SELECT fileID, file FROM Files WHERE domain = ?1 AND relativePath = ?2 AND flags = 1",
                         -1, &raw, nullptr) != SQLITE_OK) {
    return unreadable(sqlite3_errmsg(handle));
  }
  // Declared after `db` so that it is destroyed first: sqlite3_close refuses to close a connection
  // that still has a statement open.
  const std::unique_ptr<sqlite3_stmt, SqliteFinalize> query(raw);
  // SQLITE_STATIC makes SQLite use the caller's bytes without copying them, which holds because
  // both views outlive the query. Lengths are passed since a string_view need not end in a NUL.
  sqlite3_bind_text(raw, 1, domain.data(), static_cast<int>(domain.size()), SQLITE_STATIC);
  sqlite3_bind_text(raw, 2, relativePath.data(), static_cast<int>(relativePath.size()), SQLITE_STATIC);
  const int step = sqlite3_step(raw);
  // No matching row is a normal answer, not an error. When several rows match, only the first is
  // read.
  if (step == SQLITE_DONE) return std::optional<StoredFileRecord>();
  if (step != SQLITE_ROW) return unreadable(sqlite3_errmsg(handle));
  const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  // The text belongs to the statement and is copied here. A NULL column becomes an empty string,
  // which isFileID then refuses.
  StoredFileRecord stored{id != nullptr ? id : "", {}};
  if (!isFileID(stored.fileID)) {
    return failure(Kind::corrupt, index, "its row for " + std::string(relativePath) + " names no valid file");
  }
  // A NULL or empty column gives a null pointer and so an empty span, which parseFileRecord
  // reports as corrupt. The span is valid only until the statement is finalized; the parsed record
  // holds its own copies.
  const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, 1));
  const std::span<const std::uint8_t> archived(blob, blob != nullptr ? static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)) : 0);
  auto record = parseFileRecord(archived, index);
  if (!record) return record.error();
  stored.record = std::move(record.value());
  return std::optional<StoredFileRecord>(std::move(stored));
}

DecryptionOutcome decryptManifestDatabase(const BackupKeys& keys, std::span<const std::uint8_t> manifestKey, int in,
                                          int out, const fs::path& path) {
  const auto undecryptable = [&](std::string detail) {
    return failure(Kind::manifestUndecryptable, path, std::move(detail));
  };
  // Catches an empty or cut file before any key is unwrapped. Input whose size is not known in
  // advance meets the same demands after the loop, through finish and the page size.
  if (const auto size = regularSize(in); size && (*size == 0 || *size % kBlock != 0)) {
    return undecryptable("its length is not a whole number of cipher blocks");
  }
  auto key = keys.unwrapClassWrapped(manifestKey, path);
  if (!key) {
    // A class key that is not carried keeps its own kind so that callers can tell it apart; other
    // unwrapping failures become manifestUndecryptable, with the cause in the detail.
    if (key.error().kind == Kind::missingClassKey) return key.error();
    return undecryptable("its ManifestKey does not unwrap: " + key.error().detail);
  }
  CbcDecryption cipher;
  if (!cipher.begin(key.value())) return failure(Kind::io, path, "the cipher does not start");

  // The last block may be padding, so it is held back until the end; nothing is written before the
  // database header has shown that the key is right.
  Buffers buffers;
  // `held` counts the decrypted bytes waiting at the front of the output buffer and `flushed`
  // those already written. `pageSize` stays 0 until the header has been accepted, which is also
  // what permits writing.
  std::size_t held = 0;
  std::uint64_t flushed = 0;
  std::uint64_t pageSize = 0;
  for (;;) {
    const long count = readFull(in, buffers.in.data(), kPiece);
    if (count < 0) return failure(Kind::io, path, "cannot read it", lastError());
    if (count == 0) break;
    const long written = cipher.update(buffers.in.data(), static_cast<std::size_t>(count), buffers.out.data() + held);
    if (written < 0) return failure(Kind::io, path, "the cipher fails");
    held += static_cast<std::size_t>(written);
    // Two blocks are needed because the page size sits in bytes 16 and 17, just after the 16 bytes
    // of the header string.
    if (pageSize == 0 && held >= 2 * kBlock) {
      const std::uint8_t* header = buffers.out.data();
      if (std::memcmp(header, kSqliteHeader, sizeof kSqliteHeader) != 0) {
        return undecryptable("it does not decrypt to an SQLite database");
      }
      // The field is big-endian, so the bytes 10 00 give 4096. SQLite stores 1 for 65536, which
      // does not fit in 16 bits.
      pageSize = (std::uint64_t{header[16]} << 8) | header[17];
      if (pageSize == 1) pageSize = 65536;
      // SQLite pages are powers of two from 512 up; a power of two shares no bit with the number
      // below it. The test also rules out a zero divisor further down.
      if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) {
        return undecryptable("it decrypts to a database header with no valid page size");
      }
    }
    if (pageSize != 0 && held > kBlock) {
      // A first full piece of 1048576 bytes writes 1048560 and moves the last 16 to the front,
      // where the next piece is decrypted right behind them.
      const std::size_t ready = held - kBlock;
      if (const auto error = writeAll(out, buffers.out.data(), ready)) {
        return failure(Kind::io, path, std::string(kWriteFailureDetail), error);
      }
      std::memmove(buffers.out.data(), buffers.out.data() + ready, kBlock);
      flushed += ready;
      held = kBlock;
    }
  }
  if (!cipher.finish()) return undecryptable("its length is not a whole number of cipher blocks");
  // An input of a single block, or none, never reaches the header check and ends here with nothing
  // written.
  if (pageSize == 0) return undecryptable("it is too short for a database");
  // A database is whole pages; PKCS#7 padding, when a writer added it, is what lies beyond them.
  const std::uint64_t total = flushed + held;
  std::size_t keep = held;
  // With 4096-byte pages, 8192 bytes are kept whole even if the last ones look like padding, while
  // 8208 ending in sixteen bytes of 0x10 lose those sixteen.
  if (total % pageSize != 0) {
    const std::uint8_t pad = buffers.out[held - 1];
    // The range tests on `pad` must come first, as they keep the iterators below inside the held
    // bytes. Total and page size are both multiples of 16, so in effect only a full block of
    // padding passes.
    const bool padded = pad >= 1 && pad <= kBlock && pad <= held &&
                        std::all_of(buffers.out.begin() + static_cast<long>(held - pad),
                                    buffers.out.begin() + static_cast<long>(held), [&](std::uint8_t b) { return b == pad; }) &&
                        (total - pad) % pageSize == 0;
    if (!padded) return undecryptable("it decrypts to a length that is no whole number of database pages");
    keep = held - pad;
  }
  // `keep` is 0 when the whole held block was padding, and writeAll then does nothing.
  if (const auto error = writeAll(out, buffers.out.data(), keep)) {
    return failure(Kind::io, path, std::string(kWriteFailureDetail), error);
  }
  return Done{};
}

DecryptionOutcome decryptStoredFile(const BackupKeys& keys, const FileRecord& record, int in, int out,
                                    const fs::path& path) {
  const auto mismatch = [&](std::string detail) { return failure(Kind::sizeMismatch, path, std::move(detail)); };
  // Leaves room for rounding up to the next block; a Size close to the 64-bit limit would
  // otherwise wrap to a small expected length.
  if (record.size > UINT64_MAX - 2 * kBlock) return mismatch("its record's Size is out of range");
  // PKCS#7 always pads, 1 to 16 bytes, to the next whole block.
  const std::uint64_t expected = (record.size / kBlock + 1) * kBlock;
  // A Size of 100 expects 112 bytes, 12 of them padding; 96 also expects 112, with 16, and an
  // empty file expects one block that is all padding.
  const std::uint64_t padding = expected - record.size;
  const auto sizeText = [&](std::uint64_t have) {
    return "it has " + std::to_string(have) + " bytes where a file of " + std::to_string(record.size) +
           " bytes takes " + std::to_string(expected);
  };
  // Refuses a wrong length before the key is unwrapped or a byte written. Input that is no regular
  // file is checked by the counting in the loop instead.
  if (const auto size = regularSize(in); size && *size != expected) return mismatch(sizeText(*size));

  auto key = keys.unwrapClassWrapped(record.encryptionKey, path);
  if (!key) return key.error();
  CbcDecryption cipher;
  if (!cipher.begin(key.value())) return failure(Kind::io, path, "the cipher does not start");

  Buffers buffers;
  std::uint64_t read = 0;
  std::uint64_t emitted = 0;
  // Collects the plaintext beyond Size, which may arrive split over two pieces, for the padding
  // check at the end.
  std::uint8_t tail[kBlock];
  std::size_t tailSize = 0;
  for (;;) {
    const long count = readFull(in, buffers.in.data(), kPiece);
    if (count < 0) return failure(Kind::io, path, "cannot read it", lastError());
    if (count == 0) break;
    read += static_cast<std::uint64_t>(count);
    // Comes before decryption because `tail` has room for one block only. Reading stops here, so
    // the true length is unknown and the message adds "or more".
    if (read > expected) return mismatch(sizeText(read) + " or more");
    const long written = cipher.update(buffers.in.data(), static_cast<std::size_t>(count), buffers.out.data());
    if (written < 0) return failure(Kind::io, path, "the cipher fails");
    const std::size_t plain = static_cast<std::size_t>(written);
    // For a Size of 100 the 112 decrypted bytes split into 100 to write and 12 for `tail`.
    // `emitted` never passes Size, so the subtraction cannot wrap.
    const std::size_t data = static_cast<std::size_t>(std::min<std::uint64_t>(plain, record.size - emitted));
    if (const auto error = writeAll(out, buffers.out.data(), data)) {
      return failure(Kind::io, path, std::string(kWriteFailureDetail), error);
    }
    emitted += data;
    // What lies past Size is the padding; `read <= expected` keeps it within one block.
    std::memcpy(tail + tailSize, buffers.out.data() + data, plain - data);
    tailSize += plain - data;
  }
  // Input that is too short shows only here, after data may have been written to `out`; the caller
  // has to discard it, as intoNewFile does.
  if (read != expected || !cipher.finish()) return mismatch(sizeText(read));
  // In PKCS#7 every padding byte holds the padding's length, so 12 bytes of padding are twelve
  // times 0x0C. The right length alone says nothing about the key; a wrong one yields garbage that
  // is very unlikely to match here.
  if (tailSize != padding || !std::all_of(tail, tail + tailSize, [&](std::uint8_t b) { return b == padding; })) {
    return mismatch("its padding does not match its record's Size of " + std::to_string(record.size) + " bytes");
  }
  return Done{};
}

DecryptionOutcome decryptManifestDatabaseTo(const BackupKeys& keys, const EncryptedManifest& manifest,
                                            const fs::path& device, const fs::path& target) {
  const fs::path source = device / "Manifest.db";
  struct stat info {};
  // Only a missing file gets the kind of its own. Other stat failures fall through to intoNewFile,
  // whose open then reports them as io.
  if (::stat(source.c_str(), &info) != 0 && errno == ENOENT) {
    return failure(Kind::noManifestDatabase, source, "the encrypted backup has no Manifest.db",
                   std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // Errors from the decryption name the encrypted source, while failures to create, close or
  // rename the copy name the target.
  return intoNewFile(source, target, [&](int in, int out) {
    return decryptManifestDatabase(keys, manifest.manifestKey, in, out, source);
  });
}

DecryptionOutcome decryptStoredFileTo(const BackupKeys& keys, const FileRecord& record, const fs::path& source,
                                      const fs::path& target) {
  // The record must be the one found for `source`: its Size and key decide what is accepted, and
  // nothing here compares the file's name with it.
  return intoNewFile(source, target,
                     [&](int in, int out) { return decryptStoredFile(keys, record, in, out, source); });
}

}  // namespace vantori::backup
