#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/train/DistributedComm.h"

namespace lumora::tarn::python {

/**
 * Trampoline of `DistributedComm` for communicators written in Python (`tarn_v2.train.
 * Communication`): `communicate` calls the Python method `communicate(model)` with the engine's
 * model (shared, as a `tarn_v2.nn.Model`) and `minNumBatches` calls `min_num_batches(num_batches)`
 * and converts its answer to an unsigned 64-bit integer. Each call takes the interpreter lock
 * (re-entrantly). A method the Python class does not define fails with "Tried to call pure
 * virtual function \"DistributedComm::<python name>\""; a Python exception raised by the method
 * passes through unchanged, and an answer that is not a non-negative int fails with pybind11's
 * cast error.
 *
 * Bound with pybind11's smart holder, so a `std::shared_ptr` that native code takes from a Python
 * subclass keeps the Python object, and with it the overrides, alive. No data of its own.
 */
class PyDistributedComm : public train::DistributedComm,
                          public pybind11::trampoline_self_life_support {
 public:
  using train::DistributedComm::DistributedComm;

  // The base is named by its injected (unqualified) name and the Python method names are given
  // explicitly: both end up in the error message a script sees.
  void communicate(const std::shared_ptr<nn::model::Model>& model) override {
    PYBIND11_OVERRIDE_PURE_NAME(void, DistributedComm, "communicate", communicate, model);
  }

  uint64_t minNumBatches(uint64_t num_batches) override {
    PYBIND11_OVERRIDE_PURE_NAME(uint64_t, DistributedComm, "min_num_batches", minNumBatches,
                                num_batches);
  }
};

}  // namespace lumora::tarn::python
