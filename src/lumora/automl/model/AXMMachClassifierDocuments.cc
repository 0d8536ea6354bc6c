// The operations of the extreme classifier that change its set of entities (introduce, forget,
// clear) and that learn from feedback (associate, upvote) with the balancing store.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <limits>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "lumora/automl/data/ColdStartDataSource.h"
#include "lumora/automl/data/DataType.h"
#include "lumora/automl/data/cold_start_preprocessing.h"
#include "lumora/automl/model/AXMMachClassifier.h"
#include "lumora/automl/model/classifier_utils.h"
#include "lumora/automl/model/default_model.h"
#include "lumora/data/ColdStartTextAugmentation.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/tensor_conversion.h"
#include "lumora/module/Check.h"
#include "lumora/module/Random.h"
#include "lumora/module/argument_checks.h"
#include "lumora/module/memory_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::automl::axm {

namespace {

using dataset::mach::MachIndex;

// Entities of the index are keyed by integer ids, so a label holding any other alternative of the
// variant is refused with "Must use integer label." instead of being converted.
uint32_t integerLabel(const Label& label) {
  const uint32_t* id = std::get_if<uint32_t>(&label);
  LUMORA_CHECK_ARG(id != nullptr, "Must use integer label.");
  return *id;
}

/// A document id as unsigned 32-bit decimal text; a sign, another character or overflow fails.
uint32_t parseDocumentId(const std::string& text) {
  uint32_t id = 0;
  const char* end = text.data() + text.size();
  auto [last, error] = std::from_chars(text.data(), end, id);
  // All three conditions are needed. For example, "12a" parses 12 but `last` stops at 'a'.
  // "4294967296" gives result_out_of_range. "-1" and "+1" fail because from_chars on an unsigned
  // type accepts no sign.
  if (text.empty() || error != std::errc() || last != end) {
    throw std::invalid_argument(fmt::format(
        "Invalid document id '{}': expected an integer between 0 and 4294967295.", text));
  }
  return id;
}

/// `n` (at most all) of `buckets` chosen by selection sampling, in order, each of activation 1.
TarnVector sampleLabelVector(const std::vector<uint32_t>& buckets, uint32_t n, std::mt19937& rng) {
  // `n` is clamped to the number of buckets, so asking for more returns every bucket. An empty
  // list or n = 0 never reaches the distribution, because the loop ends at once.
  const uint64_t wanted = std::min<uint64_t>(n, buckets.size());
  std::vector<uint32_t> chosen;
  chosen.reserve(wanted);
  uint64_t unseen = buckets.size();
  for (uint32_t bucket : buckets) {
    if (chosen.size() == wanted) {
      break;
    }
    // Each bucket is kept with probability (still wanted) / (still unseen). Example: 3 buckets and
    // n = 2. The first is kept with chance 2/3; if it was kept, the second gets 1/2, otherwise
    // 2/2. Every 2-subset comes out equally likely, in input order.
    if (std::uniform_int_distribution<uint64_t>(0, unseen - 1)(rng) < wanted - chosen.size()) {
      chosen.push_back(bucket);
    }
    unseen--;
  }
  return TarnVector::makeSparseVector(chosen, std::vector<float>(chosen.size(), 1.0F));
}

/// The first input vector of one sample, as an owning copy.
TarnVector firstInputVector(data::TabularDatasetFactory& factory, const dataset::MapInput& sample) {
  // The tensor list is local, so row 0 of the first input must be copied before it is destroyed on
  // return.
  tarn::nn::TensorList inputs = utils::featurizeInputSample(factory, sample);
  return inputs.front()->getVector(0).copy();
}

// Builds the second label tensor that `teach` passes to trainOnBatch. Each row has one nonzero:
// entity 0 with activation 1. The dimension is the uint32 maximum, so any entity id would fit.
tarn::nn::TensorPtr placeholderEntityLabels(uint32_t batch_size) {
  auto labels =
      tarn::nn::Tensor::sparse(batch_size, std::numeric_limits<uint32_t>::max(), /* nonzeros= */ 1);
  for (uint32_t row = 0; row < batch_size; row++) {
    TarnVector& vector = labels->getVector(row);
    vector.active_neurons[0] = 0;
    vector.activations[0] = 1.0F;
  }
  return labels;
}

/**
 * Refuses, before anything is built, `copies` training rows for each of `num_samples` samples
 * when they could never fit in memory. Each row holds at least an input and a label vector of
 * `label_len` buckets; the input's own entries are left out, so the estimate never refuses a
 * call that would fit.
 */
void checkTeachingMemory(uint64_t num_samples, uint32_t copies, uint64_t label_len,
                         std::string_view argument) {
  // Each copy costs at least a sample plus 8 bytes per label entry. Example: 1000 samples, 10
  // copies and label_len 8 give 10000 × (sizeof(Sample) + 64) bytes. The saturating products stop
  // huge counts from wrapping into a small, accepted size.
  const uint64_t bytes_per_row =
      sizeof(RlhfSampler::Sample) + label_len * (sizeof(uint32_t) + sizeof(float));
  checkAllocatable(saturatingMultiply(saturatingMultiply(num_samples, copies), bytes_per_row),
                   fmt::format("{} = {} over {} samples", argument, copies, num_samples));
}

}  // namespace

