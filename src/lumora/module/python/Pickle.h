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
 * Builds the `__getstate__`/`__setstate__` pair of a class whose pickle is exactly the bytes of
 * its stream save. `save(const T&, std::ostream&)` writes an object; `load(std::istream&)`
 * returns a std::shared_ptr<T>. Unpickling reads the bytes object in place through a Membuf, with
 * the buffer's bounds known to the loader, so a truncated state fails and creates nothing.
 * Register with `.def(getPickleFunction<T>(save, load))`. A state that is not bytes raises
 * TypeError.
 */
template <class T, class Save, class Load>
auto getPickleFunction(Save save, Load load) {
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
