/*
 * Builds a query-reformulation backend that trains no network. Each target text gets a vocabulary
 * id, each text becomes hashed character k-gram features, and an LSH index stores those features
 * under the ids. `train` loads the target column, and the source column when the header has it,
 * through `loadColumn`, then `indexDatasets` adds each batch under its row ids. `evaluate` queries
 * the source rows and counts how often the own target id is among the top_k results, while
 * `predictBatch` featurizes the "phrase" texts and maps the returned ids back to phrases. `save`
 * writes the index, featurizer, vocabulary, columns, delimiter and n-gram sizes in one fixed
 * order, which `load` reads back in the same order.
 */
#include "lumora/automl/model/AXMQueryReformulation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "lumora/automl/model/backend_loading.h"
#include "lumora/automl/model/backend_registration.h"
#include "lumora/dataset/blocks/StringLookupCategoricalBlock.h"
#include "lumora/dataset/blocks/TextBlock.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/dataset/loading/DatasetShuffleConfig.h"
#include "lumora/dataset/sources/CsvParser.h"
#include "lumora/dataset/text/CharKGramTokenizer.h"
#include "lumora/dataset/text/NGramEncoder.h"
#include "lumora/dataset/views/MapBatchRef.h"
#include "lumora/engine/nn/model/ModelConfig.h"
#include "lumora/hashing/MinHash.h"
#include "lumora/module/Check.h"
#include "lumora/module/ProgressBar.h"
#include "lumora/module/Random.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::automl::axm {

