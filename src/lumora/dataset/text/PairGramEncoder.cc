#include "lumora/dataset/text/PairGramEncoder.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <stdexcept>

#include "lumora/module/token_hashing.h"

namespace lumora::dataset {

std::shared_ptr<PairGramEncoder> PairGramEncoder::make() {
  return std::make_shared<PairGramEncoder>();
}

uint32_t PairGramEncoder::explainFeature(const std::vector<uint32_t>& tokens, uint32_t index,
                                         uint32_t dim) const {
  // The final blank is part of the message callers compare against.
  throw std::invalid_argument("Explanations are not supported for this type of encoding. ");
}

void PairGramEncoder::encodeInto(const std::vector<uint32_t>& tokens,
                                 std::vector<uint32_t>& ids) const {
  // text::pairgrams, written into the caller's buffer instead of a fresh vector.
  const uint64_t count = tokens.size();
  ids.resize(count * (count + 1) / 2);
  size_t out = 0;
  for (size_t i = 0; i < count; ++i) {
    for (size_t j = 0; j <= i; ++j) {
      ids[out++] = text::hashCombine(tokens[j], tokens[i]);
    }
  }
}

}  // namespace lumora::dataset

CEREAL_REGISTER_TYPE(lumora::dataset::PairGramEncoder)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::TextEncoder, lumora::dataset::PairGramEncoder)
