#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/python/Bindings.h"
#include "lumora/engine/python/CtrlCCheck.h"
#include "lumora/engine/python/PyDistributedComm.h"
#include "lumora/engine/train/DistributedComm.h"
#include "lumora/engine/train/Trainer.h"

namespace py = pybind11;

namespace lumora::tarn::python {

// The trainer is owned by its Python object alone and offers no method: scripts construct and hold
// it, and every trainer made here checks for Ctrl-C after each batch. The communicator is held
// through the engine's shared pointer so that native training calls can keep a Python subclass,
// overrides included, for as long as they run. `GradientReference` and `DistributedTrainingWrapper`
// are registered by createDistributedTrainingBindings.
void createTrainerBindings(py::module_& module) {
  py::class_<train::Trainer>(module, "Trainer")
      .def(py::init([](std::shared_ptr<nn::model::Model> model,
                       std::optional<uint32_t> freeze_hash_tables_epoch) {
             return std::make_unique<train::Trainer>(std::move(model), freeze_hash_tables_epoch,
                                                     CtrlCCheck{});
           }),
           py::arg("model").none(false), py::arg("freeze_hash_tables_epoch") = py::none());

  // Calling the two operations on the base itself reaches the trampoline, which reports the
  // missing Python method as a pure virtual call.
  py::class_<train::DistributedComm, PyDistributedComm, py::smart_holder>(module, "Communication")
      .def(py::init<>())
      .def("communicate", &train::DistributedComm::communicate, py::arg("model").none(false))
      .def("min_num_batches", &train::DistributedComm::minNumBatches, py::arg("num_batches"));
}

}  // namespace lumora::tarn::python
