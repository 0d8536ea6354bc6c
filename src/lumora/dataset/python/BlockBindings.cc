/*
 * Exposes the block types and explanations to Python: `Explanation` as a read-only record on the
 * public module, and the abstract `Block` with a test `MockBlock` on the internal one. `Block`
 * must be registered before `MockBlock`, because pybind11 looks up the named base type when a
 * subclass is registered.
 */
#include "lumora/dataset/python/BlockBindings.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/blocks/Explanation.h"
#include "lumora/dataset/blocks/MockBlock.h"

namespace py = pybind11;

namespace lumora::dataset::python {

// `__str__` and `__repr__` share `explanationToString`, so printing and echoing an `Explanation`
// give the same text.
void createExplanationBindings(py::module_& dataset) {
  // Python only reads explanations made by native code, so no constructor is bound.
  py::class_<Explanation>(dataset, "Explanation",
                          "Represents an input column that is responsible for a predicted "
                          "outcome.")
      .def("__str__", &explanationToString)
      .def("__repr__", &explanationToString)
      .def_readonly("percentage_significance", &Explanation::percentage_significance,
                    "The column's contribution to the predicted outcome; positive or negative "
                    "depending on the relationship between the responsible column and the "
                    "prediction (negative, for example, when they are negatively correlated).")
      .def_readonly("keyword", &Explanation::keyword,
                    "A brief description of the value in this column.")
      .def_readonly("column_name", &Explanation::column_name,
                    "Identifies the responsible input column.");
}

void createBlockBindings(py::module_& dataset_internal) {
  // No constructor is bound, so Python only receives blocks made by native code or by subclass
  // bindings. Every derived binding must use the same `shared_ptr` holder as this base.
  py::class_<Block, std::shared_ptr<Block>>(dataset_internal, "Block",
                                            "Block abstract class.\n\n"
                                            "A block accepts an input sample in the form of a "
                                            "sequence of strings and encodes this sequence as a "
                                            "vector.")
      .def("feature_dim", &Block::featureDim, "Returns the dimension of the vector encoding.")
      .def("is_dense", &Block::isDense,
           "True if the block produces dense features, False otherwise.");
}

void createMockBlockBindings(py::module_& dataset_internal) {
  // `column` and `dense` go straight to the `MockBlock` constructor, as a `uint32` and a `bool`.
  py::class_<MockBlock, Block, std::shared_ptr<MockBlock>>(
      dataset_internal, "MockBlock",
      "Mock implementation of block abstract class for testing purposes.")
      .def(py::init<uint32_t, bool>(), py::arg("column"), py::arg("dense"), "Constructor")
      .def("feature_dim", &MockBlock::featureDim, "Returns the dimension of the vector encoding.")
      .def("is_dense", &MockBlock::isDense,
           "True if the block produces dense features, False otherwise.");
}

}  // namespace lumora::dataset::python
