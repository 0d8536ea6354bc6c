/*
 * Each Computation is one graph node that pairs an op with its ordered inputs and an output
 * tensor. forward, backpropagate and the size queries pass these to the op, and allocate builds
 * the tensor from the op's dim and nonzeros. Every constructor records the object's address in a
 * process-wide set, and the destructor removes it; loadReference consults that set to reject a
 * shared-pointer record that resolved to another type. load guards nesting depth per thread, reads
 * op, inputs and name into locals, and flags the node as loading so that a reference back to it is
 * refused as a cycle.
 */
#include "lumora/engine/nn/Computation.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "lumora/engine/nn/Op.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn::nn {

namespace {

// Real models are a few dozen computations deep; the bound keeps a hostile archive of nested
// computation records from exhausting the stack, whose frames the reader recurses through.
constexpr uint32_t kMaxLoadDepth = 256;

// Per-thread count of load calls currently on the stack, so that loads running on different
// threads do not share one bound.
thread_local uint32_t load_depth = 0;

class LoadDepthGuard {
 public:
  // Checked before the increment: with 256 loads already open, the 257th throws, and because its
  // constructor never completed, no destructor decrements for it.
  LoadDepthGuard() {
    if (load_depth >= kMaxLoadDepth) {
      throw std::runtime_error(
          fmt::format("Unable to load Computation: inputs are nested more than {} levels deep.",
                      kMaxLoadDepth));
    }
    load_depth++;
  }
  // Runs on every exit from load, a throw included, so the count returns to its earlier value.
  ~LoadDepthGuard() { load_depth--; }
  LoadDepthGuard(const LoadDepthGuard&) = delete;
  LoadDepthGuard& operator=(const LoadDepthGuard&) = delete;
};

// Addresses of the computations alive in the process, so that a loader can tell whether a
// shared-pointer record resolved to a computation or to an object of another type that the
// archive recorded under the same id.
struct LiveComputations {
  std::mutex mutex;
  std::unordered_set<const void*> addresses;
};

LiveComputations& liveComputations() {
  static LiveComputations* live = new LiveComputations();  // outlives static teardown
  return *live;
}

// Called from both constructors, so any Computation, including one the archive reader builds, is
// in the set before loadReference asks about it.
void addLive(const Computation* computation) {
  LiveComputations& live = liveComputations();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.addresses.insert(computation);
}

bool isLive(const void* address) {
  LiveComputations& live = liveComputations();
  std::lock_guard<std::mutex> lock(live.mutex);
  return live.addresses.contains(address);
}

}  // namespace

Computation::Computation() { addLive(this); }

Computation::Computation(OpPtr op, ComputationList inputs)
    : op_(std::move(op)), inputs_(std::move(inputs)) {
  addLive(this);
}

// Erased under the same lock as the inserts. A freed address that a later object happens to reuse
// is simply inserted again by that object's constructor.
Computation::~Computation() {
  LiveComputations& live = liveComputations();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.addresses.erase(this);
}

// Only the op is checked. An empty input list is accepted, and the tensor stays unset until
// allocate or setTensor.
ComputationPtr Computation::make(OpPtr op, ComputationList inputs) {
  LUMORA_CHECK_ARG(op != nullptr, "Cannot make a computation without an op.");
  return ComputationPtr(new Computation(std::move(op), std::move(inputs)));
}

// The op writes row index_in_batch of tensor_, which must already exist from allocate or
// setTensor.
void Computation::forward(uint32_t index_in_batch, bool training) {
  op_->forward(inputs_, tensor_, index_in_batch, training);
}

void Computation::backpropagate(uint32_t index_in_batch) {
  op_->backpropagate(inputs_, tensor_, index_in_batch);
}

void Computation::backpropagateBatch(uint32_t batch_size) {
  op_->backpropagateBatch(inputs_, tensor_, batch_size);
}

void Computation::allocate(uint32_t batch_size, bool use_sparsity) {
  uint32_t dim = op_->dim();
  std::optional<uint32_t> nonzeros = op_->nonzeros(inputs_, use_sparsity);
  LUMORA_CHECK_STATE(nonzeros.has_value(),
                     "Cannot allocate tensor for computation with unknown number of nonzeros.");
  // The old tensor is released first, so a model's peak memory is not two batches' worth.
  tensor_.reset();
  // Example: dim 1000 with nonzeros 64 and use_sparsity gives a sparse tensor of 64 entries per
  // row. Nonzeros 1000, or use_sparsity false, gives a dense one.
  if (use_sparsity && *nonzeros < dim) {
    tensor_ = Tensor::sparse(batch_size, dim, *nonzeros);
  } else {
    tensor_ = Tensor::dense(batch_size, dim);
  }
}

