/*
 * Builds and drives the data path of a model that predicts a sequence column. The constructor
 * creates one RecurrenceAugmentation that expands labelled rows into per-step samples, and then
 * two featurizers. The labelled one has an input group ending in a placeholder for earlier steps,
 * plus a label group, both of size V × L. The inference one has an input group ending in a
 * RecurrenceInputBlock that reads the target cell. At prediction, callers either rewrite the
 * target cell with addPredictionToSample and featurize again, or, when growingInputs accepts the
 * batch, build the vectors once and extend them with addPredictionToInput before growingInputBatch
 * converts them. Output ids are decoded through the same augmentation.
 */
#include "lumora/automl/data/RecurrentDatasetFactory.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <stdexcept>
#include <utility>

#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/ErrorMessages.h"
#include "lumora/automl/data/FeatureComposer.h"
#include "lumora/automl/data/RecurrenceInputBlock.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/PlaceholderBlock.h"
#include "lumora/dataset/featurizers/NoOpAugmentation.h"
#include "lumora/dataset/sources/CsvDataSource.h"
#include "lumora/dataset/views/MapBatchRef.h"
#include "lumora/dataset/views/MapSampleRef.h"
#include "lumora/engine/nn/tensor_conversion.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::automl::data {

namespace {

// Passed to the archive helpers so that their load errors name this class.
constexpr const char* kClassName = "RecurrentDatasetFactory";

/// The factory owns its augmentation and featurizers, so a valid record never refers back to
/// one of them from elsewhere; refusing such references keeps a corrupted id from handing the
/// loader an object of another class.
bool isNeverAReference(const void* /* object */) { return false; }

// Reads a pointer that must have exactly type T. A null pointer in the record becomes a load error
// instead of a factory with a missing member.
template <class T>
std::shared_ptr<T> loadOwned(cereal::BinaryInputArchive& archive, std::string_view field) {
  std::shared_ptr<T> object =
      archive::loadSameTypePointerOrNull<T>(archive, kClassName, field, &isNeverAReference);
  if (object == nullptr) {
    archive::throwNullPointer(kClassName, field);
  }
  return object;
}

}  // namespace

