#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "lumora/module/python/Bindings.h"

namespace py = pybind11;

namespace lumora::python {

namespace {

/// The Python exception type the binding layer gives `error`.
PyObject* pythonTypeOf(const std::exception& error) {
  const std::exception* pointer = &error;
  if (dynamic_cast<const py::builtin_exception*>(pointer) != nullptr) {
    if (dynamic_cast<const py::stop_iteration*>(pointer) != nullptr) {
      return PyExc_StopIteration;
    }
    if (dynamic_cast<const py::index_error*>(pointer) != nullptr) {
      return PyExc_IndexError;
    }
    if (dynamic_cast<const py::key_error*>(pointer) != nullptr) {
      return PyExc_KeyError;
    }
    if (dynamic_cast<const py::value_error*>(pointer) != nullptr) {
      return PyExc_ValueError;
    }
    if (dynamic_cast<const py::type_error*>(pointer) != nullptr) {
      return PyExc_TypeError;
    }
    if (dynamic_cast<const py::buffer_error*>(pointer) != nullptr) {
      return PyExc_BufferError;
    }
    if (dynamic_cast<const py::import_error*>(pointer) != nullptr) {
      return PyExc_ImportError;
    }
    if (dynamic_cast<const py::attribute_error*>(pointer) != nullptr) {
      return PyExc_AttributeError;
    }
    return PyExc_RuntimeError;
  }
  if (dynamic_cast<const std::bad_alloc*>(pointer) != nullptr) {
    return PyExc_MemoryError;
  }
  if (dynamic_cast<const std::domain_error*>(pointer) != nullptr ||
      dynamic_cast<const std::invalid_argument*>(pointer) != nullptr ||
      dynamic_cast<const std::length_error*>(pointer) != nullptr ||
      dynamic_cast<const std::range_error*>(pointer) != nullptr) {
    return PyExc_ValueError;
  }
  if (dynamic_cast<const std::out_of_range*>(pointer) != nullptr) {
    return PyExc_IndexError;
  }
  if (dynamic_cast<const std::overflow_error*>(pointer) != nullptr) {
    return PyExc_OverflowError;
  }
  return PyExc_RuntimeError;
}

/**
 * Messages that quote input (a row, a header, a token read from a file) may hold bytes that are
 * not UTF-8. Python's text from such a message would fail to decode and replace the error with
 * a decoding error; here those bytes are escaped instead (`\xff`), under the type the error
 * would have had. Every other exception goes on to the layer's usual translation unchanged.
 */
void escapeUndecodableMessages(std::exception_ptr pending) {
  try {
    std::rethrow_exception(pending);
  } catch (const py::error_already_set&) {
    throw;
  } catch (const std::exception& error) {
    const char* text = error.what();
    const auto size = static_cast<Py_ssize_t>(std::strlen(text));
    PyObject* message = PyUnicode_DecodeUTF8(text, size, "strict");
    if (message != nullptr) {
      Py_DECREF(message);
      throw;
    }
    PyErr_Clear();
    message = PyUnicode_DecodeUTF8(text, size, "backslashreplace");
    if (message == nullptr) {
      return;
    }
    PyErr_SetObject(pythonTypeOf(error), message);
    Py_DECREF(message);
  }
}

}  // namespace

void registerExceptionTranslation() {
  py::register_local_exception_translator(escapeUndecodableMessages);
}

}  // namespace lumora::python
