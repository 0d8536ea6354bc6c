#pragma once

#include "lumora/engine/train/Callback.h"

namespace lumora::tarn::python {

/**
 * The Python-side alias of the first-generation `Callback`. `tarn.callbacks.Callback` binds no
 * constructor, so no Python subclass can be instantiated and every hook keeps the native
 * behaviour of the callback kinds; the alias only completes the class's registration.
 */
class PyGraphCallback : public Callback {
 public:
  using Callback::Callback;
};

}  // namespace lumora::tarn::python
