/*
 * Implements a vector of activations that is either dense, with values by position, or sparse,
 * with parallel arrays of neuron ids and values, and that may carry a gradient array of the same
 * length. A vector either owns its arrays and frees them with delete[] in freeArrays, or is a view
 * over caller memory that it never frees. Copies always own their arrays; moves hand over the
 * pointers together with the ownership flag. Builders allocate with make_unique_for_overwrite and
 * release into the raw members only once every allocation has succeeded. The top-k, highest and
 * thresholded queries report neuron ids: the position in a dense vector, the active_neurons entry
 * in a sparse one.
 */
#include "lumora/module/TarnVector.h"

#include <cereal/archives/binary.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora {

namespace {

// A null source gives a null copy, so an absent index or gradient array stays absent; otherwise
// the new array is uninitialised and then filled from the source.
template <class T>
std::unique_ptr<T[]> copyArray(const T* source, uint32_t len) {
  if (source == nullptr) {
    return nullptr;
  }
  auto copy = std::make_unique_for_overwrite<T[]>(len);
  std::copy_n(source, len, copy.get());
  return copy;
}

// The array is left uninitialised, so the caller must write all `len` entries.
template <class T>
std::unique_ptr<T[]> allocateIf(bool present, uint32_t len) {
  return present ? std::make_unique_for_overwrite<T[]>(len) : nullptr;
}

// Throws std::invalid_argument for more than 2^32 − 1 entries, since a vector stores its length in
// 32 bits.
uint32_t checkedLength(size_t size) {
  LUMORA_CHECK_ARG(size <= std::numeric_limits<uint32_t>::max(),
                   fmt::format("A vector holds at most {} entries, but got {}.",
                               std::numeric_limits<uint32_t>::max(), size));
  return static_cast<uint32_t>(size);
}

}  // namespace

// An empty owning vector with no arrays, so freeing it deletes nothing.
TarnVector::TarnVector()
    : active_neurons(nullptr),
      activations(nullptr),
      gradients(nullptr),
      len(0),
      owns_data(true) {}

// A dense vector gets no index array, and the gradient array exists only when requested; all three
// allocations finish before any is committed, so a failed allocation leaks nothing.
TarnVector::TarnVector(uint32_t len, bool is_dense, bool has_gradients) : TarnVector() {
  auto new_ids = allocateIf<uint32_t>(!is_dense, len);
  auto new_activations = std::make_unique_for_overwrite<float[]>(len);
  auto new_gradients = allocateIf<float>(has_gradients, len);
  active_neurons = new_ids.release();
  activations = new_activations.release();
  gradients = new_gradients.release();
  this->len = len;
}

// A view: owns_data is false, so freeArrays never deletes these arrays and the caller must keep
// them alive while the view is in use.
TarnVector::TarnVector(uint32_t* active_neurons, float* activations, float* gradients,
                       uint32_t len)
    : active_neurons(active_neurons),
      activations(activations),
      gradients(gradients),
      len(len),
      owns_data(false) {}

// The delegated default constructor sets owns_data true, so even a copy of a view owns its new
// arrays.
TarnVector::TarnVector(const TarnVector& other) : TarnVector() {
  // Every copy is made before any is committed so that a failed allocation leaks nothing.
  auto new_ids = copyArray(other.active_neurons, other.len);
  auto new_activations = copyArray(other.activations, other.len);
  auto new_gradients = copyArray(other.gradients, other.len);
  active_neurons = new_ids.release();
  activations = new_activations.release();
  gradients = new_gradients.release();
  len = other.len;
}

// The source is left as an empty owning vector with null arrays, so its destructor frees nothing
// that this vector now holds.
TarnVector::TarnVector(TarnVector&& other) noexcept
    : active_neurons(other.active_neurons),
      activations(other.activations),
      gradients(other.gradients),
      len(other.len),
      owns_data(other.owns_data) {
  other.active_neurons = nullptr;
  other.activations = nullptr;
  other.gradients = nullptr;
  other.len = 0;
  other.owns_data = true;
}

