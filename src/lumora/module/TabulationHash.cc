#include "lumora/module/TabulationHash.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/array.hpp>
#include <random>

namespace lumora {

TabulationHash::TabulationHash(uint32_t seed) : seed_(seed) {
  // The 64-bit engine is seeded with the 32-bit seed widened; its draws fill the tables in
  // storage order, which is the order saved hashes were drawn in.
  std::mt19937_64 generator(seed);
  for (uint64_t& word : tables_) {
    word = generator();
  }
}

template <class Archive>
void TabulationHash::serialize(Archive& archive) {
  // A std::array of u64 goes to a binary archive as one raw block without a count: the size is
  // fixed, so loading has no count to check and a short stream fails in cereal's read.
  archive(seed_, tables_);
}

template void TabulationHash::serialize(cereal::BinaryInputArchive&);
template void TabulationHash::serialize(cereal::BinaryOutputArchive&);

}  // namespace lumora