uint32_t Computation::dim() const { return op_->dim(); }

std::optional<uint32_t> Computation::nonzeros(bool use_sparsity) const {
  return op_->nonzeros(inputs_, use_sparsity);
}

void Computation::addInput(ComputationPtr input) { inputs_.push_back(std::move(input)); }

void Computation::setTensor(TensorPtr tensor) {
  LUMORA_CHECK_ARG(tensor != nullptr, "Cannot set a null tensor on a computation.");
  uint32_t op_dim = op_->dim();
  // Only the dimension is compared; the tensor's number of rows is not checked here.
  if (tensor->dim() != op_dim) {
    throw std::invalid_argument(
        fmt::format("Cannot set tensor with dimension {} to computation with output dim {}.",
                    tensor->dim(), op_dim));
  }
  tensor_ = std::move(tensor);
}

const std::string& Computation::name() const {
  // An empty string counts as unnamed, so this throws until setName has stored a non-empty name.
  LUMORA_CHECK_STATE(!name_.empty(), "Attempted to access name of unnamed computation.");
  return name_;
}

void Computation::setName(const std::string& name) {
  LUMORA_CHECK_STATE(name_.empty(),
                     "Computations should only be named by the model, and computations should "
                     "not be reused between models.");
  name_ = name;
}

template <class Archive>
void Computation::save(Archive& archive) const {
  // The write order here must match the reads in load: op, then inputs, then name.
  archive(op_, inputs_, name_);
}

template <class Archive>
void Computation::load(Archive& archive) {
  // Constructed first, so an archive nested deeper than the bound fails before any record of this
  // level is read.
  LoadDepthGuard depth_guard;
  // Set before the inputs are read, so an input record that resolves back to this object is seen
  // by loadReference as a cycle.
  is_loading_ = true;

  OpPtr op = archive::loadPolymorphic<Op>(archive, "Computation", "op");
  // The polymorphic read can resolve to an earlier record of another type under the same id, so
  // only an address in the op registry is accepted.
  LUMORA_CHECK_STATE(Op::isLiveOp(op.get()),
                     "Unable to load Computation: the op record refers to an object that is not "
                     "an op.");

  uint64_t num_inputs = 0;
  // Read as a cereal size tag, matching how the input vector was written by save.
  archive(cereal::make_size_tag(num_inputs));
  // Every reference takes at least its u32 id.
  archive::checkCount(num_inputs, sizeof(uint32_t), "Computation", "inputs");
  ComputationList inputs;
  inputs.reserve(num_inputs);
  // Each input goes through loadReference, which recurses into load for an input not yet read and
  // so nests one level deeper.
  for (uint64_t i = 0; i < num_inputs; i++) {
    inputs.push_back(loadReference(archive, "Computation", "inputs"));
  }

  std::string name;
  archive::loadString(archive, name, "Computation", "name");

  // Members are assigned only after every read has succeeded. is_loading_ is cleared last, so
  // later references to this node are accepted.
  op_ = std::move(op);
  inputs_ = std::move(inputs);
  name_ = std::move(name);
  is_loading_ = false;
}

template <class Archive>
ComputationPtr Computation::loadReference(Archive& archive, const char* class_name,
                                          const char* field) {
  ComputationPtr computation;
  // Cereal resolves an id it has already read to the same object, so an input shared by several
  // nodes yields one pointer for all of them.
  archive(computation);
  if (computation == nullptr) {
    throw std::runtime_error(
        fmt::format("Unable to load {}: field '{}' refers to no computation.", class_name, field));
  }
  if (!isLive(computation.get())) {
    throw std::runtime_error(
        fmt::format("Unable to load {}: field '{}' refers to an object that is not a computation.",
                    class_name, field));
  }
  // Records are read depth first, so a computation that is still being read is an ancestor of
  // the one referring to it: the graph would contain a cycle.
  if (computation->is_loading_) {
    throw std::runtime_error(
        fmt::format("Unable to load {}: field '{}' refers to a computation that depends on it.",
                    class_name, field));
  }
  return computation;
}

// Explicit instantiations for cereal's binary archives, the only archive types these templates are
// compiled for.
template void Computation::save(cereal::BinaryOutputArchive&) const;
template void Computation::load(cereal::BinaryInputArchive&);
template ComputationPtr Computation::loadReference(cereal::BinaryInputArchive&, const char*,
                                                   const char*);

}  // namespace lumora::tarn::nn
