/*
 * Tests how a pairing, a token with a key, is generated, turned into JSON and back, and kept in an
 * owner-only file. The codec tests work on strings alone. The storage tests declare a FixtureHome
 * first, because the support folder is found through the process environment, which the fixture
 * redirects. They build a new PairingStore for each step, so a record that comes back has to come
 * from the file and not from the object that wrote it.
 */
#include "storage/pairing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform/base64.h"
#include "storage/pairing_store.h"
#include "storage/paths.h"
#include "tests/support/fixture_home.h"

namespace vantori {
namespace {

namespace fs = std::filesystem;

// Follows the process environment at the time of the call and covers just the default folder.
// Tests that set VANTORI_SYNC_HOME build their own path.
fs::path pairingFile() { return testing::processPlaces().data / "VantoriSync" / "pairing.json"; }

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// If stat fails, the failure is recorded and the zeroed struct gives mode 0, so the caller's
// comparison fails too.
mode_t modeOf(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// What the server does when it is constructed.
Pairing loadOrReset() {
  // load gives nothing both for a missing file and for one that cannot be decoded, so either leads
  // to a new record that replaces what was there.
  if (auto loaded = PairingStore(testing::supportFolder()).load()) return *loaded;
  return PairingStore(testing::supportFolder()).reset();
}

const std::string kUrlSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(Pairing, makeGivesAUrlSafeTokenAndA32ByteKey) {
  std::set<std::string> tokens;
  for (int i = 0; i < 200; ++i) {
    const Pairing p = Pairing::make();
    SCOPED_TRACE(p.token);
    // Sixteen bytes are 128 bits; at six bits a character that takes 22 characters once the "=="
    // padding is dropped.
    ASSERT_EQ(p.token.size(), 22u);
    EXPECT_EQ(p.token.find_first_not_of(kUrlSafeAlphabet), std::string::npos);
    EXPECT_EQ(p.token.find_first_of("+/="), std::string::npos);
    const auto tokenBytes = base64::decodeUrlSafe(p.token);
    ASSERT_TRUE(tokenBytes.has_value());
    EXPECT_EQ(tokenBytes->size(), 16u);
    EXPECT_EQ(p.key.size(), 32u);
    const std::string keyText = base64::encode(p.key);
    // Thirty-two bytes make eleven groups of four characters. The last group holds two bytes, so
    // it ends in exactly one "=", at index 43.
    EXPECT_EQ(keyText.size(), 44u);
    EXPECT_EQ(keyText.back(), '=');
    EXPECT_NE(keyText[42], '=');
    tokens.insert(p.token);
  }
  // The set drops duplicates, so a size of 200 means no token came up twice.
  EXPECT_EQ(tokens.size(), 200u);
}

TEST(Pairing, encodeWritesCompactJsonWithSlashesEscaped) {
  // With all bits set, each of the 42 full six-bit groups is 63, written "/". The four bits left
  // over are padded to 111100, which is 60 or "8", and one "=" closes the group.
  const Pairing p{"tok_en-1", std::vector<std::uint8_t>(32, 0xFF)};
  const auto text = PairingStore::encode(p);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"key":"\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/8=","token":"tok_en-1"})");
  EXPECT_EQ(PairingStore::decode(*text), p);
}

TEST(Pairing, encodeFailsOnATokenThatIsNotUtf8) {
  // The bytes FF and FE cannot occur in UTF-8, so there is no JSON text for this token. The
  // failure comes back as an empty optional, not as an exception.
  EXPECT_FALSE(PairingStore::encode(Pairing{"\xFF\xFE", std::vector<std::uint8_t>(32, 1)}).has_value());
}

TEST(Pairing, decodeAcceptsAnyOrderAndIgnoresUnknownMembers) {
  // The three bytes spell "foo", whose base64 form is "Zm9v".
  const Pairing expected{"abc", {0x66, 0x6F, 0x6F}};
  const char* cases[] = {
      R"({"token":"abc","key":"Zm9v"})",
      R"({"key":"Zm9v","token":"abc"})",
      " { \"key\" : \"Zm9v\" ,\n \"token\" : \"abc\" } \n",
      R"({"key":"Zm9v","extra":[1,2,{"x":null}],"token":"abc","v":2})",
      R"({"token":"abc","key":"Zm9v","key2":5})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(PairingStore::decode(text), expected);
  }
  // No length check on a loaded token or key.
  EXPECT_EQ(PairingStore::decode(R"({"token":"","key":""})"), (Pairing{"", {}}));
  // Escapes are undone before the base64 step: "\/w==" becomes "/w==", whose first eight bits are
  // all ones, giving the single byte FF.
  EXPECT_EQ(PairingStore::decode(R"({"token":"a\/b","key":"\/w=="})"), (Pairing{"a/b", {0xFF}}));
}

TEST(Pairing, decodeRejectsAnythingElse) {
  // The key's base64 is strict: "Zm9" lacks its padding, a newline after valid text is refused,
  // and "Zm-v" uses the URL-safe alphabet, which belongs to tokens only. Text after the closing
  // brace also rejects the record.
  const char* cases[] = {
      "",
      "not json",
      "[]",
      "\"abc\"",
      "null",
      R"({"token":"abc"})",
      R"({"key":"Zm9v"})",
      R"({"token":"abc","key":"Zm9"})",
      R"({"token":"abc","key":"Zm9v\n"})",
      R"({"token":"abc","key":"Zm-v"})",
      R"({"token":"abc","key":42})",
      R"({"token":7,"key":"Zm9v"})",
      R"({"token":null,"key":"Zm9v"})",
      R"({"token":"abc","key":["Zm9v"]})",
      R"({"token":"abc","key":"Zm9v")",
      R"({"token":"abc","key":"Zm9v"} trailing)",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(PairingStore::decode(text).has_value());
  }
}

TEST(Pairing, resetCreatesAnOwnerOnlyFileThatLoadsBack) {
  testing::FixtureHome home;
  ::umask(0);
  const Pairing created = loadOrReset();
  ASSERT_TRUE(fs::exists(pairingFile()));
  // The umask is 0 here and masks nothing, so the narrow mode has to come from the store itself.
  EXPECT_EQ(modeOf(pairingFile()), 0600u);
  EXPECT_EQ(PairingStore(testing::supportFolder()).load(), created);
  // Once a record is stored, the same one keeps coming back; a second reset would have produced
  // another token.
  EXPECT_EQ(loadOrReset(), created);
  EXPECT_EQ(loadOrReset(), created);
  // Only the file itself is left in the folder.
  std::set<std::string> names;
  // Lists the whole folder, so a temporary file left over from writing would show up as an extra
  // name.
  for (const auto& entry : fs::directory_iterator(pairingFile().parent_path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"pairing.json"});
}

TEST(Pairing, storedFileHoldsExactlyTokenAndKeyWithSlashesEscaped) {
  testing::FixtureHome home;
  bool sawSlash = false;
  // A random key has no "/" about half the time, since each of its 42 full characters avoids it
  // with a chance of 63 in 64. The loop draws until one appears, and 64 misses in a row are
  // practically impossible.
  for (int i = 0; i < 64 && !sawSlash; ++i) {
    const Pairing p = PairingStore(testing::supportFolder()).reset();
    const std::string text = contents(pairingFile());
    const std::string keyText = base64::encode(p.key);
    SCOPED_TRACE(text);
    const auto json = nlohmann::json::parse(text);
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json.size(), 2u);
    EXPECT_EQ(json.at("token"), p.token);
    EXPECT_EQ(json.at("key"), keyText);
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
    if (keyText.find('/') != std::string::npos) {
      sawSlash = true;
      EXPECT_NE(text.find("\\/"), std::string::npos);
      // The token's alphabet has no slash, so each one found belongs to the key and needs a
      // backslash before it. Looking one character back is within bounds because the text of a
      // JSON object cannot start with a slash.
      for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 1)) {
        EXPECT_EQ(text[at - 1], '\\');
      }
    }
  }
  EXPECT_TRUE(sawSlash);
}

