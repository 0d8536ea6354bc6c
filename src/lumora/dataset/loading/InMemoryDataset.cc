/*
 * Builds, saves, loads and compares datasets of TarnBatch. The constructor checks the batch-size
 * invariant and derives len_ and batch_size_. save writes the batch count, then each batch's
 * vector count and vectors, then len_ and batch_size_. load reads the same order back, bounding
 * each count with checkCount before allocating, rebuilds through the constructor and requires the
 * stored len and batch size to match. The dense comparison helpers walk batches and activations
 * using exact float equality.
 */
#include "lumora/dataset/loading/InMemoryDataset.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cstddef>
#include <fstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "lumora/module/Check.h"
#include "lumora/module/TarnVector.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/file_utils.h"

namespace lumora::dataset {

namespace {

// The smallest saved vector is its u32 length and two flag bytes.
constexpr uint64_t kMinSavedVectorBytes = sizeof(uint32_t) + 2;

// Reads one batch in save's layout; the count is checked with kMinSavedVectorBytes per vector
// before the vectors are allocated.
TarnBatch loadBatch(cereal::BinaryInputArchive& archive) {
  uint64_t num_vectors = 0;
  archive(cereal::make_size_tag(num_vectors));
  archive::checkCount(num_vectors, kMinSavedVectorBytes, "InMemoryDataset", "batch");
  std::vector<TarnVector> vectors(num_vectors);
  for (TarnVector& vector : vectors) {
    vector.load(archive);
  }
  return TarnBatch(std::move(vectors));
}

// Plain float equality: NaN never matches, while 0.0 and -0.0 compare equal.
bool sameActivation(float a, float b) {
  // A NaN on either side never matches.
  return a == b;
}

}  // namespace

InMemoryDataset::InMemoryDataset(std::vector<TarnBatch>&& batches) : len_(0), batch_size_(0) {
  LUMORA_CHECK_ARG(!batches.empty(),
                   "Must pass in at least one batch to the dataset constructor but found 0.");
  uint64_t batch_size = batches.front().getBatchSize();
  LUMORA_CHECK_ARG(batch_size != 0, "The first batch was found to have an invalid length of 0.");
  // Covers the middle batches only. The first batch is the reference and the last is checked
  // below, so with one or two batches this loop does nothing.
  for (size_t i = 1; i + 1 < batches.size(); i++) {
    LUMORA_CHECK_ARG(batches[i].getBatchSize() == batch_size,
                     "All batches but the last batch must have the same size.");
  }
  uint64_t last_size = batches.back().getBatchSize();
  LUMORA_CHECK_ARG(last_size <= batch_size,
                   "The last batch in the dataset is larger than the others, when it should be "
                   "equal to or smaller than them in length.");
  LUMORA_CHECK_ARG(last_size != 0, "The last batch was found to have an invalid length of 0.");

  // For example, four batches of 256 with a last batch of 100 give 256 × 3 + 100 = 868.
  len_ = batch_size * (batches.size() - 1) + last_size;
  batch_size_ = batch_size;
  // The vector is moved only after every check has passed, so a throw leaves the caller's batches
  // untouched.
  batches_ = std::move(batches);
}

void InMemoryDataset::save(const std::string& filename) const {
  saveFileAtomically(filename, [this](std::ostream& out) {
    cereal::BinaryOutputArchive archive(out);
    // Counts come before their contents so load can check each count before allocating; this field
    // order must match load and loadBatch.
    archive(cereal::make_size_tag(static_cast<uint64_t>(batches_.size())));
    for (const TarnBatch& batch : batches_) {
      archive(cereal::make_size_tag(static_cast<uint64_t>(batch.getBatchSize())));
      for (const TarnVector& vector : batch) {
        vector.save(archive);
      }
    }
    // These repeat what the batches imply; load recomputes them and rejects a file where they
    // disagree.
    archive(len_, batch_size_);
  });
}

std::shared_ptr<InMemoryDataset> InMemoryDataset::load(const std::string& filename) {
  std::ifstream in = openInputFile(filename, std::ios::binary);
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);

