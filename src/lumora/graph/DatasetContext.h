#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace lumora {
class TarnBatch;
}  // namespace lumora

namespace lumora::dataset {
class InMemoryDataset;
}  // namespace lumora::dataset

namespace lumora::tarn {

class Input;

/**
 * The input datasets (one per input node) and the optional label dataset of a graph run, all of
 * one length and one batch size; hands batch b of each input dataset to its input node.
 */
class DatasetContext {
 public:
  using DatasetPtr = std::shared_ptr<dataset::InMemoryDataset>;

  /**
   * @throws std::invalid_argument without datasets, or for datasets of other lengths or batch
   *         sizes than the first; every length is compared before any batch size
   */
  DatasetContext(std::vector<DatasetPtr> inputs, DatasetPtr labels);

  /**
   * Gives batch `batch_index` of input dataset j to input node j (its vector checks apply).
   * @throws std::out_of_range "invalid vector subscript" past the last batch
   */
  void setInputs(uint64_t batch_index, const std::vector<std::shared_ptr<Input>>& input_nodes);

  /// Label batch `batch_index`. @throws std::out_of_range "invalid vector subscript"
  const TarnBatch& labelBatch(uint64_t batch_index) const;

  uint32_t numInputDatasets() const { return static_cast<uint32_t>(inputs_.size()); }
  const std::vector<DatasetPtr>& inputDatasets() const { return inputs_; }
  const DatasetPtr& labels() const { return labels_; }
  /// The inputs followed by the labels, when present.
  const std::vector<DatasetPtr>& allDatasets() const { return all_; }

 private:
  std::vector<DatasetPtr> inputs_;
  DatasetPtr labels_;
  std::vector<DatasetPtr> all_;
};

}  // namespace lumora::tarn