TarnVector& TarnVector::operator=(const TarnVector& other) {
  if (this != &other) {
    // The old arrays go with the temporary, after the copy has fully succeeded.
    TarnVector copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Our own arrays are released first, and deleted only if we own them, before the other vector's
// pointers and ownership flag are taken over.
TarnVector& TarnVector::operator=(TarnVector&& other) noexcept {
  if (this != &other) {
    freeArrays();
    active_neurons = other.active_neurons;
    activations = other.activations;
    gradients = other.gradients;
    len = other.len;
    owns_data = other.owns_data;
    other.active_neurons = nullptr;
    other.activations = nullptr;
    other.gradients = nullptr;
    other.len = 0;
    other.owns_data = true;
  }
  return *this;
}

TarnVector::~TarnVector() { freeArrays(); }

// The pointers are nulled in both cases, but len is kept, so every caller sets len itself
// afterwards.
void TarnVector::freeArrays() {
  if (owns_data) {
    delete[] active_neurons;
    delete[] activations;
    delete[] gradients;
  }
  active_neurons = nullptr;
  activations = nullptr;
  gradients = nullptr;
}

TarnVector TarnVector::copy() const { return TarnVector(*this); }

// Indices are copied exactly as given, neither sorted nor deduplicated; unequal lengths throw
// std::invalid_argument.
TarnVector TarnVector::makeSparseVector(const std::vector<uint32_t>& indices,
                                        const std::vector<float>& values) {
  LUMORA_CHECK_ARG(indices.size() == values.size(),
                   fmt::format("Sparse vector indices and values must have the same length, but "
                               "got {} indices and {} values.",
                               indices.size(), values.size()));
  TarnVector vector(checkedLength(indices.size()), /* is_dense= */ false,
                    /* has_gradients= */ false);
  std::copy(indices.begin(), indices.end(), vector.active_neurons);
  std::copy(values.begin(), values.end(), vector.activations);
  return vector;
}

TarnVector TarnVector::makeDenseVector(const std::vector<float>& values) {
  TarnVector vector(checkedLength(values.size()), /* is_dense= */ true,
                    /* has_gradients= */ false);
  std::copy(values.begin(), values.end(), vector.activations);
  return vector;
}

TarnVector TarnVector::singleElementSparseVector(uint32_t neuron, float activation) {
  TarnVector vector(1, /* is_dense= */ false, /* has_gradients= */ false);
  vector.active_neurons[0] = neuron;
  vector.activations[0] = activation;
  return vector;
}

FoundActiveNeuron TarnVector::findActiveNeuron(uint32_t neuron) const {
  return isDense() ? findActiveNeuronDense(neuron) : findActiveNeuronSparse(neuron);
}

// A linear scan that returns the first position whose id matches; when no id matches, the result
// carries no position and an activation of 0.
FoundActiveNeuron TarnVector::searchActiveNeuron(uint32_t neuron) const {
  for (uint32_t i = 0; i < len; i++) {
    if (active_neurons[i] == neuron) {
      return {i, activations[i]};
    }
  }
  return {std::nullopt, 0.0F};
}

// The queue's top is its weakest entry, the smallest (activation, neuron) pair. A later entry
// replaces it when its activation is higher, or when the activation ties and its neuron id is
// larger. For example, k = 2 and dense activations [0.5, 0.9, 0.5] first keep (0.5, 0) and (0.9,
// 1); at i = 2 the tie with neuron 2 > 0 replaces (0.5, 0), which leaves (0.5, 2) and (0.9, 1).
TopKActivationsQueue TarnVector::topKNeurons(uint32_t k) const {
  bool dense = isDense();
  uint32_t kept = std::min(k, len);
  std::vector<std::pair<float, uint32_t>> storage;
  storage.reserve(kept);
  TopKActivationsQueue queue(std::greater<std::pair<float, uint32_t>>(), std::move(storage));
  for (uint32_t i = 0; i < kept; i++) {
    queue.emplace(activations[i], dense ? i : active_neurons[i]);
  }
  // With k = 0 or an empty vector the queue is empty, and calling top() on it would be invalid.
  if (kept == 0) {
    return queue;
  }
  for (uint32_t i = kept; i < len; i++) {
    float activation = activations[i];
    uint32_t neuron = dense ? i : active_neurons[i];
    const auto& [top_activation, top_neuron] = queue.top();
    if (activation > top_activation || (!(top_activation > activation) && neuron > top_neuron)) {
      queue.pop();
      queue.emplace(activation, neuron);
    }
  }
  return queue;
}

// A strict comparison keeps the first of several equal maxima: activations [0.2, 0.7, 0.7] give
// position 1, which a sparse vector then maps to its id.
uint32_t TarnVector::getHighestActivationId() const {
  LUMORA_CHECK_ARG(len > 0, "Cannot find the highest activation of an empty vector.");
  uint32_t best = 0;
  for (uint32_t i = 1; i < len; i++) {
    if (activations[i] > activations[best]) {
      best = i;
    }
  }
  return isDense() ? best : active_neurons[best];
}

std::vector<uint32_t> TarnVector::getThresholdedNeurons(float threshold, bool return_at_least_one,
                                                        uint32_t max_count) const {
  // Only the qualifying entries are ordered: they are usually a small share of a wide output
  // layer, and sorting every position dominated inference time. The (activation descending,
  // position ascending) order is total, so it reproduces a stable sort by activation exactly.
  // A NaN threshold admits every entry, as nothing compares below it; NaN activations are left
  // out so that the order stays total.
  if (std::isnan(threshold)) {
    threshold = -std::numeric_limits<float>::infinity();
  }
  std::vector<uint32_t> selected;
  for (uint32_t i = 0; i < len; i++) {
    // A NaN activation fails this comparison, so it is never selected.
    if (activations[i] >= threshold) {
      selected.push_back(i);
    }
  }

  const float* values = activations;
  auto ranks_before = [values](uint32_t a, uint32_t b) {
    return values[a] > values[b] || (values[a] == values[b] && a < b);
  };
  // Example: threshold 0.5, activations [0.6, 0.9, 0.6, 0.1] and max_count 2 select positions {0,
  // 1, 2}; the selection is capped, and partial sorting keeps 1 and then 0, because the tie at 0.6
  // goes to the lower position.
  bool capped = selected.size() > max_count;
  if (capped) {
    std::partial_sort(selected.begin(), selected.begin() + max_count, selected.end(),
                      ranks_before);
    selected.resize(max_count);
  } else {
    std::sort(selected.begin(), selected.end(), ranks_before);
  }
  // Positions are mapped to ids only after sorting, because the tie order uses positions rather
  // than ids.
  if (!isDense()) {
    for (uint32_t& position : selected) {
      position = active_neurons[position];
    }
  }
  // A capped selection is complete even when max_count is 0, so it gets no fallback entry.
  if (!capped && selected.empty() && return_at_least_one && len > 0) {
    // This already returns an id, so it is added after the mapping; len > 0 is required because it
    // throws on an empty vector.
    selected.push_back(getHighestActivationId());
  }
  return selected;
}

// Sorts the entries by neuron id and then by activation, moving each id together with its value
// through a temporary list of pairs; duplicate ids are kept, not merged. The entries of a dense
// vector are its positions, so there is nothing to reorder.
void TarnVector::sortActiveNeurons() {
  if (isDense()) {
    return;
  }
  std::vector<std::pair<uint32_t, float>> entries(len);
  for (uint32_t i = 0; i < len; i++) {
    entries[i] = {active_neurons[i], activations[i]};
  }
  // The float total order keeps the comparison a strict weak ordering even with NaN values.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) {
      return a.first < b.first;
    }
    return std::strong_order(a.second, b.second) < 0;
  });
  for (uint32_t i = 0; i < len; i++) {
    active_neurons[i] = entries[i].first;
    activations[i] = entries[i].second;
  }
}

