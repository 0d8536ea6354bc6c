/*
 * Builds, adjusts and serialises first-generation training settings. makeConfig checks the
 * learning rate, and the builder methods mutate and return the same object. withValidation
 * assembles a ValidationContext whose last dataset holds the labels. save writes a binary record
 * only when the config has no callbacks and no validation context, and load reads the same fields
 * in the same order, so both must change together.
 */
#include "lumora/engine/train/TrainConfig.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <stdexcept>
#include <utility>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/argument_checks.h"

namespace lumora::tarn {

namespace {

constexpr const char* kClassName = "TrainConfig";

// Writes 0 before a present value and a lone 1 for an absent one, which matches loadOptional,
// where a true byte means absence.
void saveOptional(cereal::BinaryOutputArchive& archive, const std::optional<uint32_t>& value) {
  archive(static_cast<uint8_t>(value ? 0 : 1));
  if (value) {
    archive(*value);
  }
}

std::optional<uint32_t> loadOptional(cereal::BinaryInputArchive& archive, std::string_view field) {
  if (archive::loadBool(archive, kClassName, field)) {
    return std::nullopt;
  }
  uint32_t value = 0;
  archive(value);
  return value;
}

}  // namespace

TrainConfig TrainConfig::makeConfig(float learning_rate, uint32_t epochs) {
  checkLearningRate(learning_rate);
  // The constructor takes epochs first, the reverse of makeConfig's parameter order.
  return TrainConfig(epochs, learning_rate);
}

TrainConfig& TrainConfig::withMetrics(std::vector<std::string> metrics) {
  metrics_ = std::move(metrics);
  return *this;
}

TrainConfig& TrainConfig::silence() {
  verbose_ = false;
  return *this;
}

TrainConfig& TrainConfig::withCallbacks(const std::vector<std::shared_ptr<Callback>>& callbacks) {
  callbacks_ = callbacks;
  return *this;
}

TrainConfig& TrainConfig::withValidation(
    const std::vector<std::shared_ptr<dataset::InMemoryDataset>>& validation_data,
    const std::shared_ptr<dataset::InMemoryDataset>& validation_labels,
    const EvalConfig& eval_config, uint32_t validation_frequency,
    const std::string& save_best_per_metric) {
  // Copying into a new vector leaves the caller's list unchanged while putting the labels last, as
  // ValidationContext requires.
  std::vector<std::shared_ptr<dataset::InMemoryDataset>> all = validation_data;
  all.push_back(validation_labels);
  return withValidation(all, eval_config, validation_frequency, save_best_per_metric);
}

TrainConfig& TrainConfig::withValidation(
    const std::vector<std::shared_ptr<dataset::InMemoryDataset>>& all_validation_datasets,
    const EvalConfig& eval_config, uint32_t validation_frequency,
    const std::string& save_best_per_metric) {
  // The new context is complete and checked before it replaces the old one.
  ValidationContext context{all_validation_datasets, eval_config, validation_frequency,
                            save_best_per_metric};
  LUMORA_CHECK_ARG(context.datasets.size() >= 2,
                   "Expected at least 1 validation input and 1 label.");
  validation_ = std::move(context);
  return *this;
}

TrainConfig& TrainConfig::withLogLossFrequency(uint32_t log_loss_frequency) {
  log_loss_frequency_ = log_loss_frequency;
  return *this;
}

void TrainConfig::save(std::ostream& out) const {
  // Both checks run before the archive is created, so a refused save writes nothing to the stream.
  LUMORA_CHECK_STATE(callbacks_.empty(), "Cannot serialize a training config that has callbacks.");
  LUMORA_CHECK_STATE(!validation_.has_value(),
                     "Cannot serialize a training config that has a validation context.");
  cereal::BinaryOutputArchive archive(out);
  archive(epochs_, learning_rate_);
  archive(cereal::make_size_tag(static_cast<uint64_t>(metrics_.size())));
  for (const std::string& metric : metrics_) {
    archive(metric);
  }
  // Unlike the optional flags, verbose is stored as 1 for true.
  archive(static_cast<uint8_t>(verbose_ ? 1 : 0));
  saveOptional(archive, rebuild_hash_tables_);
  saveOptional(archive, reconstruct_hash_functions_);
  // The same absence convention as saveOptional applies: 0 means the prefix and the frequency
  // follow.
  archive(static_cast<uint8_t>(save_context_ ? 0 : 1));
  if (save_context_) {
    archive(save_context_->prefix, save_context_->frequency);
  }
}

std::shared_ptr<TrainConfig> TrainConfig::load(std::istream& in) {
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  // The first read overwrites the constructor's arguments, and fields not in the record keep their
  // defaults; for example, log_loss_frequency is 1 after loading.
  auto config = std::shared_ptr<TrainConfig>(new TrainConfig(0, 0.0F));
  archive(config->epochs_, config->learning_rate_);
  uint64_t num_metrics = 0;
  archive(cereal::make_size_tag(num_metrics));
  // Every name takes at least its 8-byte length.
  archive::checkCount(num_metrics, 8, kClassName, "metrics");
  // The vector is resized only after the count has been checked against the bytes left, so a
  // corrupt count cannot size it.
  config->metrics_.resize(num_metrics);
  for (std::string& metric : config->metrics_) {
    archive::loadString(archive, metric, kClassName, "metrics");
  }
  config->verbose_ = archive::loadBool(archive, kClassName, "verbose");
  config->rebuild_hash_tables_ = loadOptional(archive, "rebuild_hash_tables");
  config->reconstruct_hash_functions_ = loadOptional(archive, "reconstruct_hash_functions");
  // A false byte means the save context is present.
  if (!archive::loadBool(archive, kClassName, "save_context")) {
    SaveContext context;
    archive::loadString(archive, context.prefix, kClassName, "save_context");
    archive(context.frequency);
    config->save_context_ = std::move(context);
  }
  return config;
}

}  // namespace lumora::tarn
