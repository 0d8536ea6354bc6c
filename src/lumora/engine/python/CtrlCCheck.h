#pragma once

#include <pybind11/pybind11.h>

namespace lumora::tarn::python {

/**
 * The interrupt check of every trainer made on behalf of a Python call: runs the interpreter's
 * pending signal handlers and, when one raised (KeyboardInterrupt from Ctrl-C, or any exception
 * of a Python handler), throws that Python exception as `pybind11::error_already_set`. The
 * trainer calls it after every batch and lets the exception through, so a run stops after the
 * batch in which the signal arrived. Stateless; call it on the thread of the Python call.
 */
struct CtrlCCheck {
  void operator()() const {
    // Re-entrant: the calling thread normally holds the lock already, but a caller that released
    // it around training must not run handlers without it.
    pybind11::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
      throw pybind11::error_already_set();
    }
  }
};

}  // namespace lumora::tarn::python