namespace {

// Votes hold one entry per distinct bucket, found by a linear search. Example: bucket 7 voted with
// 0.9 and then 0.6 becomes {7, 2, 1.5}.
void addVote(float activation, uint32_t bucket, DocumentVotes& votes) {
  auto vote = std::find_if(votes.begin(), votes.end(),
                           [bucket](const BucketVote& v) { return v.bucket == bucket; });
  if (vote == votes.end()) {
    votes.push_back({bucket, 1, activation});
  } else {
    vote->count++;
    vote->score += activation;
  }
}

}  // namespace

// Pairs are (activation, bucket). The order the queue yields them only affects where new entries
// land, since `topHashesForDoc` sorts the votes.
void addRowVotes(const TarnVector& row, uint32_t k, DocumentVotes& votes) {
  TopKActivationsQueue top = row.topKNeurons(k);
  while (!top.empty()) {
    addVote(top.top().first, top.top().second, votes);
    top.pop();
  }
}

// Example with 7 hashes and 50000 buckets: k must lie in 7..50000 and num_random_hashes in 0..7.
// Callers run this before any forward pass, so bad arguments fail before work is done.
void checkBucketSampling(const MachIndex& index, uint32_t k, uint32_t num_random_hashes) {
  LUMORA_CHECK_ARG(
      k >= index.numHashes(),
      "Sampling from fewer buckets than num_hashes is not supported. If you'd like to "
      "introduce using fewer hashes, please reset the number of hashes for the index.");
  LUMORA_CHECK_ARG(k <= index.outputRange(),
                   "Cannot sample more buckets than there are in the index.");
  LUMORA_CHECK_ARG(num_random_hashes <= index.numHashes(),
                   "num_random_hashes cannot be greater than num hashes.");
}

// Votes are taken by value because they are sorted in place and then dropped.
std::vector<uint32_t> topHashesForDoc(const MachIndex& index, DocumentVotes votes, uint32_t k,
                                      uint32_t num_random_hashes) {
  const uint32_t num_hashes = index.numHashes();
  checkBucketSampling(index, k, num_random_hashes);

  auto by_votes = [](const BucketVote& a, const BucketVote& b) {
    return a.count != b.count ? a.count > b.count : a.score > b.score;
  };
  std::sort(votes.begin(), votes.end(), by_votes);
  // Example with h = 2 and k = 4. Sorted votes are A(3), B(2, 0.9), C(2, 0.5), D(1). Loads A 5, B
  // 0, C 2, D 0 reorder them to B, D, C, A, with the load tie broken by votes. Then B and D are
  // chosen.
  if (k > num_hashes) {
    const auto first_k = votes.begin() + std::min<size_t>(k, votes.size());
    std::sort(votes.begin(), first_k, [&](const BucketVote& a, const BucketVote& b) {
      const size_t load_a = index.getHashToEntities(a.bucket).size();
      const size_t load_b = index.getHashToEntities(b.bucket).size();
      return load_a != load_b ? load_a < load_b : by_votes(a, b);
    });
  }

  std::vector<uint32_t> buckets;
  buckets.reserve(num_hashes);
  // The subtraction cannot wrap because num_random_hashes ≤ h was checked. If fewer distinct
  // buckets were voted than wanted, the result is shorter than h.
  const size_t num_chosen = std::min<size_t>(num_hashes - num_random_hashes, votes.size());
  for (size_t i = 0; i < num_chosen; i++) {
    buckets.push_back(votes[i].bucket);
  }
  std::mt19937 rng(nextRandomSeed());
  // Random buckets come from the whole range 0..outputRange−1, independent of the votes, from a
  // generator seeded anew on each call.
  std::uniform_int_distribution<uint32_t> any_bucket(0, index.outputRange() - 1);
  for (uint32_t i = 0; i < num_random_hashes; i++) {
    buckets.push_back(any_bucket(rng));
  }
  return buckets;
}

