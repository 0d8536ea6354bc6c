#pragma once

#include "lumora/automl/data/TabularDatasetFactory.h"
#include "lumora/automl/data/TabularOptions.h"
#include "lumora/automl/model/backend_common.h"

namespace lumora::automl::axm {

/**
 * What the constructor of a tabular backend (categorical, extreme classification, numerical or
 * sequence target) is given besides its target's type and class count: the columns' data types,
 * the temporal tracking relationships, the target column, the featurization options, the network
 * configuration file (none for the default network) and the option map.
 *
 * The members refer to the caller's objects: the struct is made for one constructor call, and a
 * backend copies whatever it keeps or changes.
 */
struct TabularBackendArgs {
  const DataTypeMap& data_types;
  const data::UserTemporalRelationships& temporal_tracking_relationships;
  const std::string& target;
  const data::TabularOptions& tabular_options;
  const std::optional<std::string>& model_config;
  const ParameterMap& options;
};

}  // namespace lumora::automl::axm