TEST(Pairing, undecodableFilesAreReplaced) {
  const char* cases[] = {
      "",
      "not json at all",
      R"({"token":"old-token-abcdefghijklm"})",
      R"({"token":"old-token-abcdefghijklm","key":"not base64!"})",
      R"({"token":"old-token-abcdefghijklm","key":12})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // Made inside the loop, so each case starts from an empty home and the environment is restored
    // between cases.
    testing::FixtureHome home;
    put(pairingFile(), text);
    // Mode 0604 lets others read the file, so the 0600 checked below shows that replacing it does
    // not keep the old mode, unlike a write of the settings.
    fs::permissions(pairingFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    EXPECT_FALSE(PairingStore(testing::supportFolder()).load().has_value());
    const Pairing fresh = loadOrReset();
    // In some cases the old token is perfectly legible, yet without a usable key it is not
    // salvaged.
    EXPECT_NE(fresh.token, "old-token-abcdefghijklm");
    EXPECT_EQ(fresh.token.size(), 22u);
    EXPECT_EQ(PairingStore(testing::supportFolder()).load(), fresh);
    EXPECT_EQ(modeOf(pairingFile()), 0600u);
  }
}

TEST(Pairing, missingOrUnreadableFileLoadsNothing) {
  testing::FixtureHome home;
  EXPECT_FALSE(PairingStore(testing::supportFolder()).load().has_value());
  // Puts a folder where the file should be: the path exists but cannot be read as a file, and load
  // still just gives nothing.
  fs::create_directories(pairingFile());
  EXPECT_FALSE(PairingStore(testing::supportFolder()).load().has_value());
}

TEST(Pairing, aValidFileIsUsedAsIsAndNotRewritten) {
  testing::FixtureHome home;
  const std::string text = R"({"token":"kept-token","note":"extra","key":"AAECAw=="})";
  put(pairingFile(), text);
  ::chmod(pairingFile().c_str(), 0600);
  struct stat before{};
  ASSERT_EQ(::stat(pairingFile().c_str(), &before), 0);
  EXPECT_EQ(loadOrReset(), (Pairing{"kept-token", {0, 1, 2, 3}}));
  EXPECT_EQ(loadOrReset(), (Pairing{"kept-token", {0, 1, 2, 3}}));
  struct stat after{};
  ASSERT_EQ(::stat(pairingFile().c_str(), &after), 0);
  // Replacing the file by a rename would change the inode, and rewriting it in place would change
  // the modification time, so both are compared.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(contents(pairingFile()), text);
  // Only a reset rewrites the file, and unknown members are not carried over.
  const Pairing fresh = PairingStore(testing::supportFolder()).reset();
  const auto json = nlohmann::json::parse(contents(pairingFile()));
  EXPECT_FALSE(json.contains("note"));
  EXPECT_EQ(PairingStore(testing::supportFolder()).load(), fresh);
}

TEST(Pairing, resetNarrowsAWorldReadableFileToOwnerOnly) {
  testing::FixtureHome home;
  put(pairingFile(), "garbage");
  // Starts from 0777, so reset has to take permissions away and cannot rely on the mode already
  // there.
  fs::permissions(pairingFile(), fs::perms::all);
  const Pairing fresh = PairingStore(testing::supportFolder()).reset();
  EXPECT_EQ(modeOf(pairingFile()), 0600u);
  EXPECT_EQ(PairingStore(testing::supportFolder()).load(), fresh);
}

TEST(Pairing, resetCreatesAMissingSupportFolder) {
  testing::FixtureHome home;
  const fs::path custom = home.home() / "custom" / "support";
  // The variable names the support folder itself, so the file sits directly in it with no
  // VantoriSync level. The fixture's destructor undoes the setting.
  setenv("VANTORI_SYNC_HOME", custom.c_str(), 1);
  const Pairing fresh = PairingStore(testing::supportFolder()).reset();
  EXPECT_EQ(modeOf(custom / "pairing.json"), 0600u);
  EXPECT_EQ(PairingStore(testing::supportFolder()).load(), fresh);
}

TEST(Pairing, resetReturnsTheRecordWhenItCannotBeStored) {
  testing::FixtureHome home;
  const fs::path blocked = home.home() / "blocked";
  // A regular file stands where the folder is needed, so nothing can be created below it.
  put(blocked, "a file where the support folder should be");
  setenv("VANTORI_SYNC_HOME", blocked.c_str(), 1);
  const Pairing fresh = PairingStore(testing::supportFolder()).reset();
  EXPECT_EQ(fresh.token.size(), 22u);
  EXPECT_EQ(fresh.key.size(), 32u);
  EXPECT_FALSE(PairingStore(testing::supportFolder()).load().has_value());
  EXPECT_EQ(contents(blocked), "a file where the support folder should be");
  // With nothing stored, a record lives only as long as its caller keeps it, and the next reset
  // gives a different one.
  EXPECT_NE(PairingStore(testing::supportFolder()).reset(), fresh);
}

}  // namespace
}  // namespace vantori
