/*
 * Bundles the input datasets with an optional label dataset and serves batch b of each by index.
 * The constructor checks that there is at least one dataset, that none is null, and that all share
 * the first one's length and batch size. setInputs pairs input dataset j with input node j, and
 * labelBatch reads the label dataset; both go through one bounds check.
 */
#include "lumora/graph/DatasetContext.h"

#include <stdexcept>
#include <string>

#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/graph/nodes/Input.h"

namespace lumora::tarn {

namespace {

// Any index at or past numBatches throws out_of_range, so callers never read past the end of the
// dataset.
TarnBatch& batchAt(dataset::InMemoryDataset& dataset, uint64_t batch_index) {
  if (batch_index >= dataset.numBatches()) {
    throw std::out_of_range("invalid vector subscript");
  }
  return dataset[batch_index];
}

}  // namespace

DatasetContext::DatasetContext(std::vector<DatasetPtr> inputs, DatasetPtr labels)
    : inputs_(std::move(inputs)), labels_(std::move(labels)) {
  // Labels go last in all_, so allDatasets().front() is the first input, or the labels when there
  // are no inputs. The checks below run over this combined list.
  all_ = inputs_;
  if (labels_) {
    all_.push_back(labels_);
  }
  if (all_.empty()) {
    throw std::invalid_argument("Must pass in at least one dataset, but found 0.");
  }
  for (const DatasetPtr& dataset : all_) {
    if (dataset == nullptr) {
      throw std::invalid_argument("Datasets must not be None.");
    }
  }
  // Every count is compared before any batch size, so a dataset of the wrong length is reported
  // as such even when another dataset also has another batch size.
  const uint64_t len = all_.front()->len();
  for (const DatasetPtr& dataset : all_) {
    if (dataset->len() != len) {
      throw std::invalid_argument(
          "All passed in datasets must have the same number of total examples, but found " +
          std::to_string(dataset->len()) + " samples in one dataset and " + std::to_string(len) +
          " samples in another.");
    }
  }
  const uint64_t batch_size = all_.front()->batchSize();
  for (const DatasetPtr& dataset : all_) {
    if (dataset->batchSize() != batch_size) {
      throw std::invalid_argument("All datasets must have the same batch size, but found " +
                                  std::to_string(batch_size) +
                                  " for one dataset's batch size and " +
                                  std::to_string(dataset->batchSize()) + " for another");
    }
  }
}

void DatasetContext::setInputs(uint64_t batch_index,
                               const std::vector<std::shared_ptr<Input>>& input_nodes) {
  // The loop stops at the shorter of the two lists, so extra nodes or extra datasets are left
  // untouched.
  for (size_t j = 0; j < input_nodes.size() && j < inputs_.size(); j++) {
    input_nodes[j]->setInputs(batchAt(*inputs_[j], batch_index));
  }
}

const TarnBatch& DatasetContext::labelBatch(uint64_t batch_index) const {
  if (labels_ == nullptr) {
    throw std::invalid_argument("Must pass in labels for training.");
  }
  return batchAt(*labels_, batch_index);
}

}  // namespace lumora::tarn
