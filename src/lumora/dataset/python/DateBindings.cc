/*
 * Registers two concrete block types on `dataset.blocks`: a date block built from one column
 * number, and a dense block over a run of columns. Each is constructed through its `make` factory.
 */
#include "lumora/dataset/python/DateBindings.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/blocks/DateBlock.h"
#include "lumora/dataset/blocks/DenseArrayBlock.h"

namespace py = pybind11;

namespace lumora::dataset::python {

void createDateBlockBindings(py::module_& dataset) {
  // Looks up the blocks submodule that the caller has already created; both functions need it to
  // exist.
  auto blocks = dataset.attr("blocks").cast<py::module_>();
  py::class_<DateBlock, Block, std::shared_ptr<DateBlock>>(
      blocks, "Date", "Encodes a date column given in YYYY-MM-DD format.")
      .def(py::init([](uint32_t col) { return DateBlock::make(ColumnIdentifier(col)); }),
           py::arg("col"))
      .def("feature_dim", &DateBlock::featureDim, "Returns the dimension of the vector encoding.")
      .def("is_dense", &DateBlock::isDense, "Returns false since this is a sparse encoding.");
}

void createDenseArrayBlockBindings(py::module_& dataset) {
  auto blocks = dataset.attr("blocks").cast<py::module_>();
  // `start_col` and `dim` go positionally to `DenseArrayBlock::make`, which returns the holder
  // directly.
  py::class_<DenseArrayBlock, Block, std::shared_ptr<DenseArrayBlock>>(
      blocks, "DenseArray", "Parses a contiguous set of columns as a dense vector segment.")
      .def(py::init(&DenseArrayBlock::make), py::arg("start_col"), py::arg("dim"), "Constructor")
      .def("feature_dim", &DenseArrayBlock::featureDim,
           "Returns the dimension of the vector encoding.")
      .def("is_dense", &DenseArrayBlock::isDense, "Returns true since this is a dense encoding.");
}

}  // namespace lumora::dataset::python
