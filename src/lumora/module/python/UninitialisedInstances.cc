#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lumora/module/python/Bindings.h"

namespace py = pybind11;

// The guard works on the binding layer's own records (type infos, function records, the instance
// layout), as pybind11 3.1 defines them; requirements-dev.txt and pyproject.toml pin that version.
#if PYBIND11_VERSION_MAJOR != 3 || PYBIND11_VERSION_MINOR != 1
#error "The uninitialised-instance guard needs pybind11 3.1 (pybind11==3.1.0, as requirements-dev.txt and pyproject.toml pin it), but another version was found."
#else

namespace lumora::python {

namespace {

constexpr const char* kNeverInitialised =
    "This object was never initialised: create it with its constructor, load or a pickle.";

/// How deep the arguments of a failed call are searched: a dict of lists of objects is the
/// deepest argument the module takes.
constexpr int kArgumentDepth = 3;

using FastCallDispatcher = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);

/** Names the binding layer's shared call entry point, which only subclasses may see. */
struct DispatcherAccess : py::cpp_function {
  static FastCallDispatcher original() { return &DispatcherAccess::dispatcher; }
};

FastCallDispatcher layer_dispatcher = nullptr;

/// The base of every instance of a bound class.
PyTypeObject* instance_base = nullptr;

/**
 * The binding layer allocates this only to hold a value that no constructor has placed, just
 * before it hands the value to a function: exactly the case of an instance made by `__new__`
 * alone. Every use of such an instance by reference, at any depth of an argument, ends here.
 */
void* refuseAllocation(size_t /*size*/) { throw py::type_error(kNeverInitialised); }

/// True when `object` is an instance of a bound class whose value no constructor has placed.
bool isNeverInitialised(PyObject* object) {
  if (!PyObject_TypeCheck(object, instance_base)) {
    return false;
  }
  auto* instance = reinterpret_cast<py::detail::instance*>(object);
  if (instance->simple_layout) {
    return instance->simple_value_holder[0] == nullptr && !instance->simple_holder_constructed;
  }
  for (const auto& value_and_holder : py::detail::values_and_holders(instance)) {
    if (value_and_holder.value_ptr() == nullptr && !value_and_holder.holder_constructed()) {
      return true;
    }
  }
  return false;
}

/// Searches `object` and the items of the lists, tuples and dicts in it, `depth` levels down.
/// Calls no Python code, so the pending error stays as it is.
bool holdsNeverInitialised(PyObject* object, int depth) {
  if (isNeverInitialised(object)) {
    return true;
  }
  if (depth == 0) {
    return false;
  }
  if (PyList_Check(object) || PyTuple_Check(object)) {
    PyObject** items = PySequence_Fast_ITEMS(object);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(object); i++) {
      if (holdsNeverInitialised(items[i], depth - 1)) {
        return true;
      }
    }
  } else if (PyDict_Check(object)) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(object, &position, &key, &value)) {
      if (holdsNeverInitialised(key, depth - 1) || holdsNeverInitialised(value, depth - 1)) {
        return true;
      }
    }
  }
  return false;
}

/**
 * Calls the binding layer's dispatcher. A call that failed is looked at again: when one of its
 * arguments from `first` on (positional, then keyword values) was never initialised, that is the
 * error reported, whatever the layer's argument conversion made of it (a conversion to a held
 * type reports only a failed cast, an overload mismatch only the types). Successful calls pay one
 * indirection.
 */
PyObject* dispatchAndExplain(PyObject* self, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames, size_t first) {
  PyObject* result = layer_dispatcher(self, args, nargsf, kwnames);
  if (result != nullptr) {
    return result;
  }
  const size_t num_args = static_cast<size_t>(PyVectorcall_NARGS(nargsf)) +
                          (kwnames != nullptr ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
  for (size_t i = first; i < num_args; i++) {
    if (holdsNeverInitialised(args[i], kArgumentDepth)) {
      PyErr_SetString(PyExc_TypeError, kNeverInitialised);
      break;
    }
  }
  return nullptr;
}

PyObject* guardedFunction(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return dispatchAndExplain(self, args, nargsf, kwnames, 0);
}

/// A constructor's own `self` is uninitialised by design: only its other arguments are looked at.
PyObject* guardedConstructor(PyObject* self, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) {
  return dispatchAndExplain(self, args, nargsf, kwnames, 1);
}

/// A method's `self` is checked before the call, since a method that takes `self` as a plain
/// object may never convert it.
PyObject* guardedMethod(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  if (PyVectorcall_NARGS(nargsf) > 0 && isNeverInitialised(args[0])) {
    PyErr_SetString(PyExc_TypeError, kNeverInitialised);
    return nullptr;
  }
  return dispatchAndExplain(self, args, nargsf, kwnames, 1);
}

PyCFunction asMethodPointer(FastCallDispatcher dispatcher) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatcher));
}

