#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

namespace lumora {

/** The result of looking up a neuron id in a `TarnVector`. */
struct FoundActiveNeuron {
  std::optional<uint64_t> pos;  ///< position of the entry; empty when the neuron is absent
  float activation;             ///< activation at `pos`; 0 when the neuron is absent
};

/// (activation, neuron id) pairs with the smallest pair on top.
using TopKActivationsQueue =
    std::priority_queue<std::pair<float, uint32_t>, std::vector<std::pair<float, uint32_t>>,
                        std::greater<std::pair<float, uint32_t>>>;

/**
 * The values of one sample: the input, activations and gradients of a layer, a featurized row.
 *
 * A vector is dense when `active_neurons` is null and `len` > 0: entry i belongs to neuron i.
 * Otherwise it is sparse: entry i belongs to neuron `active_neurons[i]` (ids need not be sorted
 * or unique). An empty vector counts as sparse whatever its pointers. Every present array holds
 * exactly `len` elements.
 *
 * The fields are public so that the engine can hand out views into one contiguous block per
 * batch. When `owns_data` is set the vector allocated its arrays (with new[]) and frees them;
 * otherwise it is a view that must not outlive the storage it points into. Copying always
 * yields an owning vector; moving transfers ownership.
 *
 * Not synchronised: one vector is never written by two threads.
 */
class TarnVector {
 public:
  uint32_t* active_neurons;  ///< [len] neuron id of each entry; null when dense
  float* activations;        ///< [len] value of each entry
  float* gradients;          ///< [len] gradient of each entry; null when there are none
  uint32_t len;              ///< number of entries
  bool owns_data;            ///< the arrays are freed with the vector

  /// An empty, owning vector without arrays.
  TarnVector();

  /**
   * An owning vector with uninitialised arrays of `len` elements that the caller fills:
   * ids unless `is_dense`, activations always, gradients when `has_gradients`.
   */
  TarnVector(uint32_t len, bool is_dense, bool has_gradients);

  /// A view over the caller's arrays (any may be null); frees nothing.
  TarnVector(uint32_t* active_neurons, float* activations, float* gradients, uint32_t len);

  /// An owning deep copy of every array `other` has.
  TarnVector(const TarnVector& other);
  /// Takes over `other`'s arrays and ownership, leaving it empty as if default-constructed.
  TarnVector(TarnVector&& other) noexcept;
  TarnVector& operator=(const TarnVector& other);
  TarnVector& operator=(TarnVector&& other) noexcept;
  ~TarnVector();

  /// An owning deep copy; useful to keep a view's values beyond its storage.
  TarnVector copy() const;

  /**
   * An owning sparse vector with the given ids and values. Throws std::invalid_argument when
   * the lists differ in length.
   */
  static TarnVector makeSparseVector(const std::vector<uint32_t>& indices,
                                     const std::vector<float>& values);

  /// An owning dense vector with the given values.
  static TarnVector makeDenseVector(const std::vector<float>& values);

  /// An owning sparse vector with one entry.
  static TarnVector singleElementSparseVector(uint32_t neuron, float activation);

  bool isDense() const { return active_neurons == nullptr && len > 0; }
  bool hasGradients() const { return gradients != nullptr; }

  // Hot loops that already know the kind of vector call these instead of testing per entry.
  uint32_t activeNeuronAtIndexDense(uint32_t i) const { return i; }
  uint32_t activeNeuronAtIndexSparse(uint32_t i) const { return active_neurons[i]; }

  /// The position and activation of `neuron`, or an empty position and 0 when it is absent.
  FoundActiveNeuron findActiveNeuron(uint32_t neuron) const;

  /// `findActiveNeuron` for a dense vector: no search; ids from `len` on are absent.
  FoundActiveNeuron findActiveNeuronDense(uint32_t neuron) const {
    return neuron < len ? FoundActiveNeuron{neuron, activations[neuron]}
                        : FoundActiveNeuron{std::nullopt, 0.0F};
  }

  /// `findActiveNeuron` for a sparse vector: the first entry with the id.
  FoundActiveNeuron findActiveNeuronSparse(uint32_t neuron) const {
    return searchActiveNeuron(neuron);
  }

  /// Linear scan of `active_neurons` from position 0 for the first entry equal to `neuron`.
  FoundActiveNeuron searchActiveNeuron(uint32_t neuron) const;

  /**
   * The min(k, len) largest (activation, id) pairs, smallest on top; on equal activations the
   * larger id ranks higher. Popping yields them from the smallest to the largest.
   */
  TopKActivationsQueue topKNeurons(uint32_t k) const;

  /**
   * The id of the first entry holding the highest activation. Throws std::invalid_argument for
   * an empty vector.
   */
  uint32_t getHighestActivationId() const;

  /**
   * Ids of the entries with activation >= `threshold`, highest activation first and ties in
   * position order. When more than `max_count` entries qualify, only the first `max_count` are
   * returned (none for 0). When none qualifies and `return_at_least_one` is set, returns the id
   * of `getHighestActivationId`. NaN activations never qualify.
   */
  std::vector<uint32_t> getThresholdedNeurons(float threshold, bool return_at_least_one,
                                              uint32_t max_count) const;

  /**
   * Reorders ids and activations ascending by id (equal ids by activation). Gradients keep
   * their order. A dense vector is already in id order and is left as it is.
   */
  void sortActiveNeurons();

  /// Sets every gradient to 0. Throws std::runtime_error when the vector has no gradients.
  void zeroOutGradients();

  /// "[a0, a1]" when dense, "[(id0, a0), (id1, a1)]" when sparse, "[]" when empty.
  std::string toString() const;

  /**
   * Saved form: u32 len, u8 is_sparse, u8 has_gradients, then ids (only when sparse),
   * activations and gradients (only when present) as raw little-endian arrays of `len`.
   */
  void save(cereal::BinaryOutputArchive& archive) const;

  /**
   * Replaces the contents with a saved vector, which comes back owning. Counts are checked
   * against the input before allocating; on any failure the vector is left unchanged.
   */
  void load(cereal::BinaryInputArchive& archive);

 private:
  void freeArrays();
};

}  // namespace lumora