std::string AXMMachClassifier::textColumnForDocumentIntroduction() const {
  data::ColumnDataTypes input_types = factory_->inputDataTypes();
  // The only accepted configuration is exactly one input column, and that column must be of text
  // type. Its name is where augmented phrases are written.
  if (input_types.size() != 1 || data::asText(input_types.begin()->second) == nullptr) {
    throw std::invalid_argument(fmt::format(
        "Introducing documents can only be used when AXM is configured with a single text input "
        "column and target column. The current model is configured with {} input columns.",
        input_types.size()));
  }
  return input_types.begin()->first;
}

void AXMMachClassifier::introduceLabel(const dataset::MapInputBatch& input_batch,
                                       const Label& label,
                                       std::optional<uint32_t> num_buckets_to_sample,
                                       uint32_t num_random_hashes) {
  tarn::nn::TensorList inputs = factory_->featurizeInputBatch(input_batch);
  // The forward pass runs without sparsity, so every bucket has an activation and the top-k are
  // taken over all buckets, not just the sampled ones.
  tarn::nn::TensorPtr output =
      classifier_->model()->forward(inputs, /* use_sparsity= */ false).front();
  const uint32_t k = num_buckets_to_sample.value_or(index()->numHashes());
  // Checked before the votes are gathered, so an invalid k throws before any top-k work and before
  // the index changes.
  checkBucketSampling(*index(), k, num_random_hashes);
  DocumentVotes votes;
  for (uint32_t row = 0; row < output->batchSize(); row++) {
    addRowVotes(output->getVector(row), k, votes);
  }
  std::vector<uint32_t> buckets = topHashesForDoc(*index(), std::move(votes), k, num_random_hashes);
  // Insert first, then update the sampling strategy, so the output layer also samples the new
  // entity's buckets.
  index()->insert(integerLabel(label), buckets);
  updateSamplingStrategy();
}

void AXMMachClassifier::introduceDocument(const dataset::MapInput& document,
                                          const std::vector<std::string>& strong_column_names,
                                          const std::vector<std::string>& weak_column_names,
                                          const Label& label,
                                          std::optional<uint32_t> num_buckets_to_sample,
                                          uint32_t num_random_hashes) {
  const std::string text_column = textColumnForDocumentIntroduction();
  // These cold-start settings are fixed for single-document introduction. `introduceDocuments`
  // instead uses the preprocessing helpers with the factory's metadata.
  lumora::data::ColdStartConfig config;
  config.strong_sample_num_words = 3;
  config.weak_min_len = 10;
  config.weak_max_len = 50;
  config.weak_chunk_len = 25;
  config.weak_sample_reps = 1;
  lumora::data::ColdStartTextAugmentation augmentation(strong_column_names, weak_column_names,
                                                       mach_label_block_->column().columnName(),
                                                       text_column, config, nextRandomSeed());
  dataset::MapInputBatch samples;
  // Each augmented phrase becomes one sample holding only the text column. Every phrase's row then
  // votes for the same label. A fresh seed per call gives different phrases each time.
  for (std::string& phrase : augmentation.augmentDocument(document)) {
    samples.push_back({{text_column, std::move(phrase)}});
  }
  introduceLabel(samples, label, num_buckets_to_sample, num_random_hashes);
}

