#pragma once

#include <pybind11/pybind11.h>

#include <istream>
#include <memory>
#include <sstream>
#include <utility>

#include "lumora/module/archive_utils.h"
#include "lumora/module/python/Membuf.h"

namespace lumora::tarn::python {

/**
 * Makes every method called on an instance of the bound class `T` that was never initialised
 * (made by `T.__new__(T)`, or by a pickle that never sets its state) raise TypeError. The binding
 * layer would otherwise hand such a method uninitialised memory as the object. Call after the
 * class is registered.
 */
template <class T>
void refuseUninitialisedInstances() {
  pybind11::detail::type_info* info = pybind11::detail::get_type_info(typeid(T));
  if (info == nullptr) {
    return;
  }
  // The layer's only use of this allocator is to make room for a value that no constructor has
  // placed: exactly the uninitialised case.
  info->operator_new = [](size_t) -> void* {
    throw pybind11::type_error(
        "This object was never initialised: create it with its constructor, load or a pickle.");
  };
}

/**
 * Builds the `__getstate__`/`__setstate__` pair of a class whose pickle is exactly the bytes of
 * its stream save. `save(const T&, std::ostream&)` writes an object; `load(std::istream&)`
 * returns a std::shared_ptr<T>. Unpickling reads the bytes object in place through a Membuf, with
 * the buffer's bounds known to the loader, so a truncated state fails and creates nothing.
 * Register with `.def(getPickleFunction<T>(save, load))`; instances that were never
 * initialised are refused (`refuseUninitialisedInstances`). A state that is not bytes raises
 * TypeError.
 */
template <class T, class Save, class Load>
auto getPickleFunction(Save save, Load load) {
  refuseUninitialisedInstances<T>();
  return pybind11::pickle(
      [save](const T& object) {
        std::ostringstream out(std::ios::binary);
        save(object, out);
        return pybind11::bytes(std::move(out).str());
      },
      [load](const pybind11::bytes& state) -> std::shared_ptr<T> {
        pybind11::buffer_info info = pybind11::buffer(state).request();
        Membuf buffer(static_cast<const char*>(info.ptr), static_cast<size_t>(info.size));
        std::istream in(&buffer);
        archive::InputScope scope(in);
        return load(in);
      });
}

}  // namespace lumora::tarn::python
