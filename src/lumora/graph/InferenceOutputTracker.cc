/*
 * Collects the output rows of an evaluation into flat buffers. The constructor sizes one float
 * buffer, plus a neuron-id buffer when output vector 0 is sparse. Each saveOutputBatch call then
 * appends a batch's rows at the next free row, with saved_samples_ as the cursor.
 */
#include "lumora/graph/InferenceOutputTracker.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "lumora/graph/nodes/Node.h"

namespace lumora::tarn {

namespace {

constexpr const char* kAllocationFailure =
    "Cannot allocate enough memory for inference output. Split the dataset into smaller batches "
    "and perform inference on each one, or change the PredictionConfig to do inference without "
    "getting the result.";

}  // namespace

InferenceOutputTracker::InferenceOutputTracker(Node& output, bool return_activations,
                                               uint32_t num_samples)
    : output_length_(output.getOutputVector(0).len), num_samples_(num_samples) {
  if (!return_activations) {
    return;
  }
  const uint64_t size = output_length_ * num_samples_;  // both below 2^32: no overflow
  try {
    activations_.emplace(size);
    if (!output.getOutputVector(0).isDense()) {
      active_neurons_.emplace(size);
    }
  } catch (const std::bad_alloc&) {
    throw std::invalid_argument(kAllocationFailure);
  } catch (const std::length_error&) {
    throw std::invalid_argument(kAllocationFailure);
  }
}

void InferenceOutputTracker::saveOutputBatch(Node& output, uint32_t batch_size) {
  // The count is widened to 64 bits so that the sum of the saved count and the batch size cannot
  // wrap before the comparison.
  if (static_cast<uint64_t>(saved_samples_) + batch_size > num_samples_) {
    throw std::invalid_argument("Cannot save " + std::to_string(batch_size) +
                                " more outputs into an inference output of " +
                                std::to_string(num_samples_) + " samples.");
  }
  for (uint32_t i = 0; i < batch_size; i++) {
    const TarnVector& vector = output.getOutputVector(i);
    const uint64_t offset = static_cast<uint64_t>(saved_samples_) * output_length_;
    // At most one row's width is copied. A shorter vector, e.g. 3 active neurons in rows of 10,
    // leaves the rest of its row at the zeros the buffers were built with.
    const uint64_t len = std::min<uint64_t>(vector.len, output_length_);
    if (activations_) {
      std::copy_n(vector.activations, len, activations_->data() + offset);
    }
    if (active_neurons_ && vector.active_neurons != nullptr) {
      std::copy_n(vector.active_neurons, len, active_neurons_->data() + offset);
    }
    saved_samples_++;
  }
}

}  // namespace lumora::tarn
