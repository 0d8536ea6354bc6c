/*
 * Saves a Model as a cereal binary archive and loads it back. The fields are written in a fixed
 * order: inputs, outputs, labels, losses, ops, computation order, allocation state, batch size,
 * sparsity flag, training steps, UUID and sample count. Loading reads them in the same order into
 * locals, checks the graph with `checkLoadedGraph`, and only then assigns the members, so a failed
 * check leaves the object's fields as they were. Both stream directions end with
 * `registerWithOps`. File saves go through atomic writes and can add a text metadata file beside
 * the model.
 */
#include "lumora/engine/nn/model/Model.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <ctime>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "lumora/engine/nn/model/ModelArchive.h"
#include "lumora/module/Check.h"
#include "lumora/module/Version.h"
#include "lumora/module/VersionStamp.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/file_utils.h"

namespace lumora::tarn::nn::model {

namespace {

constexpr uint32_t kModelVersion = 5;
constexpr const char* kClass = "Model";

// Reads a size tag, then that many computation references. `checkCount` is given 4 bytes as the
// minimum per element, and it runs before `reserve` allocates for the count.
ComputationList loadComputations(cereal::BinaryInputArchive& archive, const char* field) {
  uint64_t count = 0;
  archive(cereal::make_size_tag(count));
  // Every reference takes at least its u32 id.
  archive::checkCount(count, sizeof(uint32_t), kClass, field);
  ComputationList computations;
  computations.reserve(count);
  for (uint64_t i = 0; i < count; i++) {
    computations.push_back(Computation::loadReference(archive, kClass, field));
  }
  return computations;
}

// Marked [[noreturn]] so that callers need no return path after a failed check.
[[noreturn]] void corrupt(const std::string& what) {
  throw std::runtime_error("Unable to load Model: " + what);
}

using ComputationSet = std::unordered_set<const Computation*>;

// Keyed by raw pointer, so membership means the same object, not an equal one.
ComputationSet setOf(const ComputationList& computations) {
  ComputationSet set;
  for (const ComputationPtr& computation : computations) {
    set.insert(computation.get());
  }
  return set;
}

// Nothing is recomputed on loading, so the saved graph must already be what construction would
// have produced; anything else would crash the first pass instead of failing here.
void checkLoadedGraph(const ComputationList& inputs, const ComputationList& outputs,
                      const ComputationList& labels, const Model::LossList& losses,
                      const std::vector<OpPtr>& ops, const ComputationList& order,
                      const ComputationList& allocated) {
  const ComputationSet input_set = setOf(inputs);
  const ComputationSet label_set = setOf(labels);
  for (const ComputationPtr& input : inputs) {
    // Model inputs must be leaves of the graph.
    if (!input->inputs().empty()) {
      corrupt("a model input reads other computations.");
    }
  }

  // Starts with the inputs and labels. Each ordered computation is added only after its own
  // checks, so reading a computation that appears later in the order fails.
  ComputationSet available = input_set;
  available.insert(label_set.begin(), label_set.end());
  ComputationSet in_order;
  std::vector<OpPtr> distinct_ops;
  std::unordered_set<const Op*> seen_ops;
  for (const ComputationPtr& computation : order) {
    // Refuses leaves (computations with no inputs), model inputs and repeated entries.
    if (computation->inputs().empty() || input_set.contains(computation.get()) ||
        !in_order.insert(computation.get()).second) {
      corrupt("the computation order holds an input or a computation twice.");
    }
    for (const ComputationPtr& input : computation->inputs()) {
      if (!available.contains(input.get())) {
        corrupt("a computation reads a computation that is not computed before it.");
      }
    }
    computation->op()->checkLoadedInputs(computation->inputs());
    available.insert(computation.get());
    // Ops are collected in order of first use, and an op shared by several computations counts
    // once; the saved op list must match that sequence exactly.
    if (seen_ops.insert(computation->op().get()).second) {
      distinct_ops.push_back(computation->op());
    }
  }
  if (distinct_ops != ops) {
    corrupt("the op list does not match the ops of the computation order.");
  }
  // The allocation list must equal the order element for element, compared by pointer.
  if (allocated != order) {
    corrupt("the allocation state does not match the computation order.");
  }
  for (const ComputationPtr& output : outputs) {
    if (!in_order.contains(output.get())) {
      corrupt("an output is not in the computation order.");
    }
  }
  for (const auto& loss : losses) {
    for (const ComputationPtr& output : loss->outputsUsed()) {
      // Every output a loss reads must also be computed by the order, not only be listed as a
      // model output.
      if (output == nullptr || !in_order.contains(output.get())) {
        corrupt("a loss reads an output that is not in the computation order.");
      }
    }
    for (const ComputationPtr& label : loss->labels()) {
      if (label == nullptr || !label_set.contains(label.get())) {
        corrupt("a loss reads a label that is not among the model's labels.");
      }
    }
  }
}

}  // namespace

void Model::save(cereal::BinaryOutputArchive& archive, uint32_t version) const {
  // The tag is only handed to the check; it is never written.
  versionStamp(archive, version, kModelVersion, "TARN_MODEL");
  // These writes fix the read order in `load` below, so the two must change together.
  archive(inputs_, outputs_, labels_, losses_, ops_, computation_order_);
  archive(allocation_manager_.computations(), allocation_manager_.batchSize(),
          allocation_manager_.useSparsity());
  archive(train_steps_, model_uuid_, total_training_samples_);
}

void Model::load(cereal::BinaryInputArchive& archive, uint32_t version) {
  versionStamp(archive, version, kModelVersion, "TARN_MODEL");

  ComputationList inputs = loadComputations(archive, "inputs");
  ComputationList outputs = loadComputations(archive, "outputs");
  ComputationList labels = loadComputations(archive, "labels");

  uint64_t num_losses = 0;
  archive(cereal::make_size_tag(num_losses));
  // Losses are read one by one as polymorphic objects after the same count check.
  archive::checkCount(num_losses, sizeof(uint32_t), kClass, "losses");
  LossList losses;
  for (uint64_t i = 0; i < num_losses; i++) {
    losses.push_back(archive::loadPolymorphic<loss::Loss>(archive, kClass, "losses"));
  }

  uint64_t num_ops = 0;
  archive(cereal::make_size_tag(num_ops));
  archive::checkCount(num_ops, sizeof(uint32_t), kClass, "ops");
  std::vector<OpPtr> ops;
  for (uint64_t i = 0; i < num_ops; i++) {
    OpPtr op = archive::loadPolymorphic<Op>(archive, kClass, "ops");
    // Each loaded op must pass `isLiveOp` before it enters the list.
    LUMORA_CHECK_STATE(Op::isLiveOp(op.get()),
                       "Unable to load Model: the op record refers to an object that is not an "
                       "op.");
    ops.push_back(std::move(op));
  }

  ComputationList order = loadComputations(archive, "computation_order");
  ComputationList allocated = loadComputations(archive, "allocation_state");
  uint32_t batch_size = 0;
  archive(batch_size);
  const bool use_sparsity = archive::loadBool(archive, kClass, "use_sparsity");

  uint32_t train_steps = 0;
  archive(train_steps);
  std::string uuid;
  archive::loadString(archive, uuid, kClass, "model_uuid");
  uint64_t total_training_samples = 0;
  archive(total_training_samples);

  // All checks run before any member is replaced.
  checkLoadedGraph(inputs, outputs, labels, losses, ops, order, allocated);

  inputs_ = std::move(inputs);
  outputs_ = std::move(outputs);
  labels_ = std::move(labels);
  losses_ = std::move(losses);
  ops_ = std::move(ops);
  computation_order_ = std::move(order);
  // The allocation manager is rebuilt from the saved list, batch size and sparsity flag.
  allocation_manager_ = AllocationManager(std::move(allocated), batch_size, use_sparsity);
  train_steps_ = train_steps;
  model_uuid_ = std::move(uuid);
  total_training_samples_ = total_training_samples;
}

void Model::saveStream(std::ostream& output) {
  {
    cereal::BinaryOutputArchive archive(output);
    archive(*this);
  }
  // Registration runs after the archive's scope has closed.
  registerWithOps();
}

std::shared_ptr<Model> Model::loadStream(std::istream& input) {
  // Held by a shared pointer before reading, so that its weak self reference is valid.
  std::shared_ptr<Model> model(new Model());
  {
    archive::InputScope scope(input);
    cereal::BinaryInputArchive archive(input);
    try {
      archive(*model);
    } catch (const cereal::Exception& error) {
      // cereal's own exceptions, such as a stream that ends early, are rethrown with the same
      // "Unable to load Model:" prefix as the graph checks.
      throw std::runtime_error(std::string("Unable to load Model: ") + error.what());
    }
  }
  // Reached only after a complete read and check, so a model that fails to load is never
  // registered.
  model->registerWithOps();
  return model;
}

void Model::saveToFile(const std::string& filename, bool save_metadata, bool with_optimizer) {
  // The flag is set before the stream is written, so that `saveStream` writes with it in effect.
  shouldSaveOptimizer(with_optimizer);
  // The model file is written atomically; the metadata is written afterwards as a separate file.
  saveFileAtomically(filename, [this](std::ostream& out) { saveStream(out); });
  if (save_metadata) {
    saveMetadata(filename);
  }
}

void Model::save(const std::string& filename, bool save_metadata) {
  // A plain save leaves out the optimizer; `checkpoint` below writes it.
  saveToFile(filename, save_metadata, /* with_optimizer= */ false);
}

void Model::checkpoint(const std::string& filename, bool save_metadata) {
  saveToFile(filename, save_metadata, /* with_optimizer= */ true);
}

std::shared_ptr<Model> Model::load(const std::string& filename) {
  // Opened in binary mode to match the binary archive.
  std::ifstream file = openInputFile(filename, std::ios::binary);
  return loadStream(file);
}

void Model::saveMetadata(const std::string& filename) const {
  // The path is the model's name with ".metadata" appended, e.g. "model.bin.metadata".
  saveFileAtomically(
      filename + ".metadata",
      [this](std::ostream& out) {
        // The save time is taken when the metadata is written, not when the model was written.
        const std::time_t now = std::time(nullptr);
        out << "lumora_version=" << libraryVersion << std::endl;
        out << "model_uuid=" << model_uuid_ << std::endl;
        // ctime's text ends with its own newline.
        out << "date_saved=" << std::ctime(&now);
        out << "train_steps_before_save=" << train_steps_ << std::endl;
      },
      std::ios_base::out);
}

}  // namespace lumora::tarn::nn::model
