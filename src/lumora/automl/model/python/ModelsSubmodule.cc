/*
 * Binds TabularDatasetFactory under tarn.models in two phases. The declare step registers the
 * class with only a docstring, so that signatures bound earlier can name the type. The create step
 * retrieves that registered class and gives it get_dataset_loader and pickling through the
 * factory's stream-based save and load.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <memory>
#include <ostream>

#include "lumora/automl/data/TabularDatasetFactory.h"
#include "lumora/automl/model/python/Bindings.h"
#include "lumora/module/python/Pickle.h"

namespace py = pybind11;

namespace lumora::automl::python {

namespace {

using data::TabularDatasetFactory;

using FactoryClass = py::class_<TabularDatasetFactory, std::shared_ptr<TabularDatasetFactory>>;

// Docstring attached to get_dataset_loader below.
constexpr const char* kGetDatasetLoaderDoc = R"doc(
A loader of the CSV data in data_source (with a header row) through the factory's labelled
featurizer: it returns the input and label datasets of the rows. training shuffles the rows;
shuffle_config sets the shuffle buffer and seed (by default 64000 rows and a fresh seed).
)doc";

}  // namespace

void declareModelsSubmodule(py::module_& module) {
  py::module_ models = module.def_submodule("models");
  FactoryClass(models, "TabularDatasetFactory",
               "Featurizes the tabular data of an AutoML model: made by the model "
               "(get_data_processor), never directly.");
}

void createModelsSubmodule(py::module_& module) {
  // Declaring on demand lets this run on its own; if the class already exists, it is extended
  // rather than registered a second time.
  if (!py::hasattr(module, "models")) {
    declareModelsSubmodule(module);
  }
  py::module_ models = module.attr("models");
  auto factory = py::reinterpret_borrow<FactoryClass>(models.attr("TabularDatasetFactory"));

  // A Python call that omits shuffle_config passes None through to getDatasetLoader.
  factory
      .def("get_dataset_loader", &TabularDatasetFactory::getDatasetLoader, py::arg("data_source"),
           py::arg("training"), py::arg("shuffle_config") = py::none(), kGetDatasetLoaderDoc)
      .def(tarn::python::getPickleFunction<TabularDatasetFactory>(
          [](const TabularDatasetFactory& self, std::ostream& out) { self.save(out); },
          [](std::istream& in) { return TabularDatasetFactory::load(in); }));
}

}  // namespace lumora::automl::python
