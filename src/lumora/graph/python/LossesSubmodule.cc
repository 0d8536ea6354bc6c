/*
 * Registers the losses submodule under nn: a lookup by name and one Python class per loss kind.
 * Each class derives from LossFunction and is held by shared_ptr, so any of them can be passed
 * where a LossFunction is expected.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "lumora/graph/LossFunction.h"
#include "lumora/graph/losses.h"
#include "lumora/graph/python/Bindings.h"

namespace py = pybind11;

namespace lumora::tarn::python {

void createLossesSubmodule(py::module_& nn) {
  py::module_ losses = nn.def_submodule("losses");

  losses.def("get_loss_function", &getLossFunction, py::arg("name"));

  // No constructor is bound, so Python cannot create the base directly; it only gets instances
  // through get_loss_function or the subclasses.
  py::class_<LossFunction, std::shared_ptr<LossFunction>>(losses, "LossFunction",
                                                          "Base class for all loss functions");

  // Each subclass names LossFunction as its base, which must already be registered above or
  // pybind11 fails at import.
  py::class_<CategoricalCrossEntropyLoss, LossFunction,
             std::shared_ptr<CategoricalCrossEntropyLoss>>(
      losses, "CategoricalCrossEntropy",
      "A loss function for multi-class (one label per sample) classification tasks.")
      .def(py::init<>(), "Constructs a CategoricalCrossEntropyLoss object.");

  py::class_<BinaryCrossEntropyLoss, LossFunction, std::shared_ptr<BinaryCrossEntropyLoss>>(
      losses, "BinaryCrossEntropy",
      "A loss function for multi-label (multiple class labels per each sample) classification "
      "tasks.")
      .def(py::init<>(), "Constructs a BinaryCrossEntropyLoss object.");

  py::class_<MeanSquaredError, LossFunction, std::shared_ptr<MeanSquaredError>>(
      losses, "MeanSquaredError",
      "A loss function that minimizes mean squared error (MSE) for regression tasks. "
      ":math:`MSE = sum( (actual - prediction)^2 )`")
      .def(py::init<>(), "Constructs a MeanSquaredError object.");

  py::class_<WeightedMeanAbsolutePercentageErrorLoss, LossFunction,
             std::shared_ptr<WeightedMeanAbsolutePercentageErrorLoss>>(
      losses, "WeightedMeanAbsolutePercentageError",
      "A loss function to minimize weighted mean absolute percentage error (WMAPE) for "
      "regression tasks. :math:`WMAPE = 100% * sum(|actual - prediction|) / sum(|actual|)`")
      .def(py::init<>(), "Constructs a WeightedMeanAbsolutePercentageError object.");

  // MarginBCE binds no default constructor: all three arguments must be given, by position or by
  // keyword.
  py::class_<MarginBCE, LossFunction, std::shared_ptr<MarginBCE>>(losses, "MarginBCE")
      .def(py::init<float, float, bool>(), py::arg("positive_margin"), py::arg("negative_margin"),
           py::arg("bound"));
}

}  // namespace lumora::tarn::python
