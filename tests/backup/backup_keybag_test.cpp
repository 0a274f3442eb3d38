/*
 * Builds key bags byte by byte, or takes them from sample encrypted backups, and checks how they
 * are parsed and how a password turns them into class keys. The small builders feed each other:
 * number and hex make values, keyBag joins them into tagged entries, and keyBagOfVector arranges
 * those as one header and one class. The bytes then go to parseKeyBag for structure or to
 * BackupKeys::derive for keys, while unwrapKey is also tested alone. Failures come back as result
 * values whose error holds a kind and the path given by the caller, so a result is tested before
 * its value is read.
 */
#include "backup/backup_keybag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "backup/backup_decryption.h"
#include "sample/encrypted_backup_builder.h"
#include "sample/temp_dir.h"

namespace vantori::backup {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Kind = DecryptionError::Kind;

// Reads two digits per byte, so "8b71" gives 0x8B, 0x71. Empty text gives no bytes, a last
// unpaired digit is dropped, and a pair that does not start with a hex digit makes std::stoi
// throw.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Big-endian, the byte order of both the numbers and the entry lengths in a key bag: 10000 is
// 0x2710 and becomes 00 00 27 10.
Bytes number(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Key bag bytes from (tag, value) entries.
Bytes keyBag(const std::vector<std::pair<std::string, Bytes>>& entries) {
  Bytes out;
  for (const auto& [tag, value] : entries) {
    // The tag is written as it is, with no length or padding, so callers must pass exactly four
    // characters. An ITER of 10 takes 12 bytes: four of tag, 00 00 00 04, then 00 00 00 0A.
    out.insert(out.end(), tag.begin(), tag.end());
    const Bytes length = number(static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

// A key bag that carries one class key, made from a line *version*WPKY*ITER*SALT*DPIC*DPSL.
Bytes keyBagOfVector(std::string_view wpky, std::uint32_t iterations, std::string_view salt,
                     std::optional<std::uint32_t> dpic, std::string_view dpsl) {
  std::vector<std::pair<std::string, Bytes>> entries = {
      {"VERS", number(4)}, {"TYPE", number(1)}, {"UUID", Bytes(16, 0xAB)}, {"HMCK", Bytes(40, 0x11)},
      {"WRAP", number(0)}, {"SALT", hex(salt)}, {"ITER", number(iterations)}};
  // Without dpic all three entries are left out and dpsl is not read, which gives the older form
  // of bag that has only the SALT and ITER step.
  if (dpic) {
    entries.push_back({"DPWT", number(1)});
    entries.push_back({"DPIC", number(*dpic)});
    entries.push_back({"DPSL", hex(dpsl)});
  }
  // This second UUID closes the header. The WRAP after it therefore belongs to the class, while
  // the WRAP of 0 above belongs to the bag.
  entries.push_back({"UUID", Bytes(16, 0xCD)});
  entries.push_back({"CLAS", number(3)});
  entries.push_back({"WRAP", number(2)});
  entries.push_back({"KTYP", number(0)});
  entries.push_back({"WPKY", hex(wpky)});
  return keyBag(entries);
}

// Each bag holds a single class key, so a wrong password unwraps nothing at all, and that is what
// separates wrongPassword from corrupt. The wrong passwords differ by case, a missing letter or
// trailing white space, so trimming or case folding in derive would fail here.
TEST(BackupKeys, publicVectorsUnwrapWithTheirPasswordAndNoOther) {
  struct Case {
    const char* name;
    const char* wpky;
    std::uint32_t iterations;
    const char* salt;
    std::optional<std::uint32_t> dpic;
    const char* dpsl;
    std::vector<std::string> wrongPasswords;
  };
  // A derivation in the first case runs ten million iterations before the 10000 of ITER, so each
  // password added to it costs that whole run again.
  const std::vector<Case> cases = {
      {"iOS 10.2 and later: SHA-256 step, then SHA-1",
       "8b715f516ff8e64442c478c2d9abb046fc6979ab079007d3dbcef3ddd84217f4c3db01362d88fa68", 10000,
       "2353363784073608264337337723324886300850", 10000000, "425b4bb4e200b5fd4c66979c9caca31716052063",
       {"hashcaT"}},
      {"older: SHA-1 step alone", "b8e3f3a970239b22ac199b622293fe4237b9d16e74bad2c3c3568cd1bd3c471615a6c4f867265642",
       10000, "4542263740587424862267232255853830404566", std::nullopt, "",
       {"", "Hashcat", "hashcat ", "hashca", "hashcat\n"}},
  };
  const fs::path where = "/backup/Manifest.plist";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bag = keyBagOfVector(c.wpky, c.iterations, c.salt, c.dpic, c.dpsl);
    auto keys = BackupKeys::derive(bag, "hashcat", where);
    ASSERT_TRUE(keys) << keys.error().detail;
    // The lookup gives a pointer that is null for an absent class, so the test must stop here
    // before the next line dereferences it.
    ASSERT_NE(keys.value().classKey(3), nullptr);
    EXPECT_EQ(keys.value().classKey(3)->size(), 32u);
    EXPECT_EQ(keys.value().classes(), std::vector<std::uint32_t>{3});
    EXPECT_TRUE(keys.value().derivedFrom(bag));
    for (const std::string& wrong : c.wrongPasswords) {
      SCOPED_TRACE(wrong);
      const auto refused = BackupKeys::derive(bag, wrong, where);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, Kind::wrongPassword);
      EXPECT_EQ(refused.error().path, where);
    }
  }
}

TEST(BackupKeys, unwrapFollowsRfc3394AndRefusesAnAlteredKey) {
  const Bytes kek = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  Bytes wrapped = hex("28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21");
  const auto key = unwrapKey(kek, wrapped);
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(key->bytes().begin(), key->bytes().end()),
            hex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F"));
  // A wrapped key is 8 bytes longer than the key inside, here 40 for 32, and the extra block
  // carries the integrity check. Bytes 0, 20 and 39 lie in the first, third and fifth blocks,
  // showing that one flipped bit is noticed wherever it falls.
  for (const std::size_t at : {std::size_t{0}, std::size_t{20}, wrapped.size() - 1}) {
    Bytes altered = wrapped;
    altered[at] ^= 0x01;
    EXPECT_FALSE(unwrapKey(kek, altered)) << "byte " << at;
  }
  EXPECT_FALSE(unwrapKey(Bytes(kek.begin(), kek.begin() + 31), wrapped));  // no AES key size
  EXPECT_FALSE(unwrapKey(kek, Bytes(wrapped.begin(), wrapped.begin() + 39)));  // not whole 8-byte blocks
}

// WRAP occurs in the header and again in the classes, so its meaning depends on position. A parser
// that went by tag alone would mix the bag's value with those of its classes.
TEST(KeyBag, headerEntriesEndAtTheSecondUuidAndEachLaterOneStartsAClass) {
  const Bytes bag = keyBag({{"VERS", number(3)},
                            {"TYPE", number(1)},
                            {"UUID", Bytes(16, 1)},
                            {"HMCK", Bytes(40, 2)},
                            {"WRAP", number(0)},
                            {"SALT", Bytes(20, 3)},
                            {"ITER", number(10000)},
                            {"DPWT", number(1)},
                            {"DPIC", number(10000000)},
                            {"DPSL", Bytes(20, 4)},
                            {"UUID", Bytes(16, 5)},
                            {"CLAS", number(1)},
                            {"WRAP", number(3)},
                            {"KTYP", number(0)},
                            {"WPKY", Bytes(40, 6)},
                            {"UUID", Bytes(16, 7)},
                            {"CLAS", number(2)},
                            {"WRAP", number(2)},
                            {"KTYP", number(1)},
                            {"WPKY", Bytes(40, 8)},
                            {"PBKY", Bytes(32, 9)},
                            {"UUID", Bytes(16, 10)},
                            {"CLAS", number(5)},
                            {"WRAP", number(1)}});
  const auto parsed = parseKeyBag(bag, "Manifest.plist");
  ASSERT_TRUE(parsed) << parsed.error().detail;
  // HMCK, DPWT, the header's WRAP and PBKY have no counterpart set here: the parser must step over
  // them by their length without disturbing what follows.
  KeyBag expected;
  expected.version = 3;
  expected.type = 1;
  expected.uuid = Bytes(16, 1);
  expected.salt = Bytes(20, 3);
  expected.iterations = 10000;
  expected.dataProtectionSalt = Bytes(20, 4);
  expected.dataProtectionIterations = 10000000;
  // Each row is UUID, CLAS, WRAP, KTYP and WPKY. The last class has neither KTYP nor WPKY in the
  // bag, so it keeps 0 and an empty key and is still listed.
  expected.classes = {{Bytes(16, 5), 1, 3, 0, Bytes(40, 6)},
                      {Bytes(16, 7), 2, 2, 1, Bytes(40, 8)},
                      {Bytes(16, 10), 5, 1, 0, {}}};
  EXPECT_EQ(parsed.value(), expected);
}

TEST(KeyBag, malformedBagsAreCorruptAndNamedByTheirPath) {
  // The entries take 24, 28 and 12 bytes, 64 in all. Cutting at 28 leaves the four letters of SALT
  // with no length after them. Dropping the last byte leaves ITER announcing 4 bytes with 3
  // remaining.
  const Bytes good = keyBag({{"UUID", Bytes(16, 1)}, {"SALT", Bytes(20, 3)}, {"ITER", number(10)}});
  const Bytes cutInHeader(good.begin(), good.begin() + 28);  // ends inside SALT's tag and length
  Bytes pastTheEnd = good;
  pastTheEnd.pop_back();
  struct Case {
    const char* name;
    Bytes bag;
  };
  const std::vector<Case> cases = {
      {"ends inside an entry's header", cutInHeader},
      {"an entry runs past the end", pastTheEnd},
      {"a number of three bytes", keyBag({{"SALT", Bytes(20, 3)}, {"ITER", Bytes(3, 0)}})},
      {"no SALT", keyBag({{"UUID", Bytes(16, 1)}, {"ITER", number(10)}})},
      {"ITER of zero", keyBag({{"SALT", Bytes(20, 3)}, {"ITER", number(0)}})},
      {"no ITER", keyBag({{"SALT", Bytes(20, 3)}})},
      {"DPSL without DPIC", keyBag({{"SALT", Bytes(20, 3)}, {"ITER", number(10)}, {"DPSL", Bytes(20, 4)}})},
      {"a class number of two bytes",
       keyBag({{"UUID", Bytes(16, 1)}, {"SALT", Bytes(20, 3)}, {"ITER", number(10)}, {"UUID", Bytes(16, 2)},
               {"CLAS", Bytes(2, 0)}})},
      {"empty", {}},
  };
  // The uncut bag must parse, or the two bags cut from it could be refused for some other reason.
  // It also shows that a header with no classes is accepted by the parser.
  ASSERT_TRUE(parseKeyBag(good, "x"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseKeyBag(c.bag, "/b/Manifest.plist");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, Kind::corrupt);
    EXPECT_EQ(parsed.error().path, fs::path("/b/Manifest.plist"));
  }
}

// The key bag a sample encrypted backup's Manifest.plist carries.
Bytes sampleKeyBag(const testing::EncryptedBackupBuilder& builder) {
  const auto manifest = readEncryptedManifest(builder.device());
  // Throws because the ASSERT macros need a function that returns void; the exception still fails
  // the calling test.
  if (!manifest) throw std::runtime_error(manifest.error().detail);
  return manifest.value().keyBag;
}

TEST(BackupKeys, unwrapsEveryClassKeyOfAWrittenBackupWithOrWithoutTheSha256Step) {
  for (const std::optional<std::uint32_t> dpic : {std::optional<std::uint32_t>(50), std::optional<std::uint32_t>()}) {
    SCOPED_TRACE(dpic ? "with DPSL" : "without DPSL");
    const testing::TempDir dir;
    const testing::EncryptedBackupBuilder builder(dir.path() / "device", {"correct horse", 20, dpic});
    const Bytes bag = sampleKeyBag(builder);
    const auto parsed = parseKeyBag(bag, "x");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed.value().type, 1u);
    EXPECT_EQ(parsed.value().iterations, 20u);
    // Compares optionals, so in the second round an absent count must stay absent and not turn
    // into 0.
    EXPECT_EQ(parsed.value().dataProtectionIterations, dpic);
    EXPECT_EQ(parsed.value().dataProtectionSalt.has_value(), dpic.has_value());

    const auto keys = BackupKeys::derive(bag, "correct horse", "x");
    ASSERT_TRUE(keys) << keys.error().detail;
    // Collected in the order of the builder's own keys, so the later comparison checks the order
    // of classes() as well as its content.
    std::vector<std::uint32_t> classes;
    for (const auto& [protectionClass, key] : builder.classKeys()) {
      classes.push_back(protectionClass);
      const SecretBytes* unwrapped = keys.value().classKey(protectionClass);
      ASSERT_NE(unwrapped, nullptr) << protectionClass;
      // The builder still has the plain keys it wrapped, so this compares the key bytes themselves
      // and not just whether unwrapping succeeded.
      EXPECT_EQ(*unwrapped, SecretBytes(key)) << protectionClass;
    }
    EXPECT_EQ(keys.value().classes(), classes);
    EXPECT_EQ(keys.value().classKey(12), nullptr);
    EXPECT_EQ(BackupKeys::derive(bag, "correct horse ", "x").error().kind, Kind::wrongPassword);
  }
}

// Both backups share password and iteration count, so only the key bags differ. Keys are tied to
// the exact bytes of their bag: a single changed bit in the last byte is enough to break the
// match.
TEST(BackupKeys, knowTheKeyBagTheyCameFrom) {
  const testing::TempDir dir;
  const testing::EncryptedBackupBuilder first(dir.path() / "a", {"pw", 10, std::nullopt});
  const testing::EncryptedBackupBuilder second(dir.path() / "b", {"pw", 10, std::nullopt});
  const Bytes bag = sampleKeyBag(first);
  const auto keys = BackupKeys::derive(bag, "pw", "x");
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys.value().derivedFrom(bag));
  EXPECT_FALSE(keys.value().derivedFrom(sampleKeyBag(second)));
  Bytes changed = bag;
  changed.back() ^= 1;
  EXPECT_FALSE(keys.value().derivedFrom(changed));
  // Kept for the run: a copy opens what the original opens.
  const BackupKeys copy = keys.value();
  // Compares the keys behind the pointers, not the pointers.
  EXPECT_EQ(*copy.classKey(3), *keys.value().classKey(3));
}

TEST(BackupKeys, aBagWhoseClassKeysDisagreeOrAreNotPasswordWrappedIsCorrupt) {
  const testing::TempDir dir;
  const testing::EncryptedBackupBuilder builder(dir.path() / "device", {"pw", 10, std::nullopt});
  const Bytes bag = sampleKeyBag(builder);
  auto parsed = parseKeyBag(bag, "x");
  ASSERT_TRUE(parsed);

  // One class key damaged: the others unwrap, so the password was right.
  Bytes damaged = bag;
  // Refers into parsed, which must outlive the search. Finding the wrapped key in the raw bytes
  // and changing only its content leaves the entry lengths intact, so the bag still parses and the
  // fault shows up in unwrapping.
  const Bytes& lastKey = parsed.value().classes.back().wrappedKey;
  const auto at = std::search(damaged.begin(), damaged.end(), lastKey.begin(), lastKey.end());
  ASSERT_NE(at, damaged.end());
  *(at + 10) ^= 0x40;
  // No class key wrapped with the password at all.
  const Bytes deviceOnly = keyBag({{"UUID", Bytes(16, 1)}, {"SALT", Bytes(20, 3)}, {"ITER", number(10)},
                                   {"UUID", Bytes(16, 2)}, {"CLAS", number(3)}, {"WRAP", number(1)},
                                   {"WPKY", Bytes(40, 6)}});
  // Neither bag may report wrongPassword, since asking for the password again could not help. In
  // the first, some keys unwrap and one does not; in the second, the only class has WRAP 1, so no
  // key can confirm or refute the password.
  for (const Bytes& each : {damaged, deviceOnly}) {
    const auto keys = BackupKeys::derive(each, "pw", "/d/Manifest.plist");
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().kind, Kind::corrupt);
    EXPECT_EQ(keys.error().path, fs::path("/d/Manifest.plist"));
  }
}

}  // namespace
}  // namespace vantori::backup
