/*
 * Builds a model's evaluation order from its losses, names its computations and gathers its ops.
 * `getComputationOrder` first collects the losses' outputs and counts how often each reached
 * computation is read. It then walks back from those outputs, releasing a computation once all its
 * readers are done, and reverses the result so inputs precede readers. The constructor runs this,
 * then `nameComputations`, sets up allocation, checks op names and attaches labels to fully
 * connected outputs. `make` registers the model with its ops only after a `shared_ptr` owns it.
 */
#include "lumora/engine/nn/model/Model.h"

#include <fmt/format.h>

#include <deque>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/module/Check.h"
#include "lumora/module/Random.h"

namespace lumora::tarn::nn::model {

namespace {

using CountMap = std::unordered_map<const Computation*, uint32_t>;

// Outputs keep loss order; one computation named twice, within a loss or across losses, throws.
ComputationList getOutputsUsedByLosses(const Model::LossList& losses) {
  ComputationList outputs;
  std::unordered_set<const Computation*> seen;
  for (const auto& loss : losses) {
    LUMORA_CHECK_ARG(loss != nullptr, "Cannot build a model with a null loss.");
    for (const ComputationPtr& output : loss->outputsUsed()) {
      LUMORA_CHECK_ARG(seen.insert(output.get()).second,
                       "Two loss functions cannot be applied to the same computation.");
      outputs.push_back(output);
    }
  }
  return outputs;
}

// For each reached computation, how many times reached computations read it. An explicit stack
// keeps deep graphs from exhausting the call stack.
CountMap countDependentComputations(const ComputationList& loss_outputs) {
  // counts[c] is the number of reached edges that read c; a computation reading B twice adds 2.
  CountMap counts;
  std::unordered_set<const Computation*> visited;
  std::vector<const Computation*> stack;
  for (const ComputationPtr& output : loss_outputs) {
    if (visited.insert(output.get()).second) {
      stack.push_back(output.get());
    }
    while (!stack.empty()) {
      const Computation* computation = stack.back();
      stack.pop_back();
      // Every edge is counted even when its input was already visited; `visited` only decides what
      // is pushed.
      for (const ComputationPtr& input : computation->inputs()) {
        counts[input.get()]++;
      }
      const ComputationList& inputs = computation->inputs();
      // Pushing in reverse pops the first input first; this affects the walk only, not the counts.
      for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) {
        if (visited.insert(it->get()).second) {
          stack.push_back(it->get());
        }
      }
    }
  }
  return counts;
}

}  // namespace

ComputationList getComputationOrder(const ComputationList& inputs, const ComputationList& outputs,
                                    const Model::LossList& losses) {
  ComputationList loss_outputs = getOutputsUsedByLosses(losses);
  CountMap counts = countDependentComputations(loss_outputs);
  // A count for a loss output means some reached computation reads it.
  for (const ComputationPtr& output : loss_outputs) {
    LUMORA_CHECK_ARG(!counts.contains(output.get()),
                     "Computations used in loss functions must not be inputs to any further ops. "
                     "Found computation that is used in a loss function and as an input to "
                     "another computation.");
  }

  ComputationList reverse_order;
  std::deque<ComputationPtr> queue(loss_outputs.begin(), loss_outputs.end());
  while (!queue.empty()) {
    ComputationPtr computation = std::move(queue.front());
    queue.pop_front();
    for (const ComputationPtr& input : computation->inputs()) {
      auto it = counts.find(input.get());
      // The find always succeeds because every input of a reached computation was counted. If B is
      // read by C and D, B is queued only after both are dequeued, so it lands after them in
      // `reverse_order`.
      if (--it->second == 0) {
        counts.erase(it);
        queue.push_back(input);
      }
    }
    reverse_order.push_back(std::move(computation));
  }

  std::unordered_set<const Computation*> unmatched_inputs;
  for (const ComputationPtr& input : inputs) {
    LUMORA_CHECK_ARG(input != nullptr, "Cannot build a model with a null input.");
    unmatched_inputs.insert(input.get());
  }
  ComputationList order;
  for (auto it = reverse_order.rbegin(); it != reverse_order.rend(); ++it) {
    // Computations with no inputs are treated as model inputs: each must appear in `inputs` and is
    // left out of the order.
    if ((*it)->inputs().empty()) {
      LUMORA_CHECK_ARG(unmatched_inputs.erase(it->get()) == 1,
                       "Model computation depends on an input that is not present in the list of "
                       "inputs to the model.");
    } else {
      order.push_back(*it);
    }
  }
  // Inputs never reached from the losses are reported by their index in `inputs`.
  for (size_t i = 0; i < inputs.size(); i++) {
    if (unmatched_inputs.contains(inputs[i].get())) {
      throw std::invalid_argument(fmt::format(
          "The input passed at index {} was not used by any computation in the model.", i));
    }
  }

  std::unordered_set<const Computation*> in_order;
  for (const ComputationPtr& computation : order) {
    in_order.insert(computation.get());
  }
  // Outputs must lie in the order, which excludes model inputs.
  for (const ComputationPtr& output : outputs) {
    LUMORA_CHECK_ARG(in_order.contains(output.get()),
                     "Model contains an output that is not found in the computation graph "
                     "created from traversing backward from the specified loss functions.");
  }
  return order;
}

