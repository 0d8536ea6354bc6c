#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumora/engine/nn/Tensor.h"

namespace cereal {
class access;
}  // namespace cereal

namespace lumora::tarn::nn {

class Op;
class Computation;

using OpPtr = std::shared_ptr<Op>;
using ComputationPtr = std::shared_ptr<Computation>;
using ComputationList = std::vector<ComputationPtr>;

/**
 * One node of a model graph: the op that computes it, the computations the op reads (in order)
 * and the node's output tensor for the current batch. Applying an op yields a computation; the
 * same op may back several computations, which then share its parameters.
 *
 * A computation starts unnamed and without a tensor. The model that uses it names it once
 * ("tensor_" and a number); a computation belongs to one model only. Its tensor is replaced
 * before every pass (`allocate`) or, for inputs and labels, by every batch (`setTensor`).
 *
 * Saved form (inside a model archive): the op as a polymorphic shared pointer, the inputs as a
 * u64 count followed by shared pointers to computations, then the name; the tensor is not saved.
 *
 * Always held through `ComputationPtr`. `forward` and `backpropagate` are called for different
 * rows from several threads at once; everything else from one thread.
 */
class Computation {
 public:
  /// A new unnamed computation of `op` over `inputs`, without a tensor.
  static ComputationPtr make(OpPtr op, ComputationList inputs);

  Computation(const Computation&) = delete;
  Computation& operator=(const Computation&) = delete;
  ~Computation();

  /// Runs the op for row `index_in_batch` of the tensor.
  void forward(uint32_t index_in_batch, bool training);

  /// Runs the op's backpropagation for row `index_in_batch`.
  void backpropagate(uint32_t index_in_batch);

  /// Runs the op's batch step of backpropagation over the first `batch_size` rows.
  void backpropagateBatch(uint32_t batch_size);

  /**
   * Replaces the tensor with a new one of `batch_size` rows: sparse when `use_sparsity` and the
   * op's nonzeros are below its dim, dense otherwise.
   * @throws std::runtime_error "Cannot allocate tensor for computation with unknown number of
   *         nonzeros." when the op cannot tell its nonzeros
   */
  void allocate(uint32_t batch_size, bool use_sparsity);

  /// The op's output dimension.
  uint32_t dim() const;

  /// The op's entries per output row for these inputs, empty when unknown.
  std::optional<uint32_t> nonzeros(bool use_sparsity) const;

  const OpPtr& op() const { return op_; }
  const ComputationList& inputs() const { return inputs_; }

  /// Appends one input (the model adds the label computation of a fully connected output).
  void addInput(ComputationPtr input);

  /// The current output tensor; empty before the first allocation or set.
  const TensorPtr& tensor() const { return tensor_; }

  /**
   * Installs a tensor made elsewhere (inputs and labels).
   * @throws std::invalid_argument "Cannot set tensor with dimension <d> to computation with
   *         output dim <op dim>." when the dimensions differ, and for a null tensor
   */
  void setTensor(TensorPtr tensor);

  /// @throws std::runtime_error "Attempted to access name of unnamed computation."
  const std::string& name() const;

  /**
   * Names the computation; only the model that uses it does so, once.
   * @throws std::runtime_error "Computations should only be named by the model, and
   *         computations should not be reused between models." when a name is already set
   */
  void setName(const std::string& name);

  /// Writes the saved form.
  template <class Archive>
  void save(Archive& archive) const;

  /**
   * Reads the saved form. Counts are checked against the bytes left; a null op or input, an
   * input that is not a computation, a cycle or a nesting deeper than a real model can have
   * raises std::runtime_error, and nothing is committed before everything was read.
   */
  template <class Archive>
  void load(Archive& archive);

  /**
   * Reads one shared reference to a computation (inside the loads of losses and models) and
   * checks that it is present and really refers to a computation.
   * @throws std::runtime_error naming `class_name` and `field` otherwise
   */
  template <class Archive>
  static ComputationPtr loadReference(Archive& archive, const char* class_name, const char* field);

 private:
  friend class cereal::access;

  // For loading only.
  Computation();
  Computation(OpPtr op, ComputationList inputs);

  OpPtr op_;
  ComputationList inputs_;
  TensorPtr tensor_;
  std::string name_;
  bool is_loading_ = false;  ///< set while this computation's saved form is read
};

}  // namespace lumora::tarn::nn
