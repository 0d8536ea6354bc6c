#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/Explanation.h"
#include "lumora/dataset/featurizers/Augmentation.h"
#include "lumora/dataset/featurizers/Featurizer.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"

namespace lumora::dataset {

class ColumnarInputBatch;
class ColumnarInputSample;

/**
 * The featurizer of delimited tables: one `BlockGroup` per output dataset (inputs first, the
 * label group last). Rows of a chunk are parsed and featurized in parallel by OpenMP workers,
 * each row passes the augmentation (`NoOpAugmentation` by default), and the samples are gathered
 * in row order into one batch per group; the samples of one row stay together. Also featurizes
 * single rows and batches of dictionaries for prediction, and explains input features.
 *
 * A chunk featurizes completely or fails: an error in any row (a column count, a block, the
 * augmentation) is rethrown after every row was tried, and no partial result escapes.
 *
 * Thread safety: one call at a time. The blocks' `buildSegment` and the augmentation's `augment`
 * run concurrently for different rows and must be thread-safe; `processHeader`, construction and
 * loading run on the calling thread alone.
 *
 * Saved (registered as "lumora::dataset::TabularFeaturizer"): has_header, delimiter, parallel
 * (1 byte each), num_cols_in_header (byte 1 when absent; byte 0 then the u32), expected_num_cols
 * (u32), block_groups (u64 count, then each group), augmentation (polymorphic shared pointer).
 */
class TabularFeaturizer final : public Featurizer {
 public:
  /// The same with a new `NoOpAugmentation`.
  TabularFeaturizer(std::vector<BlockGroup> block_groups, bool has_header = false,
                    char delimiter = ',', bool parallel = true);

  /**
   * @param block_groups one per output dataset, in output order
   * @param augmentation per-row expansion into samples; not null
   * @param has_header   the first line of a source is a header for `processHeader`
   * @param delimiter    column delimiter of the rows and the header
   * @param parallel     featurize the rows of a chunk on the OpenMP threads
   * @throws std::invalid_argument for a null augmentation
   */
  TabularFeaturizer(std::vector<BlockGroup> block_groups,
                    std::shared_ptr<Augmentation> augmentation, bool has_header = false,
                    char delimiter = ',', bool parallel = true);

  static std::shared_ptr<TabularFeaturizer> make(std::vector<BlockGroup> block_groups,
                                                 bool has_header = false, char delimiter = ',',
                                                 bool parallel = true);

  static std::shared_ptr<TabularFeaturizer> make(std::vector<BlockGroup> block_groups,
                                                 std::shared_ptr<Augmentation> augmentation,
                                                 bool has_header = false, char delimiter = ',',
                                                 bool parallel = true);

  /**
   * Featurizes CSV lines. Every row must have exactly as many cells as the processed header has
   * distinct names, or, without a processed header, as the groups' blocks need.
   * @throws std::invalid_argument "Cannot featurize empty batch." for no lines, and the errors
   *         of `featurizeBatch`
   */
  std::vector<TarnBatch> featurize(const std::vector<std::string>& lines) final;

  bool expectsHeader() const final { return has_header_; }

  /**
   * Resolves the named columns of the groups and the augmentation against `header` and sets
   * the expected column count of rows to the header's number of distinct names. Calling it again
   * with the same header gives the same result.
   * @throws std::runtime_error for a column name missing from the header (the groups resolved
   *         before it keep their new numbers); std::invalid_argument for a bad delimiter
   */
  void processHeader(const std::string& header) final;

  uint32_t getNumDatasets() const final { return static_cast<uint32_t>(block_groups_.size()); }

  /// The expected dimension of each group, in order.
  std::vector<uint32_t> getDimensions() const final;

  /**
   * Featurizes rows that are already views (CSV or dictionaries): `prepareForBatch` of every
   * group on the calling thread, then one parallel region that builds every row through the
   * groups and the augmentation and gathers the samples into the batches.
   * @return one batch per group, of equal length, rows in order, each row's samples together
   * @throws std::invalid_argument "Cannot featurize empty batch." for no rows; any error of a
   *         row (rethrown after the loop), and std::invalid_argument when the augmentation
   *         returns other than one list per group or lists of unequal length for a row
   */
  std::vector<TarnBatch> featurizeBatch(ColumnarInputBatch& input_batch);

  /**
   * One vector per group for a single row, without augmentation and without `prepareForBatch`
   * (prediction of one dictionary).
   */
  std::vector<TarnVector> featurizeSample(ColumnarInputSample& input_sample);

  /**
   * For each index of the input vector (first group) of `input_sample`, the segment and feature
   * that produced it first.
   * @throws std::runtime_error "Explanations are not supported by this type of featurization."
   *         unless the featurizer has 1 or 2 groups
   */
  SegmentFeatureMap getSegmentFeatureMap(ColumnarInputSample& input_sample);

  /**
   * The explanation that the block at `segment_feature.segment_idx` of the first group gives
   * for its feature `segment_feature.feature_idx` of `input_sample`.
   * @throws std::runtime_error "Explanations are not supported by this type of featurization."
   *         unless the featurizer has 1 or 2 groups; std::invalid_argument for a segment past
   *         the group's blocks; the block's own errors
   */
  Explanation explainFeature(ColumnarInputSample& input_sample, SegmentFeature segment_feature);

  bool parallel() const { return parallel_; }

  /// Whether rows are featurized in parallel: asked for, and no block needs rows in order.
  bool runsInParallel() const;
  char delimiter() const { return delimiter_; }
  const std::vector<BlockGroup>& blockGroups() const { return block_groups_; }
  const std::shared_ptr<Augmentation>& augmentation() const { return augmentation_; }

  void save(cereal::BinaryOutputArchive& archive) const;

  /**
   * Replaces the featurizer with a saved one. Counts are checked against the bytes left before
   * allocating, and the fields against each other after reading; on failure a
   * std::runtime_error (or cereal's exception) is thrown and the featurizer is unchanged.
   */
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  TabularFeaturizer();  // for loading

  /// Per dataset, the samples that one row contributes.
  using RowSamples = std::vector<std::vector<TarnVector>>;

  RowSamples featurizeRow(ColumnarInputSample& input_sample) const;

  /**
   * The road of `NoOpAugmentation`: every row is one sample, so the workers write each group's
   * vector straight into its place in the batches.
   */
  std::vector<TarnBatch> featurizeInPlace(ColumnarInputBatch& input_batch) const;

  /// The road of any other augmentation: rows in parallel, then `consolidate`.
  std::vector<TarnBatch> featurizeAndGather(ColumnarInputBatch& input_batch) const;

  /**
   * Checks the shape of every row, then moves the samples into `batches` in row order: the
   * check and the sizing on the calling thread, the moves in parallel unless `parallel` is false.
   * A failure is stored in `error` instead of thrown.
   */
  void consolidate(std::vector<RowSamples>& results, std::vector<TarnBatch>& batches,
                   std::vector<uint64_t>& offsets, std::exception_ptr& error, bool parallel) const;

  void checkExplainable() const;

  bool has_header_;
  char delimiter_;
  bool parallel_;
  std::optional<uint32_t> num_cols_in_header_;
  std::vector<BlockGroup> block_groups_;
  std::shared_ptr<Augmentation> augmentation_;
  uint32_t expected_num_cols_;
};

}  // namespace lumora::dataset
