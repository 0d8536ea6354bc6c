/*
 * Registers the categorical block types: the abstract base on the internal module, and the
 * numerical-ID block on `dataset.blocks`, which Python builds through
 * `NumericalCategoricalBlock::make`.
 */
#include "lumora/dataset/python/CategoricalBindings.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/blocks/CategoricalBlock.h"
#include "lumora/dataset/blocks/NumericalCategoricalBlock.h"

namespace py = pybind11;

namespace lumora::dataset::python {

void createCategoricalBlockBindings(py::module_& dataset_internal, py::module_& dataset) {
  // No constructor is bound, so Python only meets this base through objects of its subclasses.
  py::class_<CategoricalBlock, Block, std::shared_ptr<CategoricalBlock>>(
      dataset_internal, "AbstractCategoricalBlock",
      "A block that encodes categorical features (e.g. a numerical ID or an identification "
      "string).")
      .def("feature_dim", &CategoricalBlock::featureDim, "The dimension of the vector encoding.")
      .def("is_dense", &CategoricalBlock::isDense,
           "Returns false since categorical blocks always produce sparse features.");

  // `dataset.blocks` must already exist as an attribute of `dataset`; the cast throws otherwise.
  auto blocks = dataset.attr("blocks").cast<py::module_>();
  py::class_<NumericalCategoricalBlock, CategoricalBlock,
             std::shared_ptr<NumericalCategoricalBlock>>(
      blocks, "NumericalId", "A block that encodes categories represented as numerical IDs.")
      .def(py::init([](uint32_t col, uint32_t n_classes, std::optional<char> delimiter) {
             // The column number is wrapped as a `ColumnIdentifier`, and a `None` delimiter
             // arrives as an empty optional through the STL casters. Weight normalisation is
             // always off from Python. For example, `NumericalId(3, 100)` reads column 3 with 100
             // classes and no delimiter.
             return NumericalCategoricalBlock::make(ColumnIdentifier(col), n_classes, delimiter,
                                                    /* normalize_weights= */ false);
           }),
           py::arg("col"), py::arg("n_classes"), py::arg("delimiter") = py::none(),
           "Constructor.\n\n"
           "Arguments:\n"
           " * col: Int - Column number of the input row that holds the categories.\n"
           " * n_classes: Int - Number of unique categories.\n"
           " * delimiter: Char (Optional) - A character that separates several categories in "
           "the column. When it is not given, the column holds a single class.")
      .def("feature_dim", &NumericalCategoricalBlock::featureDim,
           "Returns the dimension of the vector encoding.")
      .def("is_dense", &NumericalCategoricalBlock::isDense,
           "Returns false since this is a sparse encoding.");
}

}  // namespace lumora::dataset::python