void AXMMachClassifier::introduceDocuments(const dataset::DataSourcePtr& data_source,
                                           const std::vector<std::string>& strong_column_names,
                                           const std::vector<std::string>& weak_column_names,
                                           std::optional<uint32_t> num_buckets_to_sample,
                                           uint32_t num_random_hashes, bool fast_approximation,
                                           bool verbose, const InterruptCheck& interrupt_check) {
  // Called only for its exception, so an unsuitable model fails before any data is read.
  textColumnForDocumentIntroduction();
  const uint32_t k = num_buckets_to_sample.value_or(index()->numHashes());
  checkBucketSampling(*index(), k, num_random_hashes);

  auto metadata = getColdStartMetaData();
  // fast_approximation chooses a source that concatenates the strong and weak columns instead of
  // the full cold-start preprocessing.
  auto source = fast_approximation
                    ? cold_start::concatColumnsDataSource(data_source, strong_column_names,
                                                          weak_column_names, factory_, metadata)
                    : cold_start::preprocessColdStartTrainSource(
                          data_source, strong_column_names, weak_column_names, factory_, metadata);
  // Labels are read by a running row number across every batch and load. This relies on the loader
  // keeping the source's row order.
  const auto& doc_labels = *source->labelColumn();

  // Each row is folded into its document's votes as it streams past: neither the featurized
  // rows nor their top-k lists are kept.
  std::vector<uint32_t> doc_ids;
  std::vector<DocumentVotes> doc_votes;
  // Maps a document id to its slot in doc_ids and doc_votes. Repeated ids merge their votes, and
  // documents keep first-seen order.
  std::unordered_map<uint32_t, uint32_t> doc_slots;
  {
    std::unique_ptr<dataset::DatasetLoader> loader = factory_->getUnlabeledDatasetLoader(source);
    const ModelPtr& model = classifier_->model();
    const std::vector<uint32_t> input_dims = model->inputDims();
    uint64_t row_number = 0;
    std::vector<std::pair<float, uint32_t>> top_buckets;
    // A few batches per load keep the progress lines few and the memory bounded.
    while (auto loaded = loader->loadSome(kDocumentBatchSize, 8, verbose)) {
      // Each loaded dataset corresponds to one model input. Batch b of each is moved out, and the
      // batches together form one input list.
      const uint64_t num_batches = loaded->front()->numBatches();
      for (uint64_t b = 0; b < num_batches; b++) {
        std::vector<TarnBatch> batches;
        for (const auto& dataset : *loaded) {
          batches.push_back(std::move((*dataset)[b]));
        }
        tarn::nn::TensorList inputs = tarn::nn::convertBatch(std::move(batches), input_dims);
        tarn::nn::TensorPtr output = model->forward(inputs, /* use_sparsity= */ false).front();
        // The rows' top-k lists are found in parallel into one reused buffer, then folded in
        // row order.
        const uint32_t batch_size = output->batchSize();
        // Example: 2048 rows with k = 7 need 14336 pairs. Each parallel task writes only its own
        // slice, row·k to row·k + k − 1, so no locking is needed.
        top_buckets.resize(static_cast<size_t>(batch_size) * k);
        parallelFor(0, batch_size, [&](int64_t row) {
          TopKActivationsQueue top = output->getVector(row).topKNeurons(k);
          auto* slot = top_buckets.data() + row * k;
          // Popping k times is safe because k ≤ outputRange was checked and the dense forward pass
          // gives every row that many activations.
          for (uint32_t i = 0; i < k; i++, top.pop()) {
            slot[i] = top.top();
          }
        });
        for (uint32_t row = 0; row < batch_size; row++, row_number++) {
          // A bad id throws here, before the index has been touched.
          const uint32_t doc = parseDocumentId(doc_labels.value(row_number));
          auto [slot, inserted] = doc_slots.try_emplace(doc, doc_ids.size());
          if (inserted) {
            doc_ids.push_back(doc);
            doc_votes.emplace_back().reserve(k);
          }
          DocumentVotes& votes = doc_votes[slot->second];
          for (uint32_t i = 0; i < k; i++) {
            const auto& [activation, bucket] = top_buckets[static_cast<size_t>(row) * k + i];
            addVote(activation, bucket, votes);
          }
        }
        // An interrupt while streaming leaves the index unchanged, because insertion only starts
        // after every row has been voted.
        if (interrupt_check) {
          interrupt_check();
        }
      }
    }
  }

  try {
    for (size_t i = 0; i < doc_ids.size(); i++) {
      index()->insert(doc_ids[i],
                      topHashesForDoc(*index(), std::move(doc_votes[i]), k, num_random_hashes));
      // Frees each document's votes once inserted, so peak memory shrinks during the loop.
      doc_votes[i] = DocumentVotes();
      if (interrupt_check) {
        interrupt_check();
      }
    }
  } catch (...) {
    // Documents inserted before the failure stay: the output layer must see them.
    updateSamplingStrategy();
    throw;
  }
  // Balancing samples are taken only after every insertion. `addBalancingSamples` restarts the
  // source itself.
  addBalancingSamples(source);
  updateSamplingStrategy();
}

