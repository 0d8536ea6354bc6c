/*
 * Exposes the training callbacks and learning-rate schedules to Python as the callbacks submodule
 * of the given module. Every class is held by std::shared_ptr, so an object created in Python and
 * handed to a C++ constructor, such as a schedule passed to LearningRateScheduler, is shared
 * rather than copied. Base classes are registered before the classes that name them as bases. The
 * py::arg lists follow the order of the constructor parameters, and their defaults fill in any
 * arguments left out.
 */
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumora/engine/train/Callback.h"
#include "lumora/graph/callbacks/EarlyStopCheckpoint.h"
#include "lumora/graph/callbacks/ExponentialLR.h"
#include "lumora/graph/callbacks/LRSchedule.h"
#include "lumora/graph/callbacks/LambdaSchedule.h"
#include "lumora/graph/callbacks/LearningRateScheduler.h"
#include "lumora/graph/callbacks/MultiStepLR.h"
#include "lumora/graph/callbacks/MultiplicativeLR.h"
#include "lumora/graph/callbacks/Overfitting.h"
#include "lumora/graph/callbacks/ReduceLROnPlateau.h"
#include "lumora/graph/python/Bindings.h"
#include "lumora/graph/python/PyGraphCallback.h"

namespace py = pybind11;

namespace lumora::tarn::python {

namespace {

// The holder type for every binding; pybind11 needs a base class and its derived classes to use
// the same holder.
template <class T>
using Shared = std::shared_ptr<T>;

// Registers the schedule hierarchy, base first, then four subclasses that Python can build by
// keyword, e.g. MultiStepLR(gamma=0.1, milestones=[10, 20]).
void bindSchedules(py::module_& callbacks) {
  // Bound without a constructor, so Python can hold and pass schedules but cannot create a plain
  // LRSchedule. It must come before the derived classes, which name it as their base.
  py::class_<LRSchedule, Shared<LRSchedule>>(callbacks, "LRSchedule");

  // Naming LRSchedule as the base lets pybind11 convert each schedule to the
  // shared_ptr<LRSchedule> that LearningRateScheduler takes.
  py::class_<MultiplicativeLR, LRSchedule, Shared<MultiplicativeLR>>(callbacks,
                                                                     "MultiplicativeLR")
      .def(py::init<float>(), py::arg("gamma"),
           "The Multiplicative learning rate scheduler multiplies the current learning rate by "
           "gamma every epoch.\n");

  py::class_<ExponentialLR, LRSchedule, Shared<ExponentialLR>>(callbacks, "ExponentialLR")
      .def(py::init<float>(), py::arg("gamma"),
           "The exponential learning rate scheduler decays the learningrate by an exponential "
           "factor of gamma for every epoch.\n");

  // milestones arrives as a Python list and is converted to std::vector<uint32_t> through
  // pybind11/stl.h.
  py::class_<MultiStepLR, LRSchedule, Shared<MultiStepLR>>(callbacks, "MultiStepLR")
      .def(py::init<float, std::vector<uint32_t>>(), py::arg("gamma"), py::arg("milestones"),
           "The Multi-step learning rate scheduler changesthe learning rate by a factor of gamma "
           "for every milestonespecified in the vector of milestones. \n");

  // The std::function from pybind11/functional.h takes the interpreter lock for every call, and
  // an exception the Python callable raises comes back to Python unchanged.
  py::class_<LambdaSchedule, LRSchedule, Shared<LambdaSchedule>>(callbacks, "LambdaSchedule")
      .def(py::init<std::function<float(float, uint32_t)>>(), py::arg("schedule"),
           "The Lambda scheduler changes the learning rate depending on a custom lambda "
           "function.\n"
           "Arguments:\n"
           " * schedule: Callable[[float, int], float] - a function that takes the current "
           "learning_rate and the epoch and returns the new learning rate as a float.\n");
}

void bindCallbacks(py::module_& callbacks) {
  // batch_level_steps may be omitted from Python, in which case false is passed to the
  // constructor.
  py::class_<LearningRateScheduler, Callback, Shared<LearningRateScheduler>>(
      callbacks, "LearningRateScheduler")
      .def(py::init<std::shared_ptr<LRSchedule>, bool>(), py::arg("schedule"),
           py::arg("batch_level_steps") = false);

  // threshold may be omitted, in which case 0.97 is passed for it.
  py::class_<Overfitting, Callback, Shared<Overfitting>>(callbacks, "Overfitting")
      .def(py::init<const std::string&, float>(), py::arg("monitored_metric"),
           py::arg("threshold") = 0.97,
           "\n"
           "This callback overfits the specified training metric to a threshold and\n"
           "stops training at the end of the first epoch whose value of the metric exceeds it.\n"
           " * monitored_metric: str - the name of a training metric to monitor.\n"
           " * threshold: float - training stops once the metric is above this value.\n");

  // Every argument but monitored_metric is optional; the defaults are passed in constructor order,
  // e.g. factor 0.2 and patience 10.
  py::class_<ReduceLROnPlateau, Callback, Shared<ReduceLROnPlateau>>(callbacks,
                                                                     "ReduceLROnPlateau")
      .def(py::init<const std::string&, float, uint32_t, uint32_t, float, uint32_t, bool>(),
           py::arg("monitored_metric"), py::arg("factor") = 0.2, py::arg("patience") = 10,
           py::arg("n_total_lr_updates") = 10, py::arg("min_delta") = 0.0,
           py::arg("cooldown") = 0, py::arg("verbose") = false);

  // The two std::optional parameters accept None from Python through pybind11/stl.h, and their
  // std::nullopt defaults make None the value when they are omitted.
  py::class_<EarlyStopCheckpoint, Callback, Shared<EarlyStopCheckpoint>>(callbacks,
                                                                         "EarlyStopCheckpoint")
      .def(py::init<std::string, std::optional<std::string>, uint32_t, uint32_t, float, float,
                    std::string, std::optional<double>>(),
           py::arg("model_save_path"), py::arg("monitored_metric") = std::nullopt,
           py::arg("patience") = 2, py::arg("max_lr_adjustments") = 2,
           py::arg("lr_multiplier") = 0.5, py::arg("min_delta") = 0.0,
           py::arg("compare_against") = "prev", py::arg("time_out") = std::nullopt,
           "\n"
           "This callback monitors a validation metric and gives users a means to configure \n"
           "their model training based on that metric: it saves the model whenever the metric \n"
           "is at least as good as its best value so far, lowers the learning rate when the \n"
           "metric stops improving, and terminates training when it cannot improve further.\n"
           "Arguments:\n"
           " * model_save_path: str - the file the best model is saved to.\n"
           " * monitored_metric: Optional[str] - the validation metric to monitor; when not \n"
           "   given, the only validation metric of the training config is used.\n"
           " * patience: int - the number of consecutive epochs without improvement after \n"
           "   which the learning rate is lowered (or training is terminated). Defaults to 2.\n"
           " * max_lr_adjustments: int - the number of times the learning rate may be lowered \n"
           "   before training is terminated. Defaults to 2.\n"
           " * lr_multiplier: float - the factor applied to the learning rate at each \n"
           "   adjustment. Defaults to 0.5.\n"
           " * min_delta: float - the smallest change of the metric that counts as an \n"
           "   improvement. Defaults to 0.\n"
           " * compare_against: str - 'prev' to compare with the previous epoch's value, \n"
           "   'best' to compare with the best value so far. Defaults to 'prev'.\n"
           " * time_out: Optional[float] - a limit on the total training time in seconds; it \n"
           "   takes effect at whole epochs: training stops at the end of the first epoch \n"
           "   after the limit is passed. Defaults to no limit.\n");
}

}  // namespace

// Creates the submodule under the given module, so these classes are reached as that module's
// callbacks attribute.
void createCallbacksSubmodule(py::module_& module) {
  py::module_ callbacks = module.def_submodule("callbacks");
  // No constructor: neither Callback nor a Python subclass of it can be instantiated.
  py::class_<Callback, PyGraphCallback, Shared<Callback>>(callbacks, "Callback");
  // Callback is registered just above because the classes bound in bindCallbacks name it as their
  // base; pybind11 raises when a named base type is not yet registered.
  bindSchedules(callbacks);
  bindCallbacks(callbacks);
}

}  // namespace lumora::tarn::python
