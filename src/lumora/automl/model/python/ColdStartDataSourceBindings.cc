#include <pybind11/pybind11.h>

#include "lumora/automl/data/ColdStartDataSource.h"
#include "lumora/automl/model/python/Bindings.h"

namespace py = pybind11;

namespace lumora::automl::python {

void createColdStartDataSourceBindings(py::module_& dataset) {
  // The smart holder of its base `DataSource`.
  py::class_<lumora::dataset::cold_start::ColdStartDataSource, lumora::dataset::DataSource,
             py::smart_holder>(dataset, "ColdStartDataSource");
}

}  // namespace lumora::automl::python