void AXMMachClassifier::forget(const Label& label) {
  // The warning below fires only once the last entity is gone. The sampling update still runs in
  // every case.
  index()->erase(integerLabel(label));
  if (index()->numEntities() == 0) {
    std::cout << "Warning. Every learned class has been forgotten. The model will currently "
                 "return nothing on calls to evaluate, predict, or predictBatch."
              << std::endl;
  }
  updateSamplingStrategy();
}

void AXMMachClassifier::clearIndex() {
  // Clearing the index also empties the stored balancing samples. The sampler itself stays
  // enabled, so feedback still works once entities are added again.
  index()->clear();
  updateSamplingStrategy();
  if (rlhf_sampler_) {
    rlhf_sampler_->clear();
  }
}

void AXMMachClassifier::enableRlhf(uint32_t num_balancing_docs,
                                   uint32_t num_balancing_samples_per_doc) {
  // A second call keeps the existing sampler and ignores the new sizes. The positivity check
  // applies only when a sampler is created, and 0 documents is accepted.
  if (rlhf_sampler_) {
    std::cout << "rlhf already enabled." << std::endl;
    return;
  }
  LUMORA_CHECK_ARG(num_balancing_samples_per_doc > 0,
                   "num_balancing_samples_per_doc must be greater than 0.");
  rlhf_sampler_.emplace(num_balancing_docs, num_balancing_samples_per_doc);
}

void AXMMachClassifier::addBalancingSamples(const dataset::DataSourcePtr& source) {
  if (!rlhf_sampler_) {
    return;
  }
  // The restart ensures reading begins at the first row even if the source was consumed earlier.
  // The restart at the end leaves it ready for the caller.
  source->restart();
  std::unique_ptr<dataset::DatasetLoader> loader =
      factory_->getDatasetLoader(source, /* training= */ true);
  // One batch of up to 10000 rows is loaded, so at(0) below holds every row read.
  auto loaded = loader->loadSome(kBalancingRows, 1, /* verbose= */ false);
  LUMORA_CHECK_STATE(loaded.has_value(), "Unable to load data from data source.");
  // The loaded datasets: the inputs, the bucket labels and the entity labels.
  const TarnBatch& inputs = loaded->front()->at(0);
  const TarnBatch& buckets = loaded->at(loaded->size() - 2)->at(0);
  const TarnBatch& entities = loaded->back()->at(0);
  for (uint32_t row = 0; row < inputs.getBatchSize(); row++) {
    const TarnVector& entity = entities[row];
    // Rows without an entity label are skipped. A dense entity vector is filed under document 0.
    if (entity.len > 0) {
      const uint32_t doc = entity.isDense() ? 0 : entity.active_neurons[0];
      rlhf_sampler_->addSample(doc, inputs[row], buckets[row]);
    }
  }
  source->restart();
}

AXMMachClassifier::Associations AXMMachClassifier::associationSamplesToHashes(
    const SampleAssociations& source_target_samples) {
  Associations result;
  // Returning early avoids featurizing and predicting an empty batch.
  if (source_target_samples.empty()) {
    return result;
  }
  dataset::MapInputBatch targets;
  targets.reserve(source_target_samples.size());
  for (const auto& pair : source_target_samples) {
    targets.push_back(pair.second);
  }
  // The target text's predicted non-empty buckets, numHashes of them, become the labels that the
  // source sample is trained toward.
  std::vector<std::vector<uint32_t>> buckets =
      predictBuckets(factory_->featurizeInputBatch(targets), /* sparse_inference= */ false,
                     /* force_non_empty= */ true, index()->numHashes());
  result.reserve(source_target_samples.size());
  for (size_t i = 0; i < source_target_samples.size(); i++) {
    result.emplace_back(source_target_samples[i].first, std::move(buckets[i]));
  }
  return result;
}

