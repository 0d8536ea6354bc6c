#include "lumora/engine/layers/AdamOptimizer.h"

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/vector.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn {

void AdamOptimizer::save(cereal::BinaryOutputArchive& archive,
                         const std::optional<AdamOptimizer>& state) {
  uint8_t absent = state ? 0 : 1;
  archive(absent);
  if (state) {
    archive(state->momentum, state->gradients, state->velocity);
  }
}

void AdamOptimizer::saveZeros(cereal::BinaryOutputArchive& archive, uint64_t size) {
  const uint8_t absent = 0;
  archive(absent);
  // A vector's saved form: its u64 size, then its floats; written from one small zero block.
  static const std::vector<float> kZeros(uint64_t{1} << 14, 0.0F);
  for (int array = 0; array < 3; array++) {
    archive(cereal::make_size_tag(static_cast<cereal::size_type>(size)));
    for (uint64_t written = 0; written < size;) {
      const uint64_t count = std::min<uint64_t>(kZeros.size(), size - written);
      archive(cereal::binary_data(kZeros.data(), count * sizeof(float)));
      written += count;
    }
  }
}

void AdamOptimizer::load(cereal::BinaryInputArchive& archive, std::optional<AdamOptimizer>& state,
                         uint64_t expected_size) {
  constexpr const char* kClass = "AdamOptimizer";
  uint8_t absent = 0;
  archive(absent);
  LUMORA_CHECK_STATE(absent <= 1, "Unable to load AdamOptimizer: bad optional flag.");
  if (absent == 1) {
    state.reset();
    return;
  }
  AdamOptimizer loaded;
  archive::loadVector(archive, loaded.momentum, kClass, "momentum");
  archive::loadVector(archive, loaded.gradients, kClass, "gradients");
  archive::loadVector(archive, loaded.velocity, kClass, "velocity");
  LUMORA_CHECK_STATE(loaded.momentum.size() == expected_size &&
                         loaded.gradients.size() == expected_size &&
                         loaded.velocity.size() == expected_size,
                     fmt::format("Unable to load AdamOptimizer: expected arrays of {} floats.",
                                 expected_size));
  state = std::move(loaded);
}

}  // namespace lumora::tarn
