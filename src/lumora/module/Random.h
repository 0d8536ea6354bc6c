#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace lumora {

/**
 * The process-wide 32-bit Mersenne Twister behind every default seed. Seeded from the wall
 * clock when the library loads; reseeded by `setGlobalSeed` (Python `set_seed`). Not locked:
 * draw only from the Python thread, never inside a parallel loop.
 */
std::mt19937& globalRandomGenerator();

/// The next output of the global generator: the default seed of hash functions, samplers, ...
uint32_t nextRandomSeed();

/// Reinitialises the global generator from `seed` (standard MT19937 seeding).
void setGlobalSeed(uint32_t seed);

/**
 * 2·n upper-case hexadecimal digits from a private generator seeded once from the system's
 * random device; unaffected by `setGlobalSeed`.
 */
std::string randomHexString(uint32_t n);

/// 32 hexadecimal digits identifying this process, drawn once when the library loads.
const std::string& instanceId();

}  // namespace lumora
