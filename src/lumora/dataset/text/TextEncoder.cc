/*
 * Gives every encoder a value-returning encode by running the subclass's encodeInto on a fresh,
 * empty vector.
 */
#include "lumora/dataset/text/TextEncoder.h"

namespace lumora::dataset {

std::vector<uint32_t> TextEncoder::encode(const std::vector<uint32_t>& tokens) const {
  std::vector<uint32_t> ids;
  encodeInto(tokens, ids);
  return ids;
}

}  // namespace lumora::dataset