// delimiter_ is the column delimiter of the CSV. The element delimiter inside the target cell
// comes from target_type_.
RecurrentDatasetFactory::RecurrentDatasetFactory(const ColumnDataTypes& data_types,
                                                 std::string target_column,
                                                 std::shared_ptr<SequenceDataType> target_type,
                                                 uint32_t n_target_classes,
                                                 const TabularOptions& options)
    : delimiter_(options.delimiter),
      target_column_(std::move(target_column)),
      target_type_(std::move(target_type)) {
  LUMORA_CHECK_ARG(target_type_ != nullptr, "The target sequence type must not be null.");
  // Every categorical column with a metadata config is refused, whatever its name, because the
  // blocks below are built with no metadata vectors.
  for (const auto& [column, type] : data_types) {
    auto categorical = asCategorical(type);
    if (categorical && categorical->metadata()) {
      throw std::invalid_argument(
          "AXM does not support categorical metadata when doing recurrent classification.");
    }
  }
  // max_length is required because it becomes L, the augmentation's number of steps.
  LUMORA_CHECK_ARG(target_type_->maxLength().has_value(),
                   "Must provide max_length for target sequence.");
  LUMORA_CHECK_ARG(options.input_dim >= 1, error_msg::sizeBelowOne("input_dim"));
  // The target's classes size the label vocabulary and the output layer.
  LUMORA_CHECK_ARG(n_target_classes >= 1, error_msg::sizeBelowOne("n_target_classes"));

  // Built first: it refuses class counts and lengths whose ids would not fit in 32 bits, before
  // any block of that size exists.
  augmentation_ = dataset::RecurrenceAugmentation::make(
      dataset::ColumnIdentifier(target_column_), target_type_->delimiter(),
      *target_type_->maxLength(), n_target_classes, /* input_vector_index= */ 0,
      /* label_vector_index= */ 1);
  // For example, 9 target classes give V = 10, and a max_length of 5 then gives 50 position-coded
  // ids.
  const uint32_t num_element_ids = augmentation_->vocabSize() * augmentation_->maxRecurrence();

  // The target column is excluded here because its ids enter only through the recurrence segment
  // added below.
  BlockList feature_blocks = FeatureComposer::makeNonTemporalFeatureBlocks(
      data_types, {target_column_}, /* relationships= */ {}, /* metadata_vectors= */ {}, options);

  // This copies the list, so the labelled and the inference input both start with the same feature
  // blocks in the same order, and the recurrence segment lands at the same place in both.
  BlockList input_blocks = feature_blocks;
  // The placeholder reserves V × L dimensions at the end of the input group, which is vector index
  // 0 for the augmentation. At inference, RecurrenceInputBlock takes the same position with the
  // same size.
  input_blocks.push_back(dataset::PlaceholderBlock::make("RecurrenceInput", num_element_ids,
                                                         /* dense= */ false, target_column_));
  // The label group, vector index 1 for the augmentation, spans the same V × L ids as the input
  // segment.
  BlockList label_blocks = {dataset::PlaceholderBlock::make("RecurrenceLabel", num_element_ids,
                                                            /* dense= */ false, target_column_)};
  // Only the labelled featurizer gets augmentation_, so only labelled featurization expands rows
  // into steps and grows the vocabulary.
  labelled_featurizer_ = dataset::TabularFeaturizer::make(
      {dataset::BlockGroup(std::move(input_blocks), options.input_dim),
       dataset::BlockGroup(std::move(label_blocks))},
      augmentation_, /* has_header= */ true, delimiter_, /* parallel= */ true);

  BlockList inference_blocks = std::move(feature_blocks);
  // normalize_weights is left at false, so each id weighs 1. growingInputs and
  // addPredictionToInput depend on that.
  inference_blocks.push_back(
      RecurrenceInputBlock::make(target_column_, num_element_ids, target_type_->delimiter()));
  inference_featurizer_ = dataset::TabularFeaturizer::make(
      {dataset::BlockGroup(std::move(inference_blocks), options.input_dim)},
      /* has_header= */ true, delimiter_, /* parallel= */ true);
}

std::shared_ptr<RecurrentDatasetFactory> RecurrentDatasetFactory::make(
    const ColumnDataTypes& data_types, std::string target_column,
    std::shared_ptr<SequenceDataType> target_type, uint32_t n_target_classes,
    const TabularOptions& options) {
  return std::make_shared<RecurrentDatasetFactory>(
      data_types, std::move(target_column), std::move(target_type), n_target_classes, options);
}

std::unique_ptr<dataset::DatasetLoader> RecurrentDatasetFactory::getDatasetLoader(
    dataset::DataSourcePtr source, bool shuffle,
    std::optional<dataset::DatasetShuffleConfig> shuffle_config) {
  // Without a given config, a default one is built here.
  dataset::DatasetShuffleConfig config =
      shuffle_config ? *shuffle_config : dataset::DatasetShuffleConfig();
  // The CSV source splits records with the factory's column delimiter, and `shuffle` is passed
  // straight to the loader.
  return std::make_unique<dataset::DatasetLoader>(
      dataset::CsvDataSource::make(std::move(source), delimiter_), labelled_featurizer_, shuffle,
      config, dataset::DatasetLoader::kDefaultFeaturizationBatchSize);
}

tarn::nn::TensorList RecurrentDatasetFactory::featurizeInput(const dataset::MapInput& sample) {
  dataset::MapSampleRef sample_ref(sample);
  // The sample is wrapped by reference and converted against the featurizer's own dimensions.
  return tarn::nn::convertVectors(inference_featurizer_->featurizeSample(sample_ref),
                                  inference_featurizer_->getDimensions());
}

tarn::nn::TensorList RecurrentDatasetFactory::featurizeInputBatch(
    const dataset::MapInputBatch& samples) {
  dataset::MapBatchRef batch_ref(samples);
  std::vector<TarnBatch> batches = inference_featurizer_->featurizeBatch(batch_ref);
  // Only the first batch, the input group, is kept, and it is converted against the first
  // dimension to match.
  batches.resize(1);
  return tarn::nn::convertBatch(std::move(batches), {inference_featurizer_->getDimensions()[0]});
}

