/*
 * Exposes tarn.temporal, whose two factory functions build TemporalConfig objects that describe
 * how a column is tracked over time per tracking key. The declare step registers the
 * TemporalConfig base class first, so that signatures bound before the full submodule can name it.
 * The create step then adds the categorical and numerical factories, which forward their arguments
 * to the matching TemporalConfig constructors and return the result to Python through its
 * shared_ptr holder.
 */
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "lumora/automl/data/TemporalConfig.h"
#include "lumora/automl/model/python/Bindings.h"

namespace py = pybind11;

namespace lumora::automl::python {

namespace {

using data::TemporalConfig;

using TemporalConfigClass = py::class_<TemporalConfig, std::shared_ptr<TemporalConfig>>;

// Docstring of tarn.temporal.categorical; its example tracks one key twice with different window
// sizes.
constexpr const char* kCategoricalDoc = R"doc(
Configures how a categorical column is tracked over time for each value of a tracking key. The
last `track_last_n` values seen for a key are treated as a set: their order is not captured.

Args:
    column_name (str): The tracked categorical column.
    track_last_n (int): How many of the most recent values are kept per tracking key.
    column_known_during_inference (bool): Whether the tracked column's value of a row is known
        when predicting it. Defaults to False.
    use_metadata (bool): Also use the metadata of the tracked values when the column's type has
        metadata; ignored otherwise. Defaults to False.

The same column may be tracked more than once, e.g. for short and long trends.

Example:
    >>> model = tarn.AxmModel(
    ...     data_types={
    ...         "user_id": tarn.types.categorical(),
    ...         "movie_id": tarn.types.categorical(),
    ...         "timestamp": tarn.types.date(),
    ...     },
    ...     temporal_tracking_relationships={
    ...         "user_id": [
    ...             tarn.temporal.categorical(column_name="movie_id", track_last_n=5),
    ...             tarn.temporal.categorical(column_name="movie_id", track_last_n=25),
    ...         ]
    ...     },
    ...     target="movie_id",
    ...     n_target_classes=500,
    ... )
)doc";

// Docstring of tarn.temporal.numerical, attached below.
constexpr const char* kNumericalDoc = R"doc(
Configures how a numerical column is tracked over time for each value of a tracking key: its sums
over past periods of the model's time granularity.

Args:
    column_name (str): The tracked numerical column.
    history_length (int): How far back to look, counted in periods of the time granularity.
    column_known_during_inference (bool): Whether the tracked column's value of a row is known
        when predicting it. Defaults to False.

The same column may be tracked more than once, e.g. for short and long trends.

Example:
    >>> model = tarn.AxmModel(
    ...     data_types={
    ...         "store_id": tarn.types.categorical(),
    ...         "sales": tarn.types.numerical(range=(0, 1000)),
    ...         "timestamp": tarn.types.date(),
    ...         "label": tarn.types.categorical(),
    ...     },
    ...     temporal_tracking_relationships={
    ...         "store_id": [tarn.temporal.numerical(column_name="sales", history_length=7)]
    ...     },
    ...     target="label",
    ...     n_target_classes=2,
    ...     time_granularity="daily",
    ... )
)doc";

}  // namespace

void declareTemporalSubmodule(py::module_& module) {
  py::module_ temporal = module.def_submodule("temporal");
  TemporalConfigClass(temporal, "TemporalConfig", "Base class for temporal feature configs.");
}

void createTemporalSubmodule(py::module_& module) {
  // Declares the submodule when no earlier declare step did, so the TemporalConfig class that both
  // factories return is registered before they are defined.
  if (!py::hasattr(module, "temporal")) {
    declareTemporalSubmodule(module);
  }
  py::module_ temporal = module.attr("temporal");

  // The column name is taken by value and moved into the config. track_last_n is a uint32_t, so
  // pybind11 accepts only a Python int that fits in it. Both flags default to False.
  temporal.def(
      "categorical",
      [](std::string column_name, uint32_t track_last_n, bool column_known_during_inference,
         bool use_metadata) {
        return TemporalConfig::categorical(std::move(column_name), track_last_n,
                                           column_known_during_inference, use_metadata);
      },
      py::arg("column_name"), py::arg("track_last_n"),
      py::arg("column_known_during_inference") = false, py::arg("use_metadata") = false,
      kCategoricalDoc);

  // Unlike categorical there is no use_metadata option, and history_length has the same uint32_t
  // range limit as track_last_n.
  temporal.def(
      "numerical",
      [](std::string column_name, uint32_t history_length, bool column_known_during_inference) {
        return TemporalConfig::numerical(std::move(column_name), history_length,
                                         column_known_during_inference);
      },
      py::arg("column_name"), py::arg("history_length"),
      py::arg("column_known_during_inference") = false, kNumericalDoc);
}

}  // namespace lumora::automl::python
