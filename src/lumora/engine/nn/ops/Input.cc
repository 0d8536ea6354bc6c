/*
 * Defines the model-input op, whose computation has no inputs and is never run. `forward`,
 * `backpropagate` and `updateParameters` throw if they are reached. `make` rejects a zero
 * dimension, draws the next "input" name and wraps a new op in a computation with an empty input
 * list. `save` and `load` read and write the name, the dimension and an optional nonzeros count
 * behind a marker byte. `load` reads every field into locals and assigns them only after the
 * marker has been checked.
 */
#include "lumora/engine/nn/ops/Input.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <stdexcept>
#include <utility>

#include "lumora/engine/nn/OpNameCounter.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn::nn::ops {

namespace {

// The optional's marker byte: 0 when a value follows, 1 when there is none.
constexpr uint8_t kValuePresent = 0;
constexpr uint8_t kValueAbsent = 1;

}  // namespace

Input::Input(std::string name, uint32_t dim) : Op(std::move(name)), dim_(dim) {}

Input::Input() : Op("unnamed-op"), dim_(0) {}

ComputationPtr Input::make(uint32_t dim) {
  // The check comes before `nextOpName`, so a rejected dimension does not advance the name
  // counter.
  LUMORA_CHECK_ARG(dim > 0, "Cannot make an input of dimension 0.");
  std::shared_ptr<Input> op(new Input(nextOpName(OpKind::Input), dim));
  // The empty input list marks this computation as a graph source, whose tensor the model fills
  // from each batch.
  return Computation::make(std::move(op), {});
}

void Input::forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
                    bool training) {
  // An input computation has nothing to compute from, so any call here is a misuse of the graph.
  throw std::runtime_error("Forward should not be called on input op.");
}

void Input::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                          uint32_t index_in_batch) {
  throw std::runtime_error("Backpropagate should not be called on input op.");
}

void Input::updateParameters(float learning_rate, uint32_t train_steps) {
  throw std::runtime_error("UpdateParameters should not be called on input op.");
}

void Input::summary(std::ostream& summary, const ComputationList& inputs,
                    const Computation* output) const {
  summary << "Input(" << name() << ") -> " << output->name();
}

template <class Archive>
void Input::save(Archive& archive) const {
  archive(name_, dim_);
  // Writes the optional as a marker byte, followed by a u32 only when present; `load` reads the
  // same layout.
  if (nonzeros_.has_value()) {
    archive(kValuePresent, *nonzeros_);
  } else {
    archive(kValueAbsent);
  }
}

template <class Archive>
void Input::load(Archive& archive) {
  std::string name;
  archive::loadString(archive, name, "Input", "name");
  uint32_t dim = 0;
  uint8_t marker = 0;
  archive(dim, marker);
  // Only 0 and 1 are valid, so a corrupt byte is refused rather than read as "absent" and leaving
  // the remaining bytes out of step.
  LUMORA_CHECK_STATE(marker == kValuePresent || marker == kValueAbsent,
                     fmt::format("Unable to load Input: the nonzeros marker must be 0 or 1 but "
                                 "is {}.",
                                 static_cast<unsigned>(marker)));
  std::optional<uint32_t> nonzeros;
  if (marker == kValuePresent) {
    uint32_t value = 0;
    archive(value);
    nonzeros = value;
  }
  // The members are assigned only here, after every read and check has passed, so a throwing load
  // leaves the op as it was.
  name_ = std::move(name);
  dim_ = dim;
  nonzeros_ = nonzeros;
}

template void Input::save(cereal::BinaryOutputArchive&) const;
template void Input::load(cereal::BinaryInputArchive&);

}  // namespace lumora::tarn::nn::ops

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::nn::ops::Input, "lumora::tarn::nn::ops::Input")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::nn::Op, lumora::tarn::nn::ops::Input)