/// Routes `function` through a guard when it is a function of the binding layer.
void guardFunction(PyObject* function) {
  if (function == nullptr || !PyCFunction_Check(function)) {
    return;
  }
  PyObject* self = PyCFunction_GET_SELF(function);
  if (self == nullptr || !py::detail::is_function_record_PyObject(self)) {
    return;
  }
  // One method table entry serves all overloads of a name, which are all methods or all not; it
  // is replaced once.
  PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
  if (definition->ml_meth != asMethodPointer(layer_dispatcher)) {
    return;
  }
  const py::detail::function_record* record = py::detail::function_record_ptr_from_PyObject(self);
  if (record->is_constructor) {
    definition->ml_meth = asMethodPointer(guardedConstructor);
  } else if (record->is_method) {
    definition->ml_meth = asMethodPointer(guardedMethod);
  } else {
    definition->ml_meth = asMethodPointer(guardedFunction);
  }
}

/// Guards the functions behind a class attribute: plain and instance methods, static methods
/// and the accessors of properties.
void guardAttribute(py::handle attribute) {
  PyObject* object = attribute.ptr();
  if (PyInstanceMethod_Check(object)) {
    guardFunction(PyInstanceMethod_GET_FUNCTION(object));
  } else if (PyObject_TypeCheck(object, &PyStaticMethod_Type) ||
             PyObject_TypeCheck(object, &PyClassMethod_Type)) {
    guardFunction(attribute.attr("__func__").ptr());
  } else if (PyObject_TypeCheck(object, &PyProperty_Type)) {
    guardFunction(attribute.attr("fget").ptr());
    guardFunction(attribute.attr("fset").ptr());
  } else {
    guardFunction(object);
  }
}

void guardModule(py::module_ module, std::unordered_set<PyObject*>& seen) {
  if (!seen.insert(module.ptr()).second) {
    return;
  }
  const std::string prefix = module.attr("__name__").cast<std::string>() + ".";
  for (auto [name, value] : py::reinterpret_borrow<py::dict>(module.attr("__dict__"))) {
    if (PyModule_Check(value.ptr())) {
      const std::string child = value.attr("__name__").cast<std::string>();
      if (child.compare(0, prefix.size(), prefix) == 0) {
        guardModule(py::reinterpret_borrow<py::module_>(value), seen);
      }
    } else {
      guardFunction(value.ptr());
    }
  }
}

/// The classes this module registered: those named under it, and its module-local ones.
std::vector<py::detail::type_info*> moduleTypes(const std::string& module_name) {
  std::vector<py::detail::type_info*> types;
  const std::string prefix = module_name + ".";
  py::detail::with_internals([&](py::detail::internals& internals) {
    for (const auto& [type, infos] : internals.registered_types_py) {
      if (std::string_view(type->tp_name).substr(0, prefix.size()) == prefix) {
        types.insert(types.end(), infos.begin(), infos.end());
      }
    }
  });
  for (const auto& [cpp_type, info] : py::detail::get_local_internals().registered_types_cpp) {
    types.push_back(info);
  }
  return types;
}

}  // namespace

void refuseUninitialisedInstances(py::module_& module) {
  layer_dispatcher = DispatcherAccess::original();
  instance_base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
  std::unordered_set<py::detail::type_info*> guarded;
  for (py::detail::type_info* info : moduleTypes(module.attr("__name__").cast<std::string>())) {
    if (!guarded.insert(info).second) {
      continue;
    }
    info->operator_new = refuseAllocation;
    for (auto [name, attribute] : py::reinterpret_borrow<py::dict>(info->type->tp_dict)) {
      guardAttribute(attribute);
    }
  }
  std::unordered_set<PyObject*> seen;
  guardModule(module, seen);
}

}  // namespace lumora::python

#endif  // pybind11 3.1
