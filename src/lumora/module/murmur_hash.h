#pragma once

#include <cstdint>

namespace lumora {

/**
 * MurmurHash3, x86 32-bit variant: the 32-bit id of `length` bytes at `data` under `seed`.
 * Token ids, categorical ids and hashed feature ids are all saved results of this function, so
 * its output must never change. Reads nothing but the given bytes (no alignment needed);
 * thread-safe.
 */
uint32_t murmurHash3(const void* data, uint32_t length, uint32_t seed);

}  // namespace lumora
