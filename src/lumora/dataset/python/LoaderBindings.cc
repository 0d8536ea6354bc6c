/*
 * Binds the loading pipeline: `ShuffleConfig` holds shuffle settings, and `DatasetLoader` pulls
 * lines from a data source, featurizes them and returns batched datasets. Both default seeds come
 * from `nextRandomSeed` at registration, `ShuffleConfig`'s first. Reordering these calls, or
 * seeding the generator earlier, changes the defaults a process gets.
 */
#include <fmt/format.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "lumora/dataset/featurizers/Featurizer.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/dataset/loading/DatasetShuffleConfig.h"
#include "lumora/dataset/python/DatasetBindings.h"
#include "lumora/dataset/sources/DataSource.h"
#include "lumora/module/Random.h"

namespace py = pybind11;

namespace lumora::dataset::python {

// Must run before `createDatasetLoaderBindings`, whose `shuffle_config` default is converted to a
// Python object at registration and so needs this type known to pybind11.
void createShuffleConfigBindings(py::module_& dataset) {
  // Drawn once, while the module is built: later set_seed calls do not change the default.
  uint32_t default_seed = nextRandomSeed();
  // Both arguments have defaults, so `ShuffleConfig()` uses the library's buffer size and the seed
  // drawn above.
  py::class_<DatasetShuffleConfig>(dataset, "ShuffleConfig", "Shuffle settings of a DatasetLoader.")
      .def(py::init<uint64_t, uint32_t>(),
           py::arg("min_vecs_in_buffer") = DatasetShuffleConfig::kDefaultMinVecsInBuffer,
           py::arg("seed") = default_seed,
           "min_vecs_in_buffer rows stay buffered beyond what a load takes out; seed fixes the "
           "shuffled order.");
}

void createDatasetLoaderBindings(py::module_& dataset) {
  // Drawn right after ShuffleConfig's default seed, once per process.
  uint32_t default_seed = nextRandomSeed();
  // Shown in the signature instead of the object's repr, so the default seed is visible.
  std::string default_description =
      fmt::format("ShuffleConfig(min_vecs_in_buffer={}, seed={})",
                  DatasetShuffleConfig::kDefaultMinVecsInBuffer, default_seed);
  // The shuffle-config default is converted once, here, so every loader built without one gets the
  // same seed. The factory returns a `unique_ptr`, matching pybind11's default holder.
  py::class_<DatasetLoader>(dataset, "DatasetLoader",
                            "Reads, featurizes, shuffles and batches the lines of a data source.")
      .def(py::init([](const DataSourcePtr& data_source,
                       const std::shared_ptr<Featurizer>& featurizer, bool shuffle,
                       const DatasetShuffleConfig& shuffle_config) {
             // Python cannot choose the featurization batch size; every loader made here uses
             // `DatasetLoader::kDefaultFeaturizationBatchSize`.
             return std::make_unique<DatasetLoader>(data_source, featurizer, shuffle,
                                                    shuffle_config,
                                                    DatasetLoader::kDefaultFeaturizationBatchSize);
           }),
           py::arg("data_source"), py::arg("featurizer"), py::arg("shuffle"),
           py::arg_v(
               "shuffle_config",
               DatasetShuffleConfig(DatasetShuffleConfig::kDefaultMinVecsInBuffer, default_seed),
               default_description.c_str()),
           "Makes a loader that asks the source for 2048 lines per featurize call.")
      .def("get_input_dim", &DatasetLoader::getInputDim, "The dimension of the input vectors.")
      .def("get_label_dim", &DatasetLoader::getLabelDim, "The dimension of the label vectors.")
      .def("load_all", &DatasetLoader::loadAll, py::arg("batch_size"), py::arg("verbose") = true,
           "Loads everything left: one dataset per featurizer output, inputs first and labels "
           "last.")
      .def("load_some", &DatasetLoader::loadSome, py::arg("batch_size"), py::arg("num_batches"),
           py::arg("verbose") = true,
           "Loads up to num_batches batches per output, or None when nothing is left.")
      .def("restart", &DatasetLoader::restart, "Starts another pass over the data source.");
}

}  // namespace lumora::dataset::python