  uint64_t num_batches = 0;
  archive(cereal::make_size_tag(num_batches));
  // Each batch takes at least its u64 count.
  archive::checkCount(num_batches, sizeof(uint64_t), "InMemoryDataset", "batches");
  std::vector<TarnBatch> batches;
  batches.reserve(num_batches);
  for (uint64_t i = 0; i < num_batches; i++) {
    batches.push_back(loadBatch(archive));
  }
  uint64_t len = 0;
  uint64_t batch_size = 0;
  archive(len, batch_size);

  // A file with zero batches or a badly sized batch throws std::invalid_argument from the
  // constructor here.
  auto dataset = std::make_shared<InMemoryDataset>(std::move(batches));
  LUMORA_CHECK_STATE(
      dataset->len_ == len && dataset->batch_size_ == batch_size,
      fmt::format("Unable to load InMemoryDataset: the file claims {} vectors in batches of {}, "
                  "but its batches hold {} vectors in batches of {}.",
                  len, batch_size, dataset->len_, dataset->batch_size_));
  return dataset;
}

void checkBatchSizeNotZero(uint64_t batch_size) {
  LUMORA_CHECK_ARG(batch_size != 0, "Passed in batch size was 0, but must be greater than 0");
}

bool denseDatasetMatchesDenseMatrix(const InMemoryDataset& dataset,
                                    const std::vector<std::vector<float>>& matrix) {
  // Row numbers use the first batch's size, which the invariant makes every full batch's size.
  uint64_t rows_per_batch = dataset.at(0).getBatchSize();
  for (uint64_t b = 0; b < dataset.numBatches(); b++) {
    const TarnBatch& batch = dataset[b];
    for (uint32_t j = 0; j < batch.getBatchSize(); j++) {
      const TarnVector& vector = batch[j];
      if (vector.len == 0) {
        continue;
      }
      // For example, batch 2, vector 3 and batches of 256 give row 2 × 256 + 3 = 515.
      uint64_t row = b * rows_per_batch + j;
      if (row >= matrix.size() || matrix[row].size() < vector.len) {
        return false;
      }
      for (uint32_t k = 0; k < vector.len; k++) {
        if (!sameActivation(vector.activations[k], matrix[row][k])) {
          return false;
        }
      }
    }
  }
  return true;
}

bool denseDatasetIsPermutationOfDenseMatrix(const InMemoryDataset& dataset,
                                            const std::vector<std::vector<float>>& matrix) {
  // This is a multiset comparison. The dataset's counts sum to len(), which must equal the matrix
  // size, so if every dataset value matches its matrix count, no matrix value is left unaccounted
  // for.
  if (dataset.len() != matrix.size()) {
    return false;
  }
  std::unordered_map<float, uint64_t> matrix_counts;
  for (const std::vector<float>& row : matrix) {
    matrix_counts[row.at(0)]++;
  }
  std::unordered_map<float, uint64_t> dataset_counts;
  for (const TarnBatch& batch : dataset) {
    for (const TarnVector& vector : batch) {
      if (vector.len == 0) {
        return false;
      }
      dataset_counts[vector.activations[0]]++;
    }
  }
  for (const auto& [value, count] : dataset_counts) {
    auto found = matrix_counts.find(value);
    if (found == matrix_counts.end() || found->second != count) {
      return false;
    }
  }
  return true;
}

bool denseDatasetsAreEqual(const InMemoryDataset& dataset1, const InMemoryDataset& dataset2) {
  // Only dataset1 is walked, so anything dataset2 holds beyond it is not compared.
  for (uint64_t b = 0; b < dataset1.numBatches(); b++) {
    const TarnBatch& batch1 = dataset1[b];
    for (uint32_t j = 0; j < batch1.getBatchSize(); j++) {
      const TarnVector& vector1 = batch1[j];
      if (vector1.len == 0) {
        continue;
      }
      if (b >= dataset2.numBatches() || j >= dataset2[b].getBatchSize() ||
          dataset2[b][j].len < vector1.len) {
        return false;
      }
      const TarnVector& vector2 = dataset2[b][j];
      for (uint32_t k = 0; k < vector1.len; k++) {
        if (!sameActivation(vector1.activations[k], vector2.activations[k])) {
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace lumora::dataset
