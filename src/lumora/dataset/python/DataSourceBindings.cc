#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "lumora/dataset/python/Bindings.h"
#include "lumora/dataset/python/PyDataSource.h"
#include "lumora/dataset/sources/DataSource.h"
#include "lumora/dataset/sources/FileDataSource.h"

namespace py = pybind11;

namespace lumora::dataset::python {

void createDataSourceBindings(py::module_& dataset,
                              const DataSourceSubclassBindings& data_source_subclasses) {
  // Smart holders (shared ownership): a shared_ptr that native code takes from a Python subclass
  // keeps the Python object, and so its overrides, alive after Python drops its reference. Every
  // subclass needs the same holder kind.
  py::class_<DataSource, PyDataSource, py::smart_holder>(
      dataset, "DataSource",
      "A resettable source of text lines; subclass it to feed data from Python.")
      .def(py::init<>())
      // The batch size is positional only, without a keyword.
      .def("next_batch", &DataSource::nextBatch,
           "Up to the given number of lines, or None when the source is exhausted.")
      .def("next_line", &DataSource::nextLine, "The next line, or None at the end.")
      .def("resource_name", &DataSource::resourceName, "A name for the data, such as a file name.")
      .def("restart", &DataSource::restart, "Start over from the first line.");

  if (data_source_subclasses) {
    data_source_subclasses(dataset);
  }

  py::class_<FileDataSource, DataSource, py::smart_holder>(dataset, "FileDataSource",
                                                           "The lines of a local file.")
      .def(py::init<std::string>(), py::arg("filename"));
}

}  // namespace lumora::dataset::python
