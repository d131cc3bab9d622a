// SipHash with one compression round and three finalisation rounds: keyed,
// so collisions cannot be planned from outside, and quick on short names.
#include "core/sys/hash.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "core/sys/bytes.h"

namespace tallmap {
namespace {

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The four words of SipHash's state.
struct Sip {
  uint64_t v0, v1, v2, v3;  // the state words, named as in the SipHash paper

  explicit Sip(const HashKey& key)
      : v0(key.k0 ^ 0x736f6d6570736575ull),
        v1(key.k1 ^ 0x646f72616e646f6dull),
        v2(key.k0 ^ 0x6c7967656e657261ull),
        v3(key.k1 ^ 0x7465646279746573ull) {}

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  uint64_t finish() {
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// getrandom(2) when it answers; std::random_device otherwise (both read
// the kernel's pool on Linux). The call goes through syscall(2) because
// glibc has a wrapper only since 2.25, and the module must also load
// with older C libraries.
HashKey draw_key() {
  HashKey key;
  ssize_t got;
  do {
    got = syscall(SYS_getrandom, &key, sizeof key, 0);
  } while (got < 0 && errno == EINTR);
  if (got == ssize_t(sizeof key)) return key;
  std::random_device rd;
  key.k0 = (uint64_t(rd()) << 32) ^ rd();
  key.k1 = (uint64_t(rd()) << 32) ^ rd();
  return key;
}

}  // namespace

const HashKey& process_hash_key() {
  static const HashKey key = draw_key();
  return key;
}

uint64_t keyed_hash(std::string_view bytes, const HashKey& key) {
  Sip s(key);
  size_t n = bytes.size();
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (; n >= 8; n -= 8, p += 8) s.absorb(load_le64(p));
  uint64_t last = uint64_t(bytes.size()) << 56;
  for (size_t i = 0; i < n; ++i) last |= uint64_t(p[i]) << (8 * i);
  s.absorb(last);
  return s.finish();
}

uint64_t keyed_hash_pair(uint64_t a, uint64_t b, const HashKey& key) {
  Sip s(key);
  s.absorb(a);
  s.absorb(b);
  s.absorb(uint64_t(16) << 56);
  return s.finish();
}

}  // namespace tallmap