namespace {

constexpr const char* kClassName = "AXMQueryReformulation";
// Dimension given to every k-gram TextBlock and to their BlockGroup; it is the largest uint32_t
// value.
constexpr uint32_t kHashedDim = std::numeric_limits<uint32_t>::max();
// Only sizes the loader's shuffle buffer; loadColumn passes shuffle=false, so rows keep file
// order.
constexpr uint64_t kShuffleBufferRows = 64000;
constexpr uint64_t kLinesPerRead = 2048;
// Returned by the vocabulary lookup for an index id that has no stored string.
constexpr const char* kUnseenPhrase = "[UNSEEN CLASS]";

// Takes the text by value and converts each char through unsigned char, because std::tolower on a
// negative char value is undefined.
std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void requireTopK(const std::optional<uint32_t>& top_k) {
  LUMORA_CHECK_ARG(top_k.has_value(), "top_k is a required argument for query reformulation.");
}

// A fresh seed from nextRandomSeed goes into the MinHash, so two instances built from the same
// preset hash differently; reservoir_size goes to the index itself.
std::unique_ptr<search::LshSearchIndex> indexFromPreset(
    const AXMQueryReformulation::IndexPreset& preset) {
  auto hash_function = std::make_shared<hashing::MinHash>(
      preset.hashes_per_table, preset.num_tables, preset.range, nextRandomSeed());
  return std::make_unique<search::LshSearchIndex>(std::move(hash_function), preset.reservoir_size);
}

// The options are passed on so values in the configuration that refer to them can be resolved.
std::unique_ptr<search::LshSearchIndex> indexFromConfigFile(const std::string& path,
                                                            const ParameterMap& options) {
  const nlohmann::json config = tarn::nn::model::parseModelConfigFile(path);
  return search::LshSearchIndex::make(config, options);
}

// Every entry is checked before conversion, so a list such as [3, 0] throws at the 0 instead of
// wrapping or making a zero-width gram; an empty list passes and yields no blocks.
std::vector<uint32_t> nGramsOption(const ParameterMap& options) {
  const std::vector<int32_t> sizes = options.getIntegerList("n_grams", "List[int]");
  std::vector<uint32_t> n_grams;
  n_grams.reserve(sizes.size());
  for (int32_t size : sizes) {
    LUMORA_CHECK_ARG(size > 0, "n_grams argument must contain only positive integers.");
    n_grams.push_back(static_cast<uint32_t>(size));
  }
  return n_grams;
}

/// The id a label row of the target vocabulary carries.
uint32_t labelOf(const TarnVector& label) {
  // Each label row is a sparse vector from the categorical lookup; a dense or empty row means the
  // label dataset does not come from loadColumn's second group.
  LUMORA_CHECK_STATE(label.len > 0 && !label.isDense(),
                     "Query reformulation expected one target id per row.");
  return label.active_neurons[0];
}

// Truncates to whole seconds, so a run of 1.9 s reports 1.
uint64_t elapsedSeconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

AXMQueryReformulation::AXMQueryReformulation(std::optional<std::string> source_column,
                                             std::string target_column,
                                             const std::string& dataset_size, char delimiter,
                                             const std::optional<std::string>& model_config,
                                             const ParameterMap& options)
    : source_column_(std::move(source_column)),
      target_column_(std::move(target_column)),
      delimiter_(delimiter) {
  // A configuration path takes precedence, and dataset_size is then never read or validated.
  if (model_config) {
    index_ = indexFromConfigFile(*model_config, options);
  } else {
    // Checked before anything is allocated: a preset table is hundreds of megabytes or more.
    index_ = indexFromPreset(indexPreset(dataset_size));
  }
  // The same vocabulary object is shared with every StringLookupCategoricalBlock made in
  // loadColumn, so ids assigned during training are the ones predictBatch maps back to phrases.
  vocabulary_ = dataset::ThreadSafeVocabulary::make();
  // Without the option, the member default of {3, 4} stays.
  if (options.contains("n_grams")) {
    n_grams_ = nGramsOption(options);
  }
  // Must come after n_grams_ is set, because ngramTextBlockGroup reads it; it reads samples that
  // have no header and uses only the "phrase" column.
  inference_featurizer_ = dataset::TabularFeaturizer::make(
      {ngramTextBlockGroup(kPhraseColumn)}, /* has_header= */ false, /* delimiter= */ ',',
      /* parallel= */ true);
}

AXMQueryReformulation::IndexPreset AXMQueryReformulation::indexPreset(
    const std::string& dataset_size) {
  // Case is folded first, so "Medium" or "MEDIUM" selects 3 hashes per table, 128 tables, range
  // 100000 and reservoir 512/2=256.
  const std::string size = lowercase(dataset_size);
  if (size == "small") {
    return {.hashes_per_table = 2, .num_tables = 64, .range = 10000, .reservoir_size = 128};
  }
  if (size == "medium") {
    return {.hashes_per_table = 3, .num_tables = 128, .range = 100000, .reservoir_size = 256};
  }
  if (size == "large") {
    return {.hashes_per_table = 4, .num_tables = 256, .range = 1000000, .reservoir_size = 512};
  }
  throw std::invalid_argument(
      "Invalid dataset_size parameter. Must be 'small', 'medium' or 'large'.");
}

// With sizes {3, 4}, "Hello" yields a block of 3-grams ("hel", "ell", "llo") and a block of
// 4-grams ("hell", "ello"). NGramEncoder(1) treats each k-gram as one token, and lowercasing makes
// case irrelevant.
dataset::BlockGroup AXMQueryReformulation::ngramTextBlockGroup(const std::string& column) const {
  std::vector<std::shared_ptr<dataset::Block>> blocks;
  blocks.reserve(n_grams_.size());
  for (uint32_t k : n_grams_) {
    blocks.push_back(dataset::TextBlock::make(column, dataset::CharKGramTokenizer::make(k),
                                              dataset::NGramEncoder::make(1),
                                              /* lowercase= */ true, kHashedDim));
  }
  return dataset::BlockGroup(std::move(blocks), kHashedDim);
}

bool AXMQueryReformulation::containsColumn(const dataset::DataSourcePtr& source,
                                           const std::string& column) const {
  // Consumes the first line as the header, then restarts before the empty check, so the source is
  // rewound even when this throws.
  std::optional<std::string> header = source->nextLine();
  source->restart();
  if (!header) {
    throw std::invalid_argument("File '" + source->resourceName() + "' is empty.");
  }
  // The header is split with the configured delimiter, and the column must match a field exactly,
  // including case.
  const std::vector<std::string> names = dataset::parseCsvLine(*header, delimiter_);
  return std::find(names.begin(), names.end(), column) != names.end();
}

std::pair<dataset::InMemoryDatasetPtr, dataset::InMemoryDatasetPtr>
AXMQueryReformulation::loadColumn(const dataset::DataSourcePtr& source, const std::string& column,
                                  uint32_t batch_size, bool verbose) {
  // Two groups give two datasets over the same rows: index 0 holds the k-gram features of
  // `column`, and index 1 holds the vocabulary id of that row's target text. Unseen targets are
  // added to the vocabulary here.
  std::vector<dataset::BlockGroup> groups;
  groups.push_back(ngramTextBlockGroup(column));
  groups.emplace_back(std::vector<std::shared_ptr<dataset::Block>>{
      dataset::StringLookupCategoricalBlock::make(target_column_, vocabulary_)});
  auto featurizer = dataset::TabularFeaturizer::make(std::move(groups), /* has_header= */ true,
                                                     delimiter_, /* parallel= */ true);
  dataset::DatasetLoader loader(source, std::move(featurizer), /* shuffle= */ false,
                                dataset::DatasetShuffleConfig(kShuffleBufferRows, nextRandomSeed()),
                                kLinesPerRead);
  std::vector<dataset::InMemoryDatasetPtr> datasets = loader.loadAll(batch_size, verbose);
  // Uses at() so that a loader returning fewer than two datasets throws instead of reading out of
  // range.
  return {std::move(datasets.at(0)), std::move(datasets.at(1))};
}

void AXMQueryReformulation::indexDatasets(const dataset::InMemoryDataset& phrases,
                                          const dataset::InMemoryDataset& labels,
                                          ProgressBar* bar) {
  // Batch b of labels must describe the same rows as batch b of phrases, because ids are paired
  // row by row.
  LUMORA_CHECK_STATE(phrases.numBatches() == labels.numBatches(),
                     "Query reformulation expected as many label batches as phrase batches.");
  std::vector<uint32_t> ids;
  for (uint64_t b = 0; b < phrases.numBatches(); b++) {
    const TarnBatch& label_batch = labels[b];
    // Resized for each batch, since the last batch may be shorter than batch_size.
    ids.resize(label_batch.getBatchSize());
    // Each row writes only its own slot of ids, so the parallel loop needs no locking.
    parallelFor(0, label_batch.getBatchSize(),
                [&](int64_t row) { ids[row] = labelOf(label_batch[row]); });
    index_->addBatch(phrases[b], ids);
    if (bar != nullptr) {
      bar->increment();
    }
  }
}

// Learning rate, epochs, metrics, validation data, callbacks and the communicator are all ignored,
// because indexing is a single pass.
BackendOutput AXMQueryReformulation::train(const dataset::DataSourcePtr& data,
                                           float /* learning_rate */, uint32_t /* epochs */,
                                           const MetricNames& /* train_metrics */,
                                           const dataset::DataSourcePtr& /* val_data */,
                                           const MetricNames& /* val_metrics */,
                                           const Callbacks& /* callbacks */, TrainOptions options,
                                           const tarn::train::DistributedCommPtr& /* comm */,
                                           const InterruptCheck& /* interrupt_check */) {
  const auto start = std::chrono::steady_clock::now();
  const uint32_t batch_size = options.batchSizeOr(kDefaultBatchSize);
  const bool verbose = options.verbose;
  // The source column is indexed only if it is configured and the header of this data holds it;
  // containsColumn leaves the data rewound.
  const bool with_source = source_column_ && containsColumn(data, *source_column_);

  auto [targets, target_ids] = loadColumn(data, target_column_, batch_size, verbose);
  // The bar counts one step per target batch and, when there is a source column, as many again;
  // for example, 5 batches give 10 steps.
  const uint64_t steps = targets->numBatches() * (with_source ? 2 : 1);
  std::optional<ProgressBar> bar =
      ProgressBar::makeOptional(verbose, "train", static_cast<uint32_t>(steps));
  ProgressBar* bar_pointer = bar ? &*bar : nullptr;
  indexDatasets(*targets, *target_ids, bar_pointer);

  if (with_source) {
    // The target load consumed the source, so it must be rewound before the same rows are read
    // again for the source column.
    data->restart();
    // The source rows get the ids of their own target texts, so they index under them.
    auto [sources, source_ids] = loadColumn(data, *source_column_, batch_size, false);
    indexDatasets(*sources, *source_ids, bar_pointer);
  }
  if (bar) {
    bar->close(fmt::format("train | time {}s | complete", elapsedSeconds(start)));
  }
  // No metrics are produced, so an empty result is returned.
  return std::monostate{};
}

BackendOutput AXMQueryReformulation::evaluate(const dataset::DataSourcePtr& data,
                                              const MetricNames& /* metrics */,
                                              bool /* sparse_inference */, bool verbose,
                                              std::optional<uint32_t> top_k,
                                              const InterruptCheck& /* interrupt_check */) {
  requireTopK(top_k);
  // Both columns must be present, because the label of each source row is the id of its own target
  // text.
  if (!source_column_ || !containsColumn(data, *source_column_) ||
      !containsColumn(data, target_column_)) {
    throw std::invalid_argument(
        "Cannot evalate query reformulation without both source and target columns.");
  }
  const auto start = std::chrono::steady_clock::now();
  // Any target not seen during training gets a new id here; an id never indexed cannot be returned
  // by a query, so that row counts as a miss.
  auto [sources, target_ids] = loadColumn(data, *source_column_, kDefaultBatchSize, verbose);
  std::optional<ProgressBar> bar =
      ProgressBar::makeOptional(verbose, "evaluate", static_cast<uint32_t>(sources->numBatches()));

  uint64_t hits = 0;
  uint64_t total = 0;
  std::vector<uint8_t> is_hit;
  for (uint64_t b = 0; b < sources->numBatches(); b++) {
    const TarnBatch& label_batch = (*target_ids)[b];
    // With pad_zeros false, a row can hold fewer than top_k ids when few entries collide with it.
    const auto results = index_->queryBatch((*sources)[b], *top_k, /* pad_zeros= */ false).first;
    // Uses uint8_t rather than a vector of bool, whose packed bits would make parallel writes to
    // neighbouring rows race.
    is_hit.assign(label_batch.getBatchSize(), 0);
    parallelFor(0, label_batch.getBatchSize(), [&](int64_t row) {
      const uint32_t target = labelOf(label_batch[row]);
      is_hit[row] =
          std::find(results[row].begin(), results[row].end(), target) != results[row].end();
    });
    hits += std::count(is_hit.begin(), is_hit.end(), 1);
    total += label_batch.getBatchSize();
    if (bar) {
      bar->increment();
    }
  }
  // For example, 3 hits among 4 rows give 0.75; with no rows at all, recall is 0 instead of a
  // division by zero.
  const float recall = total == 0 ? 0.0F : static_cast<float>(hits) / static_cast<float>(total);
  if (bar) {
    bar->close(
        fmt::format("evaluate | recall={} | time {}s | complete", recall, elapsedSeconds(start)));
  }
  return tarn::train::History{{"val_recall", {recall}}};
}

// The sample is wrapped in a one-element batch, so the result holds one list of phrases and one
// list of scores.
BackendOutput AXMQueryReformulation::predict(const dataset::MapInput& sample, bool sparse_inference,
                                             bool return_predicted_class,
                                             std::optional<uint32_t> top_k) {
  return predictBatch({sample}, sparse_inference, return_predicted_class, top_k);
}

BackendOutput AXMQueryReformulation::predictBatch(const dataset::MapInputBatch& samples,
                                                  bool /* sparse_inference */,
                                                  bool /* return_predicted_class */,
                                                  std::optional<uint32_t> top_k) {
  requireTopK(top_k);
  RankedPhrases result;
  // An empty input returns empty lists without calling the featurizer or the index.
  if (samples.empty()) {
    return result;
  }
  dataset::MapBatchRef batch_ref(samples);
  // The inference featurizer has one block group, so element 0 is the only query batch.
  const std::vector<TarnBatch> queries = inference_featurizer_->featurizeBatch(batch_ref);
  // Not a structured binding: OpenMP regions cannot capture one under every compiler.
  auto found = index_->queryBatch(queries.at(0), *top_k, /* pad_zeros= */ false);
  const std::vector<std::vector<uint32_t>>& ids = found.first;
  result.phrases.resize(ids.size());
  parallelFor(0, static_cast<int64_t>(ids.size()), [&](int64_t row) {
    std::vector<std::string>& phrases = result.phrases[row];
    phrases.reserve(ids[row].size());
    for (uint32_t id : ids[row]) {
      // Ids missing from the vocabulary appear as the placeholder phrase rather than throwing.
      phrases.push_back(vocabulary_->getString(id, kUnseenPhrase));
    }
  });
  // Scores stay aligned with phrases row by row and position by position, since both come from the
  // same query result.
  result.scores = std::move(found.second);
  return result;
}

void AXMQueryReformulation::save(cereal::BinaryOutputArchive& archive) const {
  // This flag is what load checks first as "index present"; the write order here must match the
  // read order in load.
  archive(true);
  index_->save(archive);
  archive(inference_featurizer_, vocabulary_, source_column_, target_column_, delimiter_, n_grams_);
}

void AXMQueryReformulation::load(cereal::BinaryInputArchive& archive) {
  // Every part is read into locals and the members are replaced only after all checks pass, so a
  // failed load leaves the object unchanged.
  if (!archive::loadBool(archive, kClassName, "index")) {
    corruptBackend(kClassName, "the index is missing.");
  }
  std::unique_ptr<search::LshSearchIndex> index = search::LshSearchIndex::load(archive);
  auto featurizer = archive::loadSameTypePointerOrNull<dataset::TabularFeaturizer>(
      archive, kClassName, "inference featurizer", [](const void* /* object */) { return false; });
  if (featurizer == nullptr) {
    archive::throwNullPointer(kClassName, "inference featurizer");
  }
  auto vocabulary =
      loadOwnedObject<dataset::ThreadSafeVocabulary>(archive, kClassName, "vocabulary");

  std::optional<std::string> source_column;
  // The optional's flag means "absent": false is followed by the column text, while true means no
  // source column.
  if (!archive::loadBool(archive, kClassName, "source column")) {
    std::string column;
    archive::loadString(archive, column, kClassName, "source column");
    source_column = std::move(column);
  }
  std::string target_column;
  archive::loadString(archive, target_column, kClassName, "target column");
  char delimiter = 0;
  archive(delimiter);
  std::vector<uint32_t> n_grams;
  archive::loadVector(archive, n_grams, kClassName, "n_grams");

  // Queries are featurized by one group of one block per n-gram size.
  if (featurizer->getNumDatasets() != 1 ||
      featurizer->blockGroups().front().blocks().size() != n_grams.size() ||
      std::count(n_grams.begin(), n_grams.end(), 0U) != 0) {
    // For example, sizes {3, 4} against a group of three blocks, a featurizer with two datasets,
    // or any zero size all reject the body.
    corruptBackend(kClassName, "the inference featurizer and the n-gram sizes do not match.");
  }
  index_ = std::move(index);
  inference_featurizer_ = std::move(featurizer);
  vocabulary_ = std::move(vocabulary);
  source_column_ = std::move(source_column);
  target_column_ = std::move(target_column);
  delimiter_ = delimiter;
  n_grams_ = std::move(n_grams);
}

}  // namespace lumora::automl::axm

LUMORA_REGISTER_AXM_BACKEND(AXMQueryReformulation)