// Inputs and labels skip a computation already named, so a label that is also an input keeps its
// input name. A repeat inside the order throws instead. For example, 2 inputs, 3 ordered
// computations and 1 new label become tensor_1 to tensor_6.
void nameComputations(const ComputationList& inputs, const ComputationList& order,
                      const ComputationList& labels) {
  uint32_t count = 0;
  std::unordered_set<const Computation*> named;
  auto name = [&](const ComputationPtr& computation) {
    named.insert(computation.get());
    computation->setName(fmt::format("tensor_{}", ++count));
  };
  for (const ComputationPtr& input : inputs) {
    if (!named.contains(input.get())) {
      name(input);
    }
  }
  for (const ComputationPtr& computation : order) {
    LUMORA_CHECK_ARG(!named.contains(computation.get()),
                     "A computation must not be used multiple times in the computation graph.");
    name(computation);
  }
  for (const ComputationPtr& label : labels) {
    if (!named.contains(label.get())) {
      name(label);
    }
  }
}

Model::Model(ComputationList inputs, ComputationList outputs, LossList losses,
             const ComputationList& additional_labels)
    : inputs_(std::move(inputs)),
      outputs_(std::move(outputs)),
      losses_(std::move(losses)),
      model_uuid_(randomHexString(16)) {
  // Labels come from the losses in loss order, then from `additional_labels`; duplicates are kept.
  for (const auto& loss : losses_) {
    LUMORA_CHECK_ARG(loss != nullptr, "Cannot build a model with a null loss.");
    for (const ComputationPtr& label : loss->labels()) {
      labels_.push_back(label);
    }
  }
  for (const ComputationPtr& label : additional_labels) {
    LUMORA_CHECK_ARG(label != nullptr, "Cannot build a model with a null label.");
    labels_.push_back(label);
  }

  computation_order_ = getComputationOrder(inputs_, outputs_, losses_);
  nameComputations(inputs_, computation_order_, labels_);
  // Batch 0 with sparsity on makes the first pass with at least one sample allocate.
  allocation_manager_ = AllocationManager(computation_order_, 0, true);

  std::unordered_set<const Op*> seen_ops;
  std::unordered_set<std::string> op_names;
  for (const ComputationPtr& computation : computation_order_) {
    const OpPtr& op = computation->op();
    // An op behind several computations is recorded and checked once.
    if (!seen_ops.insert(op.get()).second) {
      continue;
    }
    // Distinct op objects sharing a name are rejected.
    if (!op_names.insert(op->name()).second) {
      throw std::invalid_argument(fmt::format(
          "Found multiple Ops in model with the name '{}'. All ops in a model must have unique "
          "names. The name of the op can be updated with `op.name = 'op_name'`.",
          op->name()));
    }
    ops_.push_back(op);
  }

  matchOutputFullyConnectedLayersWithLabels();
}

std::shared_ptr<Model> Model::make(ComputationList inputs, ComputationList outputs,
                                   LossList losses, ComputationList additional_labels) {
  // The constructor is private, so the model is created with `new` and wrapped here.
  std::shared_ptr<Model> model(
      new Model(std::move(inputs), std::move(outputs), std::move(losses), additional_labels));
  // Runs after the `shared_ptr` owns the model, since `weak_from_this` is empty inside the
  // constructor.
  model->registerWithOps();
  return model;
}

void Model::registerWithOps() {
  std::weak_ptr<Model> self = weak_from_this();
  for (const OpPtr& op : ops_) {
    op->registerModel(self);
  }
}

std::vector<std::pair<ComputationPtr, ComputationPtr>> Model::outputLabelPairs() const {
  std::vector<std::pair<ComputationPtr, ComputationPtr>> pairs;
  for (const auto& loss : losses_) {
    ComputationList outputs = loss->outputsUsed();
    ComputationList labels = loss->labels();
    // Losses with several outputs or labels, such as a pair of outputs, are skipped.
    if (outputs.size() == 1 && labels.size() == 1) {
      pairs.emplace_back(outputs[0], labels[0]);
    }
  }
  return pairs;
}

void Model::matchOutputFullyConnectedLayersWithLabels() {
  for (const auto& [output, label] : outputLabelPairs()) {
    // Only outputs whose op is fully connected receive their label computation as an extra input.
    if (std::dynamic_pointer_cast<ops::FullyConnected>(output->op()) != nullptr) {
      output->addInput(label);
    }
  }
}

std::vector<OpPtr> Model::opComputationOrder() const {
  std::vector<OpPtr> ops;
  ops.reserve(computation_order_.size());
  for (const ComputationPtr& computation : computation_order_) {
    ops.push_back(computation->op());
  }
  return ops;
}

ComputationList Model::computationOrderWithInputs() const {
  // Inputs first, then the order, the same sequence used for naming minus the labels.
  ComputationList all = inputs_;
  all.insert(all.end(), computation_order_.begin(), computation_order_.end());
  return all;
}

std::vector<uint32_t> Model::inputDims() const {
  std::vector<uint32_t> dims;
  for (const ComputationPtr& input : inputs_) {
    dims.push_back(input->dim());
  }
  return dims;
}

std::vector<uint32_t> Model::labelDims() const {
  std::vector<uint32_t> dims;
  for (const ComputationPtr& label : labels_) {
    dims.push_back(label->dim());
  }
  return dims;
}

void Model::forceStateReallocation() { allocation_manager_.forceReallocation(); }

std::string Model::summary() const {
  std::ostringstream out;
  for (const ComputationPtr& computation : computationOrderWithInputs()) {
    // Each op describes its computation from that computation's inputs, one line per entry.
    computation->op()->summary(out, computation->inputs(), computation.get());
    out << "\n";
  }
  return out.str();
}

}  // namespace lumora::tarn::nn::model
