#include "lumora/module/Random.h"

#include <ctime>

namespace lumora {

namespace {

std::mt19937& identifierGenerator() {
  // Function-local static: created once, thread-safely, on first use.
  static std::mt19937 generator(std::random_device{}());
  return generator;
}

}  // namespace

std::mt19937& globalRandomGenerator() {
  // Function-local so that static initialisers of other files may draw from it safely;
  // seeded with the whole seconds since the epoch, truncated to 32 bits.
  static std::mt19937 generator(static_cast<uint32_t>(std::time(nullptr)));
  return generator;
}

uint32_t nextRandomSeed() { return static_cast<uint32_t>(globalRandomGenerator()()); }

void setGlobalSeed(uint32_t seed) { globalRandomGenerator().seed(seed); }

std::string randomHexString(uint32_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::mt19937& generator = identifierGenerator();
  std::string result(2 * static_cast<size_t>(n), '0');
  for (char& c : result) {
    c = kDigits[static_cast<uint32_t>(generator()) >> 28];
  }
  return result;
}

// Both are created during static initialisation, before the module entry runs.
[[maybe_unused]] static std::mt19937& global_generator_at_load = globalRandomGenerator();
// Drawn during static initialisation so that it is fixed before the module entry runs.
static const std::string instance_id = randomHexString(16);

const std::string& instanceId() { return instance_id; }

}  // namespace lumora
