/*
 * Defines the `_lumora` extension module's entry point and what it registers. `PyInit__lumora`
 * first rejects an interpreter whose version differs from the one it was compiled against. It then
 * creates the module and hands it to `initModule`, turning any Python or C++ exception into an
 * ImportError. `initModule` adds the top-level functions and the version, then builds the
 * submodules in a fixed order. Only after all of that does it install the uninitialised-instance
 * guard and the exception translation, since the guard walks the classes and functions already
 * registered under the module's name.
 */
#include <Python.h>
#include <pybind11/pybind11.h>

#include "lumora/automl/model/python/Bindings.h"
#include "lumora/data/python/Bindings.h"
#include "lumora/dataset/python/Bindings.h"
#include "lumora/engine/python/Bindings.h"
#include "lumora/graph/python/Bindings.h"
#include "lumora/hashing/python/Bindings.h"
#include "lumora/module/Random.h"
#include "lumora/module/Version.h"
#include "lumora/module/interpreter_version.h"
#include "lumora/module/parallel.h"
#include "lumora/module/python/Bindings.h"
#include "lumora/search/python/Bindings.h"

namespace py = pybind11;

namespace lumora::python {

void initModule(py::module_& module) {
  module.def(
      "set_global_num_threads",
      [](int max_num_threads) {
        // The OpenMP runtime crashes or exits the process on huge team sizes instead of failing.
        constexpr int kMaxNumThreads = 4096;
        // Both ends are inclusive: 1 and 4096 pass, while 0, negative values or 5000 raise
        // ValueError and leave the current limit unchanged.
        if (max_num_threads < 1 || max_num_threads > kMaxNumThreads) {
          throw py::value_error("max_num_threads must be between 1 and " +
                                std::to_string(kMaxNumThreads) + ", got " +
                                std::to_string(max_num_threads) + ".");
        }
        setThreadLimit(max_num_threads);
      },
      py::arg("max_num_threads"),
      "Set the maximum number of threads to use to any future calls to the lumora library. "
      "The limit holds for the whole process, whichever thread calls into the library. A "
      "process forked after the forking thread has run a call on several threads runs the "
      "library on one thread, and this function leaves it there: the threads of the parent's "
      "teams do not survive the fork.");
  module.attr("__version__") = py::str(libraryVersion);
  module.def(
      "set_seed", [](uint32_t seed) { setGlobalSeed(seed); }, py::arg("seed"));

  createLoggingSubmodule(module);
  dataset::python::createDatasetSubmodule(module,
                                          automl::python::createColdStartDataSourceBindings);
  createTelemetrySubmodule(module);

  py::module_ data = module.def_submodule("data");
  data::python::createDataSubmodule(data);

  hashing::python::createHashingSubmodule(module);

  py::module_ tarn = module.def_submodule("tarn");
  tarn::python::createTrainConfigBindings(tarn);
  tarn::python::createTarnNnSubmodule(tarn);
  tarn::python::createCallbacksSubmodule(tarn);
  // The model's signatures name the factory, the cold-start metadata, the column types and the
  // temporal configs: register those classes first.
  automl::python::declareModelsSubmodule(tarn);
  automl::python::declareDistributedPreprocessingSubmodule(tarn);
  automl::python::declareTypesSubmodule(tarn);
  automl::python::declareTemporalSubmodule(tarn);
  automl::python::createAxmModelBindings(tarn);
  automl::python::createModelsSubmodule(tarn);
  automl::python::createDistributedPreprocessingSubmodule(tarn);
  automl::python::createTypesSubmodule(tarn);
  automl::python::createTemporalSubmodule(tarn);

  search::python::createSearchSubmodule(module);

  py::module_ tarn_v2 = module.def_submodule("tarn_v2");
  tarn::python::createTarnV2NnSubmodule(tarn_v2);
  // `train` nests under `tarn_v2`, so its bindings appear as `tarn_v2.train`.
  py::module_ train = tarn_v2.def_submodule("train");
  tarn::python::createTrainerBindings(train);
  tarn::python::createTrainCallbacksSubmodule(train);
  tarn::python::createDistributedTrainingBindings(train);

  // Over everything registered above.
  refuseUninitialisedInstances(module);
  registerExceptionTranslation();
}

}  // namespace lumora::python

// Two macro levels make the argument expand before it is stringified, so `PY_MINOR_VERSION`
// becomes its numeric value rather than its own name; for major 3 and minor 11 the pieces join to
// "3.11".
#define LUMORA_STRINGIFY(x) #x
#define LUMORA_TO_STRING(x) LUMORA_STRINGIFY(x)

extern "C" PYBIND11_EXPORT PyObject* PyInit__lumora();

extern "C" PYBIND11_EXPORT PyObject* PyInit__lumora() {
  // The module is built for one interpreter release: refuse any other before touching anything.
  static constexpr const char* kCompiledVersion =
      LUMORA_TO_STRING(PY_MAJOR_VERSION) "." LUMORA_TO_STRING(PY_MINOR_VERSION);
  // A returned message means the versions differ; setting ImportError and returning null is how a
  // failed module initialisation is reported to the interpreter.
  if (auto mismatch = lumora::checkInterpreterVersion(kCompiledVersion, Py_GetVersion())) {
    PyErr_SetString(PyExc_ImportError, mismatch->c_str());
    return nullptr;
  }

  try {
    pybind11::detail::get_internals();
    // Static because the interpreter keeps a pointer to the module definition after this function
    // returns.
    static PyModuleDef module_def;
    auto module = py::module_::create_extension_module("_lumora", nullptr, &module_def);
    lumora::python::initModule(module);
    return module.ptr();
  } catch (py::error_already_set& e) {
    // The pending Python error becomes the cause of the ImportError; control then falls through to
    // return null.
    py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}