// This and the next two methods defer to the shared augmentation, so they see every element that
// labelled featurization has added to the vocabulary.
uint32_t RecurrentDatasetFactory::elementIdAtStep(const TarnVector& output, uint32_t step) const {
  return augmentation_->elementIdAtStep(output, step);
}

std::string RecurrentDatasetFactory::elementName(uint32_t element_id) const {
  return augmentation_->elementName(element_id);
}

bool RecurrentDatasetFactory::isEndOfSequence(uint32_t element_id) const {
  return augmentation_->isEndOfSequence(element_id);
}

void RecurrentDatasetFactory::addPredictionToSample(dataset::MapInput& sample,
                                                    uint32_t element_id) const {
  // operator[] creates an empty cell when the column is absent.
  std::string& sequence = sample[target_column_];
  // The delimiter goes only between ids. For example, "" becomes "17", and then "17 42" when the
  // delimiter is a space.
  if (!sequence.empty()) {
    sequence.push_back(target_type_->delimiter());
  }
  sequence += std::to_string(element_id);
}

std::optional<std::vector<std::shared_ptr<dataset::SegmentedFeatureVector>>>
RecurrentDatasetFactory::growingInputs(const dataset::MapInputBatch& samples) const {
  // Extending a vector equals featurizing the filled cell again only when nothing else reads
  // the cell: its block is the last of the only group, splits the cell where ids are joined,
  // adds each with weight 1 in order, and starts from an empty cell (a cell with text of its own
  // could parse differently once ids follow it, say behind an open quote).
  const auto& groups = inference_featurizer_->blockGroups();
  // At least one block, a single group and no augmentation other than the no-op are required, so
  // that the last block of that group is the whole end of the vector.
  if (groups.size() != 1 || groups.front().blocks().empty() ||
      dynamic_cast<const dataset::NoOpAugmentation*>(
          inference_featurizer_->augmentation().get()) == nullptr) {
    return std::nullopt;
  }
  auto element_block =
      std::dynamic_pointer_cast<RecurrenceInputBlock>(groups.front().blocks().back());
  // With normalisation on, adding an id would change the weight of the earlier ones: two ids weigh
  // 0.5 each, but three must weigh 1/3 each, and appending one feature cannot reproduce that.
  if (element_block == nullptr || element_block->normalizeWeights() ||
      element_block->delimiter() != target_type_->delimiter() ||
      !element_block->column().hasColumnName() ||
      element_block->column().columnName() != target_column_) {
    return std::nullopt;
  }
  // A missing cell counts as empty, the same way featurization reads it.
  for (const dataset::MapInput& sample : samples) {
    auto cell = sample.find(target_column_);
    if (cell != sample.end() && !cell->second.empty()) {
      return std::nullopt;
    }
  }

  // There is one slot per row, and each call of build writes only its own slot, so rows can be
  // built concurrently.
  std::vector<std::shared_ptr<dataset::SegmentedFeatureVector>> inputs(samples.size());
  const dataset::BlockGroup& group = groups.front();
  auto build = [&](int64_t row) {
    dataset::MapSampleRef sample_ref(samples[row]);
    inputs[row] = group.buildVector(sample_ref, /* store_segment_feature_map= */ false);
  };
  // This follows the featurizer's own parallel setting, so rows are built the way
  // featurizeInputBatch would build them.
  if (inference_featurizer_->runsInParallel()) {
    parallelFor(0, static_cast<int64_t>(samples.size()), build);
  } else {
    for (size_t row = 0; row < samples.size(); row++) {
      build(static_cast<int64_t>(row));
    }
  }
  return inputs;
}

void RecurrentDatasetFactory::addPredictionToInput(dataset::SegmentedFeatureVector& input,
                                                   uint32_t element_id) const {
  // The element block's own check, for a factory read from a file.
  const auto& element_block = inference_featurizer_->blockGroups().front().blocks().back();
  // The bound is the last block of the inference input, the element block that growingInputs
  // checked, so an id outside V × L fails here as it would in encodeCategory.
  if (element_id >= element_block->featureDim()) {
    throw std::invalid_argument(
        fmt::format("Received label {} larger than or equal to n_classes", element_id));
  }
  // Weight 1 matches the unnormalised element block, and the feature lands in the vector's current
  // segment, the element block's.
  input.addSparseFeatureToSegment(element_id, 1.0F);
}

