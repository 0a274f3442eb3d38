/*
 * Exercises AES-GCM sealing and opening, and also random bytes, UUIDs and constant-time
 * comparison. A sealed body is a 12-byte nonce, the ciphertext and a 16-byte tag, so it is 28
 * bytes longer than the plaintext. Sealing in place, in a buffer with room left for the nonce, and
 * as a stream of pieces must agree on that layout: under a fixed nonce they are compared byte for
 * byte, under a drawn one the result is opened again. Opening needs the same key and associated
 * data, and the tests change one input at a time to see it refused.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace vantori {
namespace {

// Takes two digits at a time, and the bound i + 1 < size leaves out a lone last digit: "abc" gives
// the one byte 0xAB. std::stoi throws when a pair holds no number at all.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Gives a predictable key of 0x40, 0x41 and so on. Keys of different sizes share their start, so
// the 16-byte key is the first half of the 32-byte one.
std::vector<std::uint8_t> keyOf(std::size_t size) {
  std::vector<std::uint8_t> key(size);
  for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
  return key;
}

TEST(Crypto, sealAndOpenRoundTripForEveryKeySize) {
  for (const std::size_t keySize : {16u, 24u, 32u}) {
    // AES works in blocks of 16 bytes, so 15, 16 and 17 lie just below, on and just above a block
    // edge. Size 0 leaves a body of nonce and tag alone.
    for (const std::size_t size : {0u, 1u, 15u, 16u, 17u, 4096u}) {
      SCOPED_TRACE("key " + std::to_string(keySize) + ", plaintext " + std::to_string(size));
      std::vector<std::uint8_t> plaintext(size);
      for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
      const auto key = keyOf(keySize);
      const auto sealed = crypto::seal(plaintext, key, "/v1/files/a.jsonl?offset=0");
      ASSERT_TRUE(sealed.has_value());
      // GCM does not pad, so the overhead is the same for any length: 17 bytes of plaintext give
      // 45.
      EXPECT_EQ(sealed->size(), size + 28);
      const auto opened = crypto::open(*sealed, key, "/v1/files/a.jsonl?offset=0");
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(*opened, plaintext);
    }
  }
}

TEST(Crypto, sealMatchesPublishedGcmVectors) {
  // Test cases 4, 10 and 16 of "The Galois/Counter Mode of Operation" (McGrew and Viega).
  struct Case {
    const char* key;
    const char* ciphertextAndTag;
  };
  const Case cases[] = {
      {"feffe9928665731c6d6a8f9467308308",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0a"
       "ac973d58e091"
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c",
       "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe3"
       "24d9ccda2710"
       "2519498e80f1478f37ba55bd6d27618c"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba"
       "7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  // These are 60 bytes, three full blocks and one of 12, so the vectors also cover a partial last
  // block.
  const auto plaintext = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  const auto aadBytes = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::string aad(aadBytes.begin(), aadBytes.end());
  const auto nonceBytes = hex("cafebabefacedbaddecaf888");
  // The span has a fixed extent and checks nothing by itself, so the vector behind it must hold
  // kNonceSize bytes and outlive it.
  std::span<const std::uint8_t, crypto::kNonceSize> nonce(nonceBytes.data(), crypto::kNonceSize);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<std::uint8_t> buffer = plaintext;
    ASSERT_TRUE(crypto::sealInPlaceWithNonce(buffer, hex(c.key), aad, nonce));
    // The published vectors list ciphertext and tag only, while sealing also puts the nonce in
    // front, so the expected body is joined from both.
    std::vector<std::uint8_t> expected = nonceBytes;
    const auto body = hex(c.ciphertextAndTag);
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(buffer, expected);
    // The nonce is not passed here: opening reads it from the front of the buffer.
    const auto opened = crypto::open(buffer, hex(c.key), aad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(Crypto, keysOfOtherLengthsFail) {
  // The sizes lie next to the accepted 16, 24 and 32, with the empty key, a single byte and twice
  // the longest added.
  for (const std::size_t keySize : {0u, 1u, 15u, 17u, 23u, 31u, 33u, 64u}) {
    SCOPED_TRACE(keySize);
    const auto key = keyOf(keySize);
    std::vector<std::uint8_t> buffer = bytesOf("hello");
    EXPECT_FALSE(crypto::sealInPlace(buffer, key, "aad"));
    EXPECT_FALSE(crypto::seal(bytesOf("hello"), key, "aad").has_value());
    // Sealed under a good key, so that the body is well formed and the key's length is the reason
    // left for open to refuse it.
    const auto sealed = crypto::seal(bytesOf("hello"), keyOf(32), "aad");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_FALSE(crypto::open(*sealed, key, "aad").has_value());
  }
}

TEST(Crypto, openRejectsAnythingTampered) {
  const auto key = keyOf(32);
  const auto sealed = *crypto::seal(bytesOf("the chat file"), key, "/v1/transfer/abc");
  struct Case {
    const char* what;
    std::size_t flipAt;  // index of a byte to flip, or npos
    std::string aad;
    std::vector<std::uint8_t> key;
    std::size_t keep;  // bytes kept of the sealed body
  };
  // npos marks a row that flips no byte; there the associated data, the key or the length is wrong
  // instead.
  const std::size_t none = std::string::npos;
  // The text has 13 bytes, so the sealed body has 41: index 0 lies in the nonce, 12 is the first
  // ciphertext byte and 40 the last byte of the tag. Keeping 27 bytes is one short of nonce and
  // tag together. The 16-byte key has a valid length, so its row has to fail on the tag and not on
  // the key size.
  const Case cases[] = {
      {"nonce", 0, "/v1/transfer/abc", key, sealed.size()},
      {"ciphertext", 12, "/v1/transfer/abc", key, sealed.size()},
      {"tag", sealed.size() - 1, "/v1/transfer/abc", key, sealed.size()},
      {"associated data", none, "/v1/transfer/abd", key, sealed.size()},
      {"empty associated data", none, "", key, sealed.size()},
      {"other key", none, "/v1/transfer/abc", keyOf(16), sealed.size()},
      {"truncated tag", none, "/v1/transfer/abc", key, sealed.size() - 1},
      {"shorter than nonce and tag", none, "/v1/transfer/abc", key, 27},
      {"empty", none, "/v1/transfer/abc", key, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> body(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(c.keep));
    // A single bit is enough, because the tag depends on the nonce, the ciphertext and the
    // associated data.
    if (c.flipAt != none) body[c.flipAt] ^= 0x01;
    EXPECT_FALSE(crypto::open(body, c.key, c.aad).has_value());
  }
}

TEST(Crypto, everySealUsesAFreshNonce) {
  const auto key = keyOf(32);
  // GCM loses its protection when a nonce repeats under one key. A repeated nonce would collapse
  // in the set and bring its size below 50, while a chance repeat among 96-bit values is
  // negligible.
  std::set<std::vector<std::uint8_t>> nonces;
  std::set<std::vector<std::uint8_t>> bodies;
  for (int i = 0; i < 50; ++i) {
    const auto sealed = *crypto::seal(bytesOf("same plaintext"), key, "same");
    nonces.insert(std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 12));
    bodies.insert(sealed);
  }
  EXPECT_EQ(nonces.size(), 50u);
  EXPECT_EQ(bodies.size(), 50u);
}

TEST(Crypto, sealInPlaceKeepsTheDataInItsOneBuffer) {
  const std::size_t size = 1 << 20;
  std::vector<std::uint8_t> buffer;
  // Reserving the overhead first lets the buffer grow by 28 bytes without new storage. Without it
  // the vector could reallocate, and the pointer comparison below would fail for a reason that has
  // nothing to do with sealing.
  buffer.reserve(size + crypto::kSealOverhead);
  buffer.assign(size, 0x5A);
  const std::uint8_t* before = buffer.data();
  ASSERT_TRUE(crypto::sealInPlace(buffer, keyOf(32), "aad"));
  EXPECT_EQ(buffer.data(), before);
  EXPECT_EQ(buffer.size(), size + 28);
  const auto opened = crypto::open(buffer, keyOf(32), "aad");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, std::vector<std::uint8_t>(size, 0x5A));
}

// The plaintext behind the nonce's room, with capacity for the tag.
std::vector<std::uint8_t> reservedBuffer(const std::vector<std::uint8_t>& plaintext) {
  std::vector<std::uint8_t> buffer;
  // For 100 bytes of plaintext this asks for 128: 12 are filled next, 100 hold the text and 16
  // stay spare for the tag.
  buffer.reserve(plaintext.size() + crypto::kSealOverhead);
  // The filler has to be overwritten with the nonce. If any of it stayed, opening would start from
  // the wrong nonce and fail.
  buffer.resize(crypto::kNonceSize, 0xEE);
  buffer.insert(buffer.end(), plaintext.begin(), plaintext.end());
  return buffer;
}

TEST(Crypto, sealReservedRoundTripsForEveryKeySize) {
  for (const std::size_t keySize : {16u, 24u, 32u}) {
    for (const std::size_t size : {0u, 1u, 15u, 16u, 17u, 4096u}) {
      SCOPED_TRACE("key " + std::to_string(keySize) + ", plaintext " + std::to_string(size));
      std::vector<std::uint8_t> plaintext(size);
      for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 11);
      const auto key = keyOf(keySize);
      std::vector<std::uint8_t> buffer = reservedBuffer(plaintext);
      ASSERT_TRUE(crypto::sealReserved(buffer, key, "/v1/files/a.jsonl?offset=0"));
      // The buffer went in with size + 12 bytes, so sealing adds only the 16 bytes of the tag.
      EXPECT_EQ(buffer.size(), size + 28);
      const auto opened = crypto::open(buffer, key, "/v1/files/a.jsonl?offset=0");
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(*opened, plaintext);
      // The query is part of the associated data, so a different offset alone must make the same
      // body fail to open.
      EXPECT_FALSE(crypto::open(buffer, key, "/v1/files/a.jsonl?offset=1").has_value());
    }
  }
}

TEST(Crypto, sealReservedGivesTheBytesOfSealInPlace) {
  const auto nonceBytes = hex("cafebabefacedbaddecaf888");
  std::span<const std::uint8_t, crypto::kNonceSize> nonce(nonceBytes.data(), crypto::kNonceSize);
  for (const std::size_t keySize : {16u, 24u, 32u}) {
    for (const std::size_t size : {0u, 1u, 60u, 65'536u + 3u}) {
      SCOPED_TRACE("key " + std::to_string(keySize) + ", plaintext " + std::to_string(size));
      std::vector<std::uint8_t> plaintext(size);
      for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 13 + 1);
      const auto key = keyOf(keySize);
      // One vector starts as bare plaintext, the other with the gap already in place. With the
      // same key, nonce and associated data GCM is deterministic, so both must end as the same
      // bytes.
      std::vector<std::uint8_t> moved = plaintext;
      ASSERT_TRUE(crypto::sealInPlaceWithNonce(moved, key, "aad", nonce));
      std::vector<std::uint8_t> reserved = reservedBuffer(plaintext);
      ASSERT_TRUE(crypto::sealReservedWithNonce(reserved, key, "aad", nonce));
      EXPECT_EQ(reserved, moved);
    }
  }
}

TEST(Crypto, sealReservedKeepsTheDataInItsOneBuffer) {
  const std::size_t size = 1 << 20;
  std::vector<std::uint8_t> buffer = reservedBuffer(std::vector<std::uint8_t>(size, 0x5A));
  const std::uint8_t* before = buffer.data();
  // Capacity is compared as well as the address: together they show that the tag went into the
  // spare room and the vector was not given new storage.
  const std::size_t capacity = buffer.capacity();
  ASSERT_TRUE(crypto::sealReserved(buffer, keyOf(32), "aad"));
  EXPECT_EQ(buffer.data(), before);
  EXPECT_EQ(buffer.capacity(), capacity);
  EXPECT_EQ(buffer.size(), size + 28);
  const auto opened = crypto::open(buffer, keyOf(32), "aad");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, std::vector<std::uint8_t>(size, 0x5A));
}

TEST(Crypto, sealReservedRefusesABufferWithoutTheNonceRoomOrABadKey) {
  // 11 is one byte short of the nonce's room. A buffer of exactly 12 is an empty plaintext, which
  // the round-trip test above expects to succeed.
  for (const std::size_t size : {0u, 1u, 11u}) {
    SCOPED_TRACE("buffer " + std::to_string(size));
    std::vector<std::uint8_t> buffer(size, 0x01);
    EXPECT_FALSE(crypto::sealReserved(buffer, keyOf(32), "aad"));
  }
  // The buffer is well formed in these rows, so the key length is what must cause the refusal.
  for (const std::size_t keySize : {0u, 15u, 31u, 33u}) {
    SCOPED_TRACE("key " + std::to_string(keySize));
    std::vector<std::uint8_t> buffer = reservedBuffer(bytesOf("hello"));
    EXPECT_FALSE(crypto::sealReserved(buffer, keyOf(keySize), "aad"));
  }
}

// Plaintext cut into pieces of the given sizes (the last piece takes the rest).
std::vector<std::span<const std::uint8_t>> piecesOf(const std::vector<std::uint8_t>& data,
                                                    const std::vector<std::size_t>& sizes) {
  // The spans point into data, which must outlive them and must not be resized while they are in
  // use.
  std::vector<std::span<const std::uint8_t>> pieces;
  std::size_t at = 0;
  for (const std::size_t size : sizes) {
    // Clamping to what is left turns sizes that overrun the data into shorter or empty pieces. 50
    // bytes cut as 7, 0, 7, 0 give those four pieces and a last one of 36.
    const std::size_t take = std::min(size, data.size() - at);
    pieces.emplace_back(data.data() + at, take);
    at += take;
  }
  // Added even when nothing is left, so the result has at least one piece and front() is valid for
  // an empty list of sizes.
  pieces.emplace_back(data.data() + at, data.size() - at);
  return pieces;
}

TEST(Crypto, sealStreamInPiecesGivesTheBytesOfOneShotSealing) {
  const auto nonceBytes = hex("cafebabefacedbaddecaf888");
  std::span<const std::uint8_t, crypto::kNonceSize> nonce(nonceBytes.data(), crypto::kNonceSize);
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  // The rows cover no data at all, empty pieces before a single byte, and cuts on and off the
  // block grid: 60 as 1, 15, 16, 17 and a remaining 11. 262'145 leaves one byte after a piece of
  // 256 KiB.
  const Case cases[] = {
      {0, {}},          {1, {0, 0}},          {60, {1, 15, 16, 17}},
      {100'003, {65'536, 3}}, {262'145, {262'144}}, {50, {7, 0, 7, 0}},
  };
  for (const std::size_t keySize : {16u, 24u, 32u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("key " + std::to_string(keySize) + ", plaintext " + std::to_string(c.size));
      std::vector<std::uint8_t> plaintext(c.size);
      for (std::size_t i = 0; i < c.size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 29 + 3);
      const auto key = keyOf(keySize);
      std::vector<std::uint8_t> oneShot = plaintext;
      ASSERT_TRUE(crypto::sealInPlaceWithNonce(oneShot, key, "/v1/transfer/t?x=1", nonce));

      auto stream = crypto::SealStream::beginWithNonce(key, "/v1/transfer/t?x=1", nonce);
      ASSERT_TRUE(stream.has_value());
      // The stream returns ciphertext only, so the caller writes the nonce in front and the tag
      // behind to get the one-shot layout.
      std::vector<std::uint8_t> streamed(stream->nonce().begin(), stream->nonce().end());
      for (const auto piece : piecesOf(plaintext, c.pieces)) {
        // Output is as long as input, so a piece needs no extra room. For an empty piece data()
        // may be null, and update must still succeed.
        std::vector<std::uint8_t> out(piece.size());
        ASSERT_TRUE(stream->update(piece, out.data()));
        streamed.insert(streamed.end(), out.begin(), out.end());
      }
      std::uint8_t tag[crypto::kTagSize];
      ASSERT_TRUE(stream->finish(tag));
      streamed.insert(streamed.end(), tag, tag + crypto::kTagSize);
      EXPECT_EQ(streamed, oneShot);
      // The tag is already made and could not cover more data, so update has to refuse. The buffer
      // streamed is longer than the plaintext and therefore large enough as the output.
      EXPECT_FALSE(stream->update(piecesOf(plaintext, {}).front(), streamed.data())) << "update after finish";
    }
  }
}

TEST(Crypto, sealStreamDrawsAFreshNonceAndOpensWithOneShotOpen) {
  const auto key = keyOf(32);
  const std::vector<std::uint8_t> plaintext = bytesOf("streamed in place, piece by piece");
  auto first = crypto::SealStream::begin(key, "aad");
  auto second = crypto::SealStream::begin(key, "aad");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(std::equal(first->nonce().begin(), first->nonce().end(), second->nonce().begin()));
  std::vector<std::uint8_t> sealed(first->nonce().begin(), first->nonce().end());
  std::vector<std::uint8_t> body = plaintext;
  // Input and output are the same address, so the body is encrypted in place. The cut after 10
  // bytes falls inside a block, and the stream must carry its position over to the next call.
  ASSERT_TRUE(first->update(std::span<const std::uint8_t>(body.data(), 10), body.data()));
  ASSERT_TRUE(first->update(std::span<const std::uint8_t>(body.data() + 10, body.size() - 10), body.data() + 10));
  sealed.insert(sealed.end(), body.begin(), body.end());
  // Resized before the span below is formed, since growing may move the storage; finish then
  // writes into the last 16 bytes.
  sealed.resize(sealed.size() + crypto::kTagSize);
  ASSERT_TRUE(first->finish(std::span<std::uint8_t, crypto::kTagSize>(sealed.data() + sealed.size() - crypto::kTagSize,
                                                                       crypto::kTagSize)));
  EXPECT_EQ(crypto::open(sealed, key, "aad"), plaintext);
  EXPECT_FALSE(crypto::SealStream::begin(keyOf(20), "aad").has_value());
}

TEST(Crypto, openStreamInPiecesOpensOneShotSealsAndRejectsTampering) {
  const auto key = keyOf(24);
  std::vector<std::uint8_t> plaintext(70'001);
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
  const auto sealed = crypto::seal(plaintext, key, "/v1/transfer/abc");
  ASSERT_TRUE(sealed.has_value());
  // The three views below point into sealed and together cover it: the nonce, 70'001 bytes of
  // ciphertext and the tag.
  const std::span<const std::uint8_t> all(*sealed);
  const auto nonce = all.first<crypto::kNonceSize>();
  const auto ciphertext = all.subspan(crypto::kNonceSize, plaintext.size());
  const auto tag = all.last<crypto::kTagSize>();

  // Decrypts a new copy of the ciphertext in place and tells whether the tag matched. The bytes in
  // opened are written before finish has checked them, so they count only when the answer is true.
  const auto openWith = [&](std::string_view aad, std::span<const std::uint8_t, crypto::kTagSize> givenTag,
                            std::vector<std::uint8_t>& opened) {
    auto stream = crypto::OpenStream::begin(key, nonce, aad);
    if (!stream) return false;
    opened.assign(ciphertext.begin(), ciphertext.end());
    // 70'001 bytes make 17 pieces of 4'096 and a last one of 369.
    for (std::size_t at = 0; at < opened.size(); at += 4'096) {
      const std::size_t take = std::min<std::size_t>(4'096, opened.size() - at);
      if (!stream->update(std::span<const std::uint8_t>(opened.data() + at, take), opened.data() + at)) return false;
    }
    return stream->finish(givenTag);
  };
  std::vector<std::uint8_t> opened;
  ASSERT_TRUE(openWith("/v1/transfer/abc", tag, opened));
  EXPECT_EQ(opened, plaintext);
  EXPECT_FALSE(openWith("/v1/transfer/abd", tag, opened));
  std::array<std::uint8_t, crypto::kTagSize> badTag;
  std::copy(tag.begin(), tag.end(), badTag.begin());
  badTag[5] ^= 0x10;
  EXPECT_FALSE(openWith("/v1/transfer/abc", badTag, opened));
  EXPECT_FALSE(crypto::OpenStream::begin(keyOf(17), nonce, "x").has_value());
}

TEST(Crypto, uuidV4IsCanonicalUpperCaseVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string uuid = crypto::uuidV4();
    SCOPED_TRACE(uuid);
    ASSERT_EQ(uuid.size(), 36u);
    for (std::size_t j = 0; j < uuid.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(uuid[j], '-');
      } else {
        // isxdigit takes both cases, so the second condition rules out lower-case letters; digits
        // pass both. The casts are needed because these functions are undefined for negative char
        // values.
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(uuid[j])) &&
                    !std::islower(static_cast<unsigned char>(uuid[j])));
      }
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // two top bits are fixed at 10, which leaves 8, 9, A or B.
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos);
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Crypto, randomBytesGivesTheAskedCountAndDiffers) {
  // Asking for nothing is valid and gives an empty vector, distinct from the empty optional of a
  // failure.
  const auto empty = crypto::randomBytes(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  const auto a = crypto::randomBytes(32);
  const auto b = crypto::randomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // Starting from zeros makes a write visible; 16 random bytes come out as all zeros with a chance
  // of 1 in 2^128.
  std::vector<std::uint8_t> filled(16, 0);
  crypto::randomBytesOrAbort(filled);
  EXPECT_NE(filled, std::vector<std::uint8_t>(16, 0));
}

TEST(Crypto, constantTimeEqualAnswersLikePlainEquality) {
  struct Case {
    std::string a;
    std::string b;
  };
  // The differences sit in the last byte, in the case of the first letter and in the length from
  // either side. The last pair differs only behind a NUL, which a C-string comparison would miss.
  const Case cases[] = {
      {"Bearer abc", "Bearer abc"}, {"Bearer abc", "Bearer abd"}, {"Bearer abc", "bearer abc"},
      {"Bearer abc", "Bearer ab"},  {"Bearer ab", "Bearer abc"},  {"", ""},
      {"", "x"},                    {std::string("a\0b", 3), std::string("a\0c", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    // Plain equality serves as the reference for the answer; the time taken is not measured.
    EXPECT_EQ(crypto::constantTimeEqual(c.a, c.b), c.a == c.b);
  }
}

}  // namespace
}  // namespace vantori