void AXMMachClassifier::teach(const Associations& samples, uint32_t n_buckets, uint32_t n_samples,
                              uint32_t n_balancing_samples, float learning_rate, uint32_t epochs) {
  LUMORA_CHECK_STATE(rlhf_sampler_.has_value(),
                     "This model was not configured to support rlhf. Please pass {'rlhf': True} "
                     "in the model options or call enable_rlhf().");
  // Balancing samples number n_balancing_samples per association, with the product taken in 64
  // bits. Example: 10 × 3 associations = 30 stored samples.
  std::vector<RlhfSampler::Sample> training =
      rlhf_sampler_->balancingSamples(static_cast<uint64_t>(n_balancing_samples) * samples.size());

  std::mt19937 rng(nextRandomSeed());
  for (const auto& [sample, buckets] : samples) {
    TarnVector input = firstInputVector(*factory_, sample);
    for (uint32_t i = 0; i < n_samples; i++) {
      training.emplace_back(input, sampleLabelVector(buckets, n_buckets, rng));
    }
  }
  // Fisher–Yates shuffle, so balancing and synthetic rows are interleaved before they are cut into
  // batches.
  for (size_t i = 1; i < training.size(); i++) {
    std::swap(training[i], training[std::uniform_int_distribution<size_t>(0, i)(rng)]);
  }

  const ModelPtr& model = classifier_->model();
  const uint32_t input_dim = model->inputDims().front();
  const uint32_t label_dim = model->labelDims().front();
  std::vector<std::pair<tarn::nn::TensorList, tarn::nn::TensorList>> batches;
  // Example: 450 rows make batches of 200, 200 and 50. Rows are moved out of `training`, which is
  // not used afterwards.
  for (size_t start = 0; start < training.size(); start += kTeachBatchSize) {
    const size_t end = std::min<size_t>(start + kTeachBatchSize, training.size());
    std::vector<TarnVector> inputs;
    std::vector<TarnVector> labels;
    for (size_t i = start; i < end; i++) {
      inputs.push_back(std::move(training[i].first));
      labels.push_back(std::move(training[i].second));
    }
    const auto batch_size = static_cast<uint32_t>(end - start);
    batches.emplace_back(
        tarn::nn::TensorList{tarn::nn::Tensor::convert(TarnBatch(std::move(inputs)), input_dim)},
        tarn::nn::TensorList{tarn::nn::Tensor::convert(TarnBatch(std::move(labels)), label_dim),
                             placeholderEntityLabels(batch_size)});
  }
  // Batches are built once and replayed in the same order every epoch. Parameters are updated
  // after each batch. epochs = 0 trains nothing.
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    for (const auto& [inputs, labels] : batches) {
      model->trainOnBatch(inputs, labels);
      model->updateParameters(learning_rate);
    }
  }
}

void AXMMachClassifier::associate(const SampleAssociations& source_target_samples,
                                  uint32_t n_buckets, uint32_t n_association_samples,
                                  uint32_t n_balancing_samples, float learning_rate,
                                  uint32_t epochs) {
  checkLearningRate(learning_rate);
  // A label never holds more than the predicted numHashes buckets, so the estimate uses the
  // smaller of the two.
  const uint64_t label_len = std::min(n_buckets, index()->numHashes());
  checkTeachingMemory(source_target_samples.size(), n_association_samples, label_len,
                      "n_association_samples");
  // Balancing labels are not known yet, so only the fixed part of each row is counted. The
  // estimate stays a lower bound.
  checkTeachingMemory(source_target_samples.size(), n_balancing_samples, 0,
                      "n_balancing_samples");
  // Checked before `associationSamplesToHashes`, so a model without a sampler fails before any
  // prediction.
  LUMORA_CHECK_STATE(rlhf_sampler_.has_value(),
                     "This model was not configured to support rlhf. Please pass {'rlhf': True} "
                     "in the model options or call enable_rlhf().");
  teach(associationSamplesToHashes(source_target_samples), n_buckets, n_association_samples,
        n_balancing_samples, learning_rate, epochs);
}