tarn::nn::TensorList RecurrentDatasetFactory::growingInputBatch(
    std::vector<TarnVector>&& vectors) const {
  // An empty list is refused before a batch is built from it.
  LUMORA_CHECK_ARG(!vectors.empty(), "Cannot featurize empty batch.");
  std::vector<TarnBatch> batches;
  batches.emplace_back(std::move(vectors));
  // A single batch is converted at the inference input's dimension, the same width
  // featurizeInputBatch produces.
  return tarn::nn::convertBatch(std::move(batches), {inputDim()});
}

void RecurrentDatasetFactory::save(cereal::BinaryOutputArchive& archive) const {
  // The target type goes through its base so that its registered name is written, as for every
  // data type; the augmentation precedes the featurizer that shares it, so the featurizer only
  // refers back to it.
  std::shared_ptr<DataType> target_type = target_type_;
  // load reads these fields in exactly this order.
  archive(delimiter_, target_column_, target_type, augmentation_, labelled_featurizer_,
          inference_featurizer_);
}

void RecurrentDatasetFactory::load(cereal::BinaryInputArchive& archive) {
  // Everything is read into locals, and the members change only in the final assignments, after
  // every check has passed.
  char delimiter = 0;
  archive(delimiter);
  std::string target_column;
  archive::loadString(archive, target_column, kClassName, "target_column");
  auto target_type =
      asSequence(archive::loadPolymorphic<DataType>(archive, kClassName, "target_type"));
  LUMORA_CHECK_STATE(target_type != nullptr,
                     "Unable to load RecurrentDatasetFactory: the target type is not a sequence.");
  // Prediction relies on L being at least 1, the same rule that the constructor and
  // SequenceDataType enforce.
  LUMORA_CHECK_STATE(target_type->maxLength().has_value() && *target_type->maxLength() >= 1,
                     "Unable to load RecurrentDatasetFactory: the target sequence has no "
                     "max_length.");
  auto augmentation = loadOwned<dataset::RecurrenceAugmentation>(archive, "augmentation");
  auto labelled = loadOwned<dataset::TabularFeaturizer>(archive, "labelled_featurizer");
  auto inference = loadOwned<dataset::TabularFeaturizer>(archive, "inference_featurizer");

  // This compares pointers. Labelled featurization must grow the same vocabulary that elementName
  // and elementIdAtStep later read.
  LUMORA_CHECK_STATE(labelled->augmentation() == augmentation,
                     "Unable to load RecurrentDatasetFactory: the labelled featurizer does not "
                     "hold the factory's augmentation.");
  // The labelled featurizer must have an input group and a label group, and the inference
  // featurizer only its input group, as the constructor builds them.
  LUMORA_CHECK_STATE(labelled->getNumDatasets() == 2 && inference->getNumDatasets() == 1,
                     fmt::format("Unable to load RecurrentDatasetFactory: expected 2 labelled "
                                 "and 1 inference block groups but found {} and {}.",
                                 labelled->getNumDatasets(), inference->getNumDatasets()));
  // The product is widened first so that a corrupted size fails the comparison instead of
  // wrapping. For example, 70000 × 70000 is about 4.9 billion, which is more than 32 bits hold.
  const uint64_t num_element_ids =
      static_cast<uint64_t>(augmentation->vocabSize()) * augmentation->maxRecurrence();
  LUMORA_CHECK_STATE(labelled->getDimensions()[1] == num_element_ids,
                     fmt::format("Unable to load RecurrentDatasetFactory: the label dimension is "
                                 "{} but the augmentation encodes {} element ids.",
                                 labelled->getDimensions()[1], num_element_ids));

  // All checks have passed, so the members are replaced together.
  delimiter_ = delimiter;
  target_column_ = std::move(target_column);
  target_type_ = std::move(target_type);
  augmentation_ = std::move(augmentation);
  labelled_featurizer_ = std::move(labelled);
  inference_featurizer_ = std::move(inference);
}

}  // namespace lumora::automl::data
