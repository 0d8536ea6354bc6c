#pragma once

#include <pybind11/pybind11.h>

#include "lumora/engine/train/callbacks/Callback.h"

namespace lumora::tarn::python {

/**
 * Trampoline of `Callback` for callbacks written in Python (subclasses of
 * `tarn_v2.train.callbacks.Callback`): each of the six hooks calls the Python method of the same
 * meaning (`on_train_begin`, `on_train_end`, `on_epoch_begin`, `on_epoch_end`, `on_batch_begin`,
 * `on_batch_end`) with no arguments when the Python class defines it, ignoring its result, and
 * does nothing otherwise. Each call takes the interpreter lock (re-entrantly); a Python exception
 * raised by a hook passes through the trainer to its caller unchanged.
 *
 * Bound with pybind11's smart holder, so a `std::shared_ptr` that native code takes from a Python
 * subclass keeps the Python object, and with it the hooks, alive. No data of its own.
 */
class PyCallback : public train::callbacks::Callback,
                   public pybind11::trampoline_self_life_support {
 public:
  using train::callbacks::Callback::Callback;

  void onTrainBegin() override {
    PYBIND11_OVERRIDE_NAME(void, Callback, "on_train_begin", onTrainBegin, );
  }

  void onTrainEnd() override {
    PYBIND11_OVERRIDE_NAME(void, Callback, "on_train_end", onTrainEnd, );
  }

  void onEpochBegin() override {
    PYBIND11_OVERRIDE_NAME(void, Callback, "on_epoch_begin", onEpochBegin, );
  }

  void onEpochEnd() override {
    PYBIND11_OVERRIDE_NAME(void, Callback, "on_epoch_end", onEpochEnd, );
  }

  void onBatchBegin() override {
    PYBIND11_OVERRIDE_NAME(void, Callback, "on_batch_begin", onBatchBegin, );
  }

  void onBatchEnd() override {
    PYBIND11_OVERRIDE_NAME(void, Callback, "on_batch_end", onBatchEnd, );
  }
};

}  // namespace lumora::tarn::python
