// System layer: the one keyed hash of the program. Tables whose keys come
// from the disk (names, inode numbers) hash them with a key drawn once per
// process from the system's random source, so that crafted names or inode
// numbers cannot be chosen to collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tallmap {

// A 128-bit hash key.
struct HashKey {
  uint64_t k0 = 0;  // first half
  uint64_t k1 = 0;  // second half
};

// The process's key: drawn from the system's random source on first use,
// the same for the rest of the process. Thread-safe.
const HashKey& process_hash_key();

// SipHash-1-3 of `bytes` under `key`.
uint64_t keyed_hash(std::string_view bytes, const HashKey& key = process_hash_key());

// SipHash-1-3 of the 16 bytes of `a` then `b`, little-endian, under `key`:
// the hash of a pair of numbers without building a byte string.
uint64_t keyed_hash_pair(uint64_t a, uint64_t b, const HashKey& key = process_hash_key());

// Hash functor over byte strings for unordered containers; takes the
// process key when the container is made.
struct BytesHash {
  HashKey key = process_hash_key();  // the key this table hashes with
  size_t operator()(std::string_view bytes) const { return size_t(keyed_hash(bytes, key)); }
};

}  // namespace tallmap
