#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/python/Bindings.h"
#include "lumora/engine/python/PyCallback.h"
#include "lumora/engine/train/History.h"
#include "lumora/engine/train/TrainState.h"
#include "lumora/engine/train/callbacks/Callback.h"
#include "lumora/engine/train/callbacks/CosineAnnealingWarmRestart.h"
#include "lumora/engine/train/callbacks/LearningRateScheduler.h"
#include "lumora/engine/train/callbacks/LinearSchedule.h"
#include "lumora/engine/train/callbacks/MultiStepLR.h"
#include "lumora/engine/train/callbacks/Overfitting.h"
#include "lumora/engine/train/callbacks/ReduceLROnPlateau.h"

namespace py = pybind11;

namespace lumora::tarn::python {

namespace {

using train::History;
using train::TrainState;
using train::callbacks::Callback;
using train::callbacks::CosineAnnealingWarmRestart;
using train::callbacks::LearningRateScheduler;
using train::callbacks::LinearSchedule;
using train::callbacks::MultiStepLR;
using train::callbacks::Overfitting;
using train::callbacks::ReduceLROnPlateau;

const char* const kLinearLRDoc =
    "LinearLR scheduler changes the learning rate linearly by a small multiplicative factor until "
    "the number of epochs reaches the total iterations.\n";

const char* const kMultiStepLRDoc =
    "The Multi-step learning rate scheduler changesthe learning rate by a factor of gamma for "
    "every milestonespecified in the vector of milestones. \n";

const char* const kCosineAnnealingWarmRestartDoc =
    "The cosine annealing warm restart LR scheduler decays the learning rate until the specified "
    "number of epochs (current_restart_iter) following a cosine schedule and next restarts occurs "
    "after current_restart_iter * iter_restart_multiplicative_factor";

// A copy, so that a script changing the dictionary cannot change the run. A callback that no run
// has bound yet has no history to copy and shows an empty one.
History historyCopy(const Callback& callback) {
  return callback.history() != nullptr ? *callback.history() : History{};
}

void registerLearningRateSchedules(py::module_& callbacks) {
  py::class_<LearningRateScheduler, Callback, py::smart_holder>(callbacks, "LearningRateScheduler");

  py::class_<LinearSchedule, LearningRateScheduler, py::smart_holder>(callbacks, "LinearLR")
      .def(py::init<float, float, uint32_t, bool>(), py::arg("start_factor") = 1.0,
           py::arg("end_factor") = 1.0 / 3, py::arg("total_iters") = 5,
           py::arg("batch_level_steps") = false, kLinearLRDoc);

  py::class_<MultiStepLR, LearningRateScheduler, py::smart_holder>(callbacks, "MultiStepLR",
                                                                   kMultiStepLRDoc)
      .def(py::init<float, std::vector<uint32_t>, bool>(), py::arg("gamma"), py::arg("milestones"),
           py::arg("batch_level_steps") = false);

  py::class_<CosineAnnealingWarmRestart, LearningRateScheduler, py::smart_holder>(
      callbacks, "CosineAnnealingWarmRestart", kCosineAnnealingWarmRestartDoc)
      .def(py::init<uint32_t, uint32_t, float, bool>(), py::arg("initial_restart_iter") = 4,
           py::arg("iter_restart_multiplicative_factor") = 1, py::arg("min_lr") = 0.0,
           py::arg("batch_per_step") = false);
}

}  // namespace

// Every class here uses pybind11's smart holder, which hands native code the engine's
// std::shared_ptr: the trainer and the script share one callback object, and a Python subclass
// stays alive (overrides included) while native code holds it.
void createTrainCallbacksSubmodule(py::module_& module) {
  py::module_ callbacks = module.def_submodule("callbacks");

  py::class_<TrainState, std::shared_ptr<TrainState>>(module, "TrainState")
      .def_property("learning_rate", &TrainState::learningRate, &TrainState::setLearningRate)
      .def("stop_training", &TrainState::stopTraining)
      .def("batches_in_dataset", &TrainState::batchesInDataset);

  // A plain Callback (hooks that do nothing) when the Python type is Callback itself, a
  // PyCallback for every Python subclass.
  py::class_<Callback, PyCallback, py::smart_holder>(callbacks, "Callback")
      .def(py::init<>())
      .def_property_readonly("model", &Callback::model)
      .def_property_readonly("train_state", &Callback::trainState)
      .def_property_readonly("history", &historyCopy);

  py::class_<ReduceLROnPlateau, Callback, py::smart_holder>(callbacks, "ReduceLROnPlateau")
      .def(py::init<std::string, uint32_t, uint32_t, float, float, bool, bool, float>(),
           py::arg("metric"), py::arg("patience") = 10, py::arg("cooldown") = 0,
           py::arg("decay_factor") = 0.1, py::arg("threshold") = 0.001,
           py::arg("relative_threshold") = true, py::arg("maximize") = true, py::arg("min_lr") = 0);

  // Python offers no switch for freezing: this callback always freezes the hash tables when
  // training begins.
  py::class_<Overfitting, Callback, py::smart_holder>(callbacks, "Overfitting")
      .def(py::init([](std::string metric, float threshold, bool maximize) {
             return std::make_unique<Overfitting>(std::move(metric), threshold,
                                                  /* freeze_hash_tables= */ true, maximize);
           }),
           py::arg("metric"), py::arg("threshold") = 0.97, py::arg("maximize") = true);

  registerLearningRateSchedules(callbacks);
}

}  // namespace lumora::tarn::python
