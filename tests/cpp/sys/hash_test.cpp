/*
 * Tests the keyed hash and the little-endian helpers. keyed_hash_pair must equal keyed_hash over
 * the sixteen little-endian bytes of its pair. Results depend on the key, and names that differ in
 * one byte or only in length hash apart. process_hash_key hands out one key object, which
 * BytesHash uses. The store and load functions are checked byte for byte, including at unaligned
 * offsets.
 */
#include "core/sys/hash.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sys/bytes.h"

namespace tallmap {
namespace {

TEST(KeyedHash, PairIsTheHashOfItsSixteenBytes) {
  const HashKey key{.k0 = 0x0706050403020100ull, .k1 = 0x0f0e0d0c0b0a0908ull};
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0}, {1, 2}, {~uint64_t(0), 0}, {0x0123456789abcdefull, 0xfedcba9876543210ull}};
  for (auto [a, b] : cases) {
    uint8_t bytes[16];
    // a fills bytes 0 to 7 and b fills bytes 8 to 15, low byte first; a = 1 gives byte 0 = 1 and
    // bytes 1 to 7 = 0.
    store_le64(bytes, a);
    store_le64(bytes + 8, b);
    std::string_view s(reinterpret_cast<const char*>(bytes), sizeof bytes);
    EXPECT_EQ(keyed_hash_pair(a, b, key), keyed_hash(s, key)) << a << " " << b;
  }
}

TEST(KeyedHash, TheKeyDecides) {
  const HashKey one{.k0 = 1, .k1 = 2}, other{.k0 = 1, .k1 = 3};
  for (std::string_view s : {"", "a", "node_modules", "exactly8", "longer than sixteen bytes"}) {
    // The same input and key give the same value on every call, so no hidden state enters the
    // result.
    EXPECT_EQ(keyed_hash(s, one), keyed_hash(s, one)) << s;
    EXPECT_NE(keyed_hash(s, one), keyed_hash(s, other)) << s;
  }
  EXPECT_NE(keyed_hash_pair(5, 6, one), keyed_hash_pair(5, 6, other));
}

// Every byte and the length count: names that differ in one byte, or only
// in trailing zero bytes, hash apart.
TEST(KeyedHash, NearNamesHashApart) {
  // These names differ only in their count of zero bytes. The loop below adds, for each length,
  // one 'y' in every position, with lengths on both sides of 8 and 16.
  std::vector<std::string> names = {"", std::string(1, '\0'), std::string(2, '\0'),
                                    std::string(8, '\0'), std::string(9, '\0')};
  for (size_t len : {1, 7, 8, 9, 15, 16, 17}) {
    for (size_t at = 0; at < len; at++) {
      std::string s(len, 'x');
      s[at] = 'y';
      names.push_back(s);
    }
  }
  std::set<uint64_t> seen;
  for (const std::string& n : names) seen.insert(keyed_hash(n));
  // A collision would leave fewer hashes than distinct names.
  EXPECT_EQ(seen.size(), std::set<std::string>(names.begin(), names.end()).size());
}

TEST(KeyedHash, OneKeyForTheProcess) {
  const HashKey& a = process_hash_key();
  const HashKey& b = process_hash_key();
  EXPECT_EQ(&a, &b);
  EXPECT_FALSE(a.k0 == 0 && a.k1 == 0);
  // BytesHash must agree with keyed_hash under the process key, converted to size_t.
  EXPECT_EQ(BytesHash{}("name"), size_t(keyed_hash("name", a)));
}

TEST(LittleEndian, ExactBytesBothWays) {
  std::vector<uint8_t> out;
  put_le16(out, 0x0102);
  put_le32(out, 0x03040506);
  put_le64(out, 0x0708090a0b0c0d0eull);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0e, 0x0d, 0x0c, 0x0b,
                                       0x0a, 0x09, 0x08, 0x07}));
  EXPECT_EQ(load_le16(out.data()), 0x0102);
  EXPECT_EQ(load_le32(out.data() + 2), 0x03040506u);
  EXPECT_EQ(load_le64(out.data() + 6), 0x0708090a0b0c0d0eull);
  // Odd offsets: nothing assumes alignment.
  uint8_t buf[13] = {};
  store_le32(buf + 1, 0xfffffffe);
  // 0xfffffffe read as a signed 32-bit value is -2.
  EXPECT_EQ(load_le_i32(buf + 1), -2);
  store_le64(buf + 3, 0x8000000000000001ull);
  EXPECT_EQ(load_le64(buf + 3), 0x8000000000000001ull);
  // The 13-byte buffer lets this store end exactly at byte 12.
  store_le16(buf + 11, 0xbeef);
  EXPECT_EQ(load_le16(buf + 11), 0xbeef);
}

}  // namespace
}  // namespace tallmap