void AXMMachClassifier::upvote(const SampleUpvotes& source_target_samples,
                               uint32_t n_upvote_samples, uint32_t n_balancing_samples,
                               float learning_rate, uint32_t epochs) {
  checkLearningRate(learning_rate);
  checkTeachingMemory(source_target_samples.size(), n_upvote_samples, index()->numHashes(),
                      "n_upvote_samples");
  checkTeachingMemory(source_target_samples.size(), n_balancing_samples, 0,
                      "n_balancing_samples");
  Associations samples;
  samples.reserve(source_target_samples.size());
  // Upvotes use the entity's stored buckets directly. The entity's own text is never predicted.
  for (const auto& [sample, entity] : source_target_samples) {
    samples.emplace_back(sample, index()->getEntityHashes(entity));
  }
  // With n_buckets equal to numHashes, selection sampling keeps each bucket with probability 1, so
  // every row carries all of the entity's buckets. The rlhf check happens inside `teach`.
  teach(samples, index()->numHashes(), n_upvote_samples, n_balancing_samples, learning_rate,
        epochs);
}

BackendOutput AXMMachClassifier::associateTrainDataSource(
    const dataset::DataSourcePtr& balancing_data, const SampleAssociations& source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples, float learning_rate, uint32_t epochs,
    const MetricNames& metrics, TrainOptions options, const InterruptCheck& interrupt_check) {
  checkLearningRate(learning_rate);
  checkTeachingMemory(source_target_samples.size(), n_association_samples,
                      std::min(n_buckets, index()->numHashes()), "n_association_samples");
  // Matches names that begin with "hash_" or "loss". Example: "hash_recall@5" and "loss" pass
  // silently, while "precision@1" prints one warning per such name.
  static const std::regex kUnskewed("((hash_)|(loss)).*");
  for (const std::string& metric : metrics) {
    if (!std::regex_match(metric, kUnskewed)) {
      std::cerr << "Warning: using precision/recall with associate_train can cause skewed "
                   "results since the association samples may not have a true label."
                << std::endl;
    }
  }
  std::unique_ptr<dataset::DatasetLoader> loader =
      factory_->getDatasetLoader(balancing_data, /* training= */ true);

  Associations samples = associationSamplesToHashes(source_target_samples);
  std::mt19937 rng(nextRandomSeed());
  // Unlike `teach`, this needs no sampler. Association rows are added to the loader's buffer and
  // trained on together with the balancing data.
  for (const auto& [sample, buckets] : samples) {
    TarnVector input = firstInputVector(*factory_, sample);
    for (uint32_t i = 0; i < n_association_samples; i++) {
      std::vector<TarnVector> row;
      // The three vectors follow the loaded datasets' order: input, bucket labels, entity labels.
      // Entity 0 is written for every association row.
      row.push_back(input);
      row.push_back(sampleLabelVector(buckets, n_buckets, rng));
      row.push_back(TarnVector::singleElementSparseVector(0, 1.0F));
      loader->insertIntoBuffer(std::move(row));
    }
  }
  tarn::train::metrics::MetricMap train_metrics = getMetrics(metrics, "train_");
  return classifier_->train(*loader, learning_rate, epochs, train_metrics, nullptr, {}, {}, options,
                            nullptr, interrupt_check);
}

BackendOutput AXMMachClassifier::associateColdStartDataSource(
    const dataset::DataSourcePtr& balancing_data,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const SampleAssociations& source_target_samples, uint32_t n_buckets,
    uint32_t n_association_samples, float learning_rate, uint32_t epochs,
    const MetricNames& metrics, TrainOptions options, const InterruptCheck& interrupt_check) {
  checkLearningRate(learning_rate);
  // Repeated in the delegate, but running it here makes an oversized request fail before the
  // cold-start preprocessing runs.
  checkTeachingMemory(source_target_samples.size(), n_association_samples,
                      std::min(n_buckets, index()->numHashes()), "n_association_samples");
  dataset::DataSourcePtr source = cold_start::preprocessColdStartTrainSource(
      balancing_data, strong_column_names, weak_column_names, factory_, getColdStartMetaData());
  return associateTrainDataSource(source, source_target_samples, n_buckets, n_association_samples,
                                  learning_rate, epochs, metrics, std::move(options),
                                  interrupt_check);
}

}  // namespace lumora::automl::axm
