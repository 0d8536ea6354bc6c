#pragma once

#include <cstdint>
#include <string>

namespace lumora::automl::data {

/// The fields of a categorical tracking relationship.
struct CategoricalTemporalConfig {
  std::string column_name;
  uint32_t track_last_n;
  bool column_known_during_inference;
  bool use_metadata;
};

/// The fields of a numerical tracking relationship.
struct NumericalTemporalConfig {
  std::string column_name;
  uint32_t history_length;
  bool column_known_during_inference;
};

/**
 * One temporal tracking relationship: how the column `column_name` is tracked over time for the
 * entity of a tracking key column (the key is the map key the config is listed under).
 * Categorical tracking keeps the `track_last_n` newest values per key; numerical tracking keeps
 * the sums of `history_length` past periods per key. With `column_known_during_inference` the
 * row's own value is part of its features; `use_metadata` also adds the metadata vectors of the
 * tracked categories. A plain copyable record; never saved.
 */
struct TemporalConfig {
  enum Kind : int32_t { Categorical = 0, Numerical = 1 };

  int32_t kind = Categorical;  ///< a `Kind`
  std::string column_name;
  uint32_t track_last_n = 0;    ///< categorical tracking only
  uint32_t history_length = 0;  ///< numerical tracking only
  bool column_known_during_inference = false;
  bool use_metadata = false;  ///< categorical tracking only

  static TemporalConfig categorical(std::string column_name, uint32_t track_last_n,
                                    bool column_known_during_inference = false,
                                    bool use_metadata = false);

  static TemporalConfig numerical(std::string column_name, uint32_t history_length,
                                  bool column_known_during_inference = false);

  bool isCategorical() const { return kind == Categorical; }
  bool isNumerical() const { return kind == Numerical; }

  /**
   * @throws std::invalid_argument "[TemporalConfig] Tried to cast non-categorical config as a
   *         categorical config." unless the kind is categorical
   */
  CategoricalTemporalConfig checkCategorical() const;

  /**
   * @throws std::invalid_argument "[TemporalConfig] Tried to cast non-numerical config as a
   *         numerical config." unless the kind is numerical
   */
  NumericalTemporalConfig checkNumerical() const;
};

}  // namespace lumora::automl::data
