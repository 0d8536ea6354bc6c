#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumora/module/TarnBatch.h"
#include "lumora/module/TarnVector.h"

namespace lumora::tarn::nn {

class Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
/// One batch of model inputs or labels: one tensor per input or label computation, in order.
using TensorList = std::vector<TensorPtr>;

/**
 * One contiguous array of a tensor, owned either as one malloc/calloc block or as a vector taken
 * over from the caller. Memory from `zeroed` comes from calloc, so pages a batch never touches
 * are never committed. Moving keeps the data address (rows view into it); not copyable.
 */
template <class T>
class TensorStorage {
 public:
  TensorStorage() = default;

  /// `size` elements set to 0; throws std::bad_alloc when the memory is not available.
  static TensorStorage zeroed(uint64_t size) { return allocate(size, /* zero= */ true); }

  /// `size` elements that the caller overwrites before reading.
  static TensorStorage uninitialized(uint64_t size) { return allocate(size, /* zero= */ false); }

  /// Takes over `values` without copying.
  static TensorStorage adopt(std::vector<T>&& values) {
    TensorStorage storage;
    storage.adopted_ = std::move(values);
    storage.size_ = storage.adopted_.size();
    storage.data_ = storage.size_ == 0 ? nullptr : storage.adopted_.data();
    return storage;
  }

  /// First element, or null when the array is empty.
  T* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  struct FreeDeleter {
    void operator()(T* block) const { std::free(block); }
  };

  static TensorStorage allocate(uint64_t size, bool zero) {
    TensorStorage storage;
    if (size == 0) {
      return storage;
    }
    void* block = zero ? std::calloc(size, sizeof(T)) : std::malloc(size * sizeof(T));
    if (block == nullptr) {
      throw std::bad_alloc();
    }
    storage.block_.reset(static_cast<T*>(block));
    storage.data_ = storage.block_.get();
    storage.size_ = size;
    return storage;
  }

  std::unique_ptr<T, FreeDeleter> block_;
  std::vector<T> adopted_;
  T* data_ = nullptr;
  uint64_t size_ = 0;
};

/**
 * One batch of activation vectors of one computation: a `TarnVector` row per sample, all of
 * dimension `dim()` (every neuron id is below it).
 *
 * Rows made by the tensor itself (the allocating constructor, `copy`, `fromArrays`) are views
 * into up to three contiguous arrays (ids, activations, gradients), one allocation each for the
 * whole batch; row r of an allocated tensor starts at r × nonzeros. Rows taken over from a batch
 * (`convert`) own their arrays and the storage stays empty. Storage is never resized, so views
 * stay valid for the tensor's life.
 *
 * Always held through `TensorPtr`; not copyable. Not locked: during a parallel pass each thread
 * reads and writes only its own row. The factories may run concurrently for different tensors.
 */
class Tensor {
 public:
  /**
   * Allocates batch_size rows of min(nonzeros, dim) zeroed activations and gradients; rows
   * carry zeroed id arrays only when nonzeros < dim (otherwise they are dense).
   * @throws std::invalid_argument "Cannot allocate tensor with 0 nonzeros.", for a zero dim,
   *         and when batch_size × nonzeros exceeds the u32 range (checked before allocating)
   */
  Tensor(uint32_t batch_size, uint32_t dim, uint32_t nonzeros);

  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  Tensor(Tensor&&) = delete;
  Tensor& operator=(Tensor&&) = delete;
  ~Tensor() = default;

  /// batch_size dense rows of length `dim`; nonzeros() == dim.
  static TensorPtr dense(uint32_t batch_size, uint32_t dim);

  /// The allocating constructor; dense storage results when nonzeros >= dim.
  static TensorPtr sparse(uint32_t batch_size, uint32_t dim, uint32_t nonzeros);

  /**
   * Checks `batch` (`checkBatchConvertible`) and moves its vectors into the rows; a vector that
   * is a view is replaced by an owning copy. On success `batch` is left empty; on failure it is
   * untouched. nonzeros() is empty.
   */
  static TensorPtr convert(TarnBatch&& batch, uint32_t dim);

  /**
   * Checks `batch` and copies its ids (sparse batches only) and activations into contiguous
   * storage, in order; rows view their slices and have no gradients. nonzeros() is empty.
   */
  static TensorPtr copy(const TarnBatch& batch, uint32_t dim);

  /// A one-row tensor owning a deep copy of `vector`, checked like `convert`.
  static TensorPtr convertVector(const TarnVector& vector, uint32_t dim);

  /**
   * Takes the two arrays over as id and activation storage (ids may be empty for dense rows)
   * and makes one row per entry of `lens`, viewing consecutive slices, without gradients.
   * Unchecked: the caller guarantees that `lens` sums to the size of both arrays (of
   * `activations` when `active_neurons` is empty) and that every id is below `dim`.
   */
  static TensorPtr fromArrays(std::vector<uint32_t>&& active_neurons,
                              std::vector<float>&& activations, const std::vector<uint64_t>& lens,
                              uint32_t dim);

  /**
   * Whether `batch` can become a tensor of dimension `dim`: not empty; every vector dense or
   * every vector sparse as the first one is (an empty vector counts as sparse); no gradients;
   * dense lengths equal to `dim`; sparse ids below `dim`.
   * @throws std::invalid_argument "Cannot convert empty batch to tensor.", "All vectors in batch
   *         must have same sparsity to convert to tensor.", "Cannot convert vector with gradients
   *         to tensor.", "All dense vectors must have the same length to convert to tensor.",
   *         "Found sparse index <id> that exceeded dimension <dim>."
   */
  static void checkBatchConvertible(const TarnBatch& batch, uint32_t dim);

  /// Row `index`; unchecked (`index` < `batchSize()`).
  TarnVector& getVector(uint32_t index) { return rows_[index]; }
  const TarnVector& getVector(uint32_t index) const { return rows_[index]; }

  uint32_t batchSize() const { return static_cast<uint32_t>(rows_.size()); }
  uint32_t dim() const { return dim_; }

  /// Entries per row when fixed (allocated tensors only).
  std::optional<uint32_t> nonzeros() const { return nonzeros_; }

  /// Start of the contiguous id storage, or null when there is none (dense or converted).
  const uint32_t* activeNeuronsPtr() const { return active_neurons_.data(); }

  /// Start of the contiguous activation storage, or null when there is none (converted).
  const float* activationsPtr() const { return activations_.data(); }

  /**
   * The k largest activations of every row: ids and activations, batchSize() × k each, row r at
   * [r·k, r·k + k), largest first and the larger id first among equal activations. A row with
   * fewer than k entries fills the end of its block; the positions before stay id 0, value 0.
   */
  std::pair<std::vector<uint32_t>, std::vector<float>> topKIndexValuePairs(uint32_t k) const;

 private:
  explicit Tensor(uint32_t dim) : dim_(dim) {}

  uint32_t dim_;
  std::optional<uint32_t> nonzeros_;
  std::vector<TarnVector> rows_;
  TensorStorage<uint32_t> active_neurons_;
  TensorStorage<float> activations_;
  TensorStorage<float> gradients_;
};

}  // namespace lumora::tarn::nn
