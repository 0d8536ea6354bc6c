#include "lumora/engine/layers/AdamOptimizer.h"

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::tarn {

namespace {

/// Floats per chunk of the parallel first write: 1 MiB.
constexpr uint64_t kZeroChunk = uint64_t{1} << 18;

}  // namespace

AdamOptimizer::AdamOptimizer(uint64_t size) {
  std::array<std::vector<float>*, 3> arrays = {&gradients, &momentum, &velocity};
  if (size < 4 * kZeroChunk) {
    for (std::vector<float>* array : arrays) {
      array->resize(size);
    }
    return;
  }
  // A fresh large allocation's pages are mapped and cleared by the kernel as they are first
  // written, a page at a time; for the hundreds of megabytes of a wide layer's state that takes
  // longer on one thread than a training epoch. So the reserved storage (floats, trivial) is
  // written first by the threads of a loop, and each array then takes it as its elements.
  for (std::vector<float>* array : arrays) {
    array->reserve(size);
  }
  const uint64_t chunks = (size + kZeroChunk - 1) / kZeroChunk;
  parallelFor(
      0, static_cast<int64_t>(3 * chunks),
      [&](int64_t task) {
        float* data = arrays[static_cast<uint64_t>(task) / chunks]->data();
        const uint64_t begin = (static_cast<uint64_t>(task) % chunks) * kZeroChunk;
        std::memset(data + begin, 0, std::min(kZeroChunk, size - begin) * sizeof(float));
      },
      Schedule::Dynamic);
  parallelFor(0, 3, [&](int64_t a) { arrays[static_cast<uint64_t>(a)]->resize(size); });
}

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
