/*
 * Binds the cold-start preprocessing submodule in two phases. The declare step registers the bare
 * ColdStartMetaData class so that signatures bound earlier can name it. The create step looks that
 * class up again, adds pickling through its save and load, and defines
 * preprocess_cold_start_train_source with named arguments.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <memory>
#include <ostream>

#include "lumora/automl/data/ColdStartMetaData.h"
#include "lumora/automl/data/cold_start_preprocessing.h"
#include "lumora/automl/model/python/Bindings.h"
#include "lumora/module/python/Pickle.h"

namespace py = pybind11;

namespace lumora::automl::python {

namespace {

using cold_start::ColdStartMetaData;

using MetaDataClass = py::class_<ColdStartMetaData, std::shared_ptr<ColdStartMetaData>>;

}  // namespace

void declareDistributedPreprocessingSubmodule(py::module_& module) {
  py::module_ preprocessing = module.def_submodule("distributed_preprocessing");
  MetaDataClass(preprocessing, "ColdStartMetaData");
}

void createDistributedPreprocessingSubmodule(py::module_& module) {
  // Declaring here covers a build that skips the declare step. When that step already ran, the
  // existing submodule and class are reused rather than registered again.
  if (!py::hasattr(module, "distributed_preprocessing")) {
    declareDistributedPreprocessingSubmodule(module);
  }
  py::module_ preprocessing = module.attr("distributed_preprocessing");
  // The class object is fetched back from the module because the declare step kept no C++ handle
  // to it, and the wrapper lets methods be added to the already-registered class.
  auto metadata = py::reinterpret_borrow<MetaDataClass>(preprocessing.attr("ColdStartMetaData"));

  metadata.def(tarn::python::getPickleFunction<ColdStartMetaData>(
      [](const ColdStartMetaData& self, std::ostream& out) { self.save(out); },
      [](std::istream& in) { return ColdStartMetaData::load(in); }));

  preprocessing.def("preprocess_cold_start_train_source",
                    &cold_start::preprocessColdStartTrainSource, py::arg("data"),
                    py::arg("strong_column_names"), py::arg("weak_column_names"),
                    py::arg("dataset_factory"), py::arg("metadata"));
}

}  // namespace lumora::automl::python