// Throws std::runtime_error when the vector has no gradient array.
void TarnVector::zeroOutGradients() {
  LUMORA_CHECK_STATE(gradients != nullptr, "Cannot zero out the gradients of a vector without "
                                           "gradients.");
  std::fill_n(gradients, len, 0.0F);
}

// Dense values print as "[a, b]" and sparse entries as "[(id, a), (id, b)]".
std::string TarnVector::toString() const {
  std::ostringstream out;
  out << "[";
  bool dense = isDense();
  for (uint32_t i = 0; i < len; i++) {
    if (i > 0) {
      out << ", ";
    }
    if (dense) {
      out << activations[i];
    } else {
      out << "(" << active_neurons[i] << ", " << activations[i] << ")";
    }
  }
  out << "]";
  return out.str();
}

// Saved form: u32 len, u8 is_sparse, u8 has_gradients, then raw ids (only when sparse),
// activations and gradients (only when present); load reads exactly this order.
void TarnVector::save(cereal::BinaryOutputArchive& archive) const {
  uint8_t is_sparse = isDense() ? 0 : 1;
  uint8_t has_gradients = hasGradients() ? 1 : 0;
  archive(len, is_sparse, has_gradients);
  // An empty vector may have null arrays; there is nothing to write for it anyway.
  if (len == 0) {
    return;
  }
  if (is_sparse == 1) {
    archive(cereal::binary_data(active_neurons, sizeof(uint32_t) * len));
  }
  archive(cereal::binary_data(activations, sizeof(float) * len));
  if (has_gradients == 1) {
    archive(cereal::binary_data(gradients, sizeof(float) * len));
  }
}

void TarnVector::load(cereal::BinaryInputArchive& archive) {
  uint32_t new_len = 0;
  archive(new_len);
  bool is_sparse = archive::loadBool(archive, "TarnVector", "is_sparse");
  bool has_gradients = archive::loadBool(archive, "TarnVector", "has_gradients");
  // Each entry takes 4 to 12 bytes in the stream: 4 for a dense vector without gradients, 12 for a
  // sparse one with them. The length is checked against this before anything is allocated.
  uint64_t bytes_per_entry = (is_sparse ? sizeof(uint32_t) : 0) + sizeof(float) +
                             (has_gradients ? sizeof(float) : 0);
  archive::checkCount(new_len, bytes_per_entry, "TarnVector", "len");

  // Nothing is committed until every array has been read, so a failed load leaves the vector
  // as it was and leaks nothing.
  auto new_ids = allocateIf<uint32_t>(is_sparse, new_len);
  auto new_activations = std::make_unique_for_overwrite<float[]>(new_len);
  auto new_gradients = allocateIf<float>(has_gradients, new_len);
  // With a length of 0 no data follows, so nothing is read.
  if (new_len > 0) {
    if (is_sparse) {
      archive(cereal::binary_data(new_ids.get(), sizeof(uint32_t) * new_len));
    }
    archive(cereal::binary_data(new_activations.get(), sizeof(float) * new_len));
    if (has_gradients) {
      archive(cereal::binary_data(new_gradients.get(), sizeof(float) * new_len));
    }
  }

  // The loaded arrays are always owned, so a view that loads becomes an owning vector.
  freeArrays();
  active_neurons = new_ids.release();
  activations = new_activations.release();
  gradients = new_gradients.release();
  len = new_len;
  owns_data = true;
}

}  // namespace lumora
