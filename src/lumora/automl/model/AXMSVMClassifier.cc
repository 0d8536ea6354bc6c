/*
 * Classifies samples given as sparse feature id to value maps. Training and evaluation data are
 * read by a DatasetLoader with an SvmFeaturizer, while prediction turns each sample's key/value
 * map into a sparse vector of ids and floats. The model and its hash-table freezing flag live in a
 * utils::Classifier that this backend builds, saves and loads, and featurization uses that model's
 * input dimensions. Parsing is strict: keys must be unsigned 32-bit integers and values finite
 * floats, with only blanks around them.
 */
#include "lumora/automl/model/AXMSVMClassifier.h"

#include <fmt/format.h>

#include <cctype>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "lumora/automl/data/ErrorMessages.h"
#include "lumora/automl/model/backend_registration.h"
#include "lumora/automl/model/default_model.h"
#include "lumora/dataset/featurizers/SvmFeaturizer.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/dataset/sources/number_text.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/tensor_conversion.h"
#include "lumora/module/Check.h"
#include "lumora/module/Random.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/VersionStamp.h"

namespace lumora::automl::axm {

namespace {

// Passed to every DatasetLoader this backend creates.
constexpr uint64_t kLinesPerRead = 2048;
// Buffer size of the shuffle config handed to non-training loaders.
constexpr uint64_t kEvaluationBufferRows = 64000;

// True when only blanks, as dataset::isBlank defines them, remain; an empty range counts.
bool onlyBlanksFrom(const char* pos, const char* end) {
  while (pos < end && dataset::isBlank(*pos)) {
    pos++;
  }
  return pos == end;
}

// Leading blanks are skipped; e.g. " 42 " gives 42, while "-1", "4x" and "4294967296" throw.
uint32_t parseFeatureId(const std::string& key) {
  const char* pos = key.data();
  const char* const end = pos + key.size();
  while (pos < end && dataset::isBlank(*pos)) {
    pos++;
  }
  // A signed key would wrap to a huge id, and text after the digits would be dropped: both are
  // refused like any other non-number.
  if (pos == end || !std::isdigit(static_cast<unsigned char>(*pos))) {
    throw std::invalid_argument("invalid stoul argument");
  }
  uint64_t id = 0;
  // Parsed as 64-bit so ids above the uint32 maximum are caught by the comparison below instead of
  // wrapping.
  auto [stop, error] = std::from_chars(pos, end, id);
  if (error == std::errc::result_out_of_range || id > std::numeric_limits<uint32_t>::max()) {
    throw std::out_of_range("stoul argument out of range");
  }
  if (!onlyBlanksFrom(stop, end)) {
    throw std::invalid_argument("invalid stoul argument");
  }
  return static_cast<uint32_t>(id);
}

float parseFeatureValue(const std::string& key, const std::string& value) {
  const char* begin = value.c_str();
  char* stop = nullptr;
  // errno is cleared because strtof sets it only on error, and a stale ERANGE would make a valid
  // number look out of range.
  errno = 0;
  const float result = std::strtof(begin, &stop);
  // Nothing consumed means the text holds no number.
  if (stop == begin) {
    throw std::invalid_argument("invalid stof argument");
  }
  if (errno == ERANGE) {
    throw std::out_of_range("stof argument out of range");
  }
  if (!onlyBlanksFrom(stop, begin + value.size())) {
    throw std::invalid_argument("invalid stof argument");
  }
  // Training refuses such values in a file, so a prediction does too.
  if (!std::isfinite(result)) {
    // strtof accepts text such as "inf" and "nan", which only this check refuses.
    throw std::invalid_argument(fmt::format("The value '{}' of feature {} is not a finite number.",
                                            dataset::printableText(value),
                                            dataset::printableText(key)));
  }
  return result;
}

}  // namespace

AXMSVMClassifier::AXMSVMClassifier(uint32_t n_target_classes, uint32_t input_dim,
                                   const std::optional<std::string>& model_config,
                                   const ParameterMap& options) {
  // Checked before any option is read or the network is built.
  LUMORA_CHECK_ARG(n_target_classes >= 1, data::error_msg::sizeBelowOne("n_target_classes"));
  const bool freeze_hash_tables = options.getBool("freeze_hash_tables", "boolean", true);
  ModelPtr model = buildModel(input_dim, n_target_classes, options, model_config,
                              /* sigmoid_bce= */ false, /* extra_label= */ false);
  // The Classifier takes ownership of the model together with the freezing flag.
  classifier_ = utils::Classifier::make(std::move(model), freeze_hash_tables);
}

std::unique_ptr<dataset::DatasetLoader> AXMSVMClassifier::makeLoader(
    const dataset::DataSourcePtr& source, bool shuffle,
    const dataset::DatasetShuffleConfig& shuffle_config) {
  return std::make_unique<dataset::DatasetLoader>(
      source, dataset::SvmFeaturizer::make(/* softmax_for_multiclass= */ true), shuffle,
      shuffle_config, kLinesPerRead);
}

DatasetBackend::LoaderPtr AXMSVMClassifier::datasetLoader(
    const dataset::DataSourcePtr& data,
    const std::optional<dataset::DatasetShuffleConfig>& training_shuffle) {
  // Training loaders shuffle with the caller's config; the others are unshuffled but still need a
  // config, so one with a fresh random seed is passed.
  if (training_shuffle) {
    return makeLoader(data, /* shuffle= */ true, *training_shuffle);
  }
  return makeLoader(data, /* shuffle= */ false,
                    dataset::DatasetShuffleConfig(kEvaluationBufferRows, nextRandomSeed()));
}

tarn::nn::TensorList AXMSVMClassifier::featurizeSample(const dataset::MapInput& sample) {
  const std::vector<TarnVector> vectors = {sampleToVector(sample)};
  return tarn::nn::convertVectors(vectors, classifier_->model()->inputDims());
}

tarn::nn::TensorList AXMSVMClassifier::featurizeBatch(const dataset::MapInputBatch& samples) {
  std::vector<TarnVector> vectors;
  vectors.reserve(samples.size());
  for (const dataset::MapInput& sample : samples) {
    vectors.push_back(sampleToVector(sample));
  }
  // All vectors go into one TarnBatch, so the whole request is converted as a single batch.
  std::vector<TarnBatch> batches;
  batches.emplace_back(std::move(vectors));
  return tarn::nn::convertBatch(std::move(batches), classifier_->model()->inputDims());
}

// Each entry becomes one id/value pair; the first key or value that fails to parse throws and no
// vector is returned.
TarnVector AXMSVMClassifier::sampleToVector(const dataset::MapInput& sample) {
  std::vector<uint32_t> ids;
  std::vector<float> values;
  ids.reserve(sample.size());
  values.reserve(sample.size());
  for (const auto& [key, value] : sample) {
    ids.push_back(parseFeatureId(key));
    values.push_back(parseFeatureValue(key, value));
  }
  return TarnVector::makeSparseVector(ids, values);
}

void AXMSVMClassifier::save(cereal::BinaryOutputArchive& archive, uint32_t version) const {
  versionStamp(archive, version, kVersion, "AXM_SVM_CLASSIFIER");
  archive(classifier_);
}

void AXMSVMClassifier::load(cereal::BinaryInputArchive& archive, uint32_t version) {
  versionStamp(archive, version, kVersion, "AXM_SVM_CLASSIFIER");
  // Replaces the whole classifier, model and flag together, with the loaded one.
  classifier_ = utils::Classifier::loadShared(archive);
}

}  // namespace lumora::automl::axm

// Registers the class so polymorphic archives can save and load it by name.
LUMORA_REGISTER_VERSIONED_AXM_BACKEND(AXMSVMClassifier)
