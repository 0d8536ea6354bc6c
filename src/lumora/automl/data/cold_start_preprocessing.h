#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lumora/automl/data/ColdStartDataSource.h"
#include "lumora/automl/data/ColdStartMetaData.h"
#include "lumora/automl/data/TabularDatasetFactory.h"
#include "lumora/dataset/sources/DataSource.h"

/**
 * Preparation of cold-start tables (one labelled document per row, with strong text columns such
 * as a title and weak ones such as a body) into sources of "<label>,<text>" lines that a model
 * with a single text input column trains on through its ordinary dataset loader. Everything runs
 * on the calling thread except the augmentation's own parallel loop over documents.
 */
namespace lumora::automl::cold_start {

/**
 * Passes when the factory's input columns (all but the labels) are exactly one text column.
 * @throws std::invalid_argument "This function can only be used on datasets with a single text
 *         input column and target column. The current model is configured with <n> input
 *         columns." otherwise
 */
void verifySingleTextColumn(const std::shared_ptr<data::TabularDatasetFactory>& dataset_factory);

/**
 * Reads `data` whole as a CSV table (the factory's delimiter) and cuts each document into short
 * labelled phrases (`ColdStartTextAugmentation`, seeded with one `nextRandomSeed()` draw), in
 * shuffled order, under the label column of `metadata` and the factory's text column.
 * @return a source over the phrases, named after `data`
 * @throws std::invalid_argument for a factory that fails `verifySingleTextColumn` (before `data`
 *         is read), and the errors of parsing and of the augmentation (missing columns, ...)
 */
std::shared_ptr<dataset::cold_start::ColdStartDataSource> preprocessColdStartTrainSource(
    const dataset::DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::shared_ptr<data::TabularDatasetFactory>& dataset_factory,
    const std::shared_ptr<ColdStartMetaData>& metadata);

/**
 * As `preprocessColdStartTrainSource`, without augmentation: each document becomes one line
 * whose text is each weak column's text and then each strong column's, every one followed by a
 * blank.
 */
std::shared_ptr<dataset::cold_start::ColdStartDataSource> concatColumnsDataSource(
    const dataset::DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::shared_ptr<data::TabularDatasetFactory>& dataset_factory,
    const std::shared_ptr<ColdStartMetaData>& metadata);

}  // namespace lumora::automl::cold_start
