/*
 * Builds tagged TemporalConfig records through two factories and unpacks them into kind-specific
 * field structs. Each factory sets `kind` plus only its own fields, so the other kind's fields
 * keep their zero or false defaults. `checkCategorical` and `checkNumerical` test the kind first
 * and throw on a mismatch; otherwise they copy the matching fields out and leave the config itself
 * unchanged.
 */
#include "lumora/automl/data/TemporalConfig.h"

#include <utility>

#include "lumora/module/Check.h"

namespace lumora::automl::data {

TemporalConfig TemporalConfig::categorical(std::string column_name, uint32_t track_last_n,
                                           bool column_known_during_inference,
                                           bool use_metadata) {
  TemporalConfig config;
  config.kind = Categorical;
  config.column_name = std::move(column_name);
  config.track_last_n = track_last_n;
  config.column_known_during_inference = column_known_during_inference;
  config.use_metadata = use_metadata;
  return config;
}

TemporalConfig TemporalConfig::numerical(std::string column_name, uint32_t history_length,
                                         bool column_known_during_inference) {
  TemporalConfig config;
  config.kind = Numerical;
  config.column_name = std::move(column_name);
  // track_last_n stays 0 and use_metadata stays false, so a numerical config carries no
  // categorical settings.
  config.history_length = history_length;
  config.column_known_during_inference = column_known_during_inference;
  return config;
}

CategoricalTemporalConfig TemporalConfig::checkCategorical() const {
  LUMORA_CHECK_ARG(isCategorical(),
                   "[TemporalConfig] Tried to cast non-categorical config as a categorical "
                   "config.");
  // Brace order must follow CategoricalTemporalConfig's declared field order: name, track_last_n,
  // the known-during-inference flag, then use_metadata.
  return {column_name, track_last_n, column_known_during_inference, use_metadata};
}

NumericalTemporalConfig TemporalConfig::checkNumerical() const {
  LUMORA_CHECK_ARG(isNumerical(),
                   "[TemporalConfig] Tried to cast non-numerical config as a numerical config.");
  // Brace order follows NumericalTemporalConfig: name, history_length, then the
  // known-during-inference flag; track_last_n and use_metadata are not carried over.
  return {column_name, history_length, column_known_during_inference};
}

}  // namespace lumora::automl::data
