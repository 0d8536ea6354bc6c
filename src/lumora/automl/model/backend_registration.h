#pragma once

#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>

/**
 * Registers backend `Class` of lumora::automl::axm for saving through an `AXMBackend` pointer,
 * under its qualified name "lumora::automl::axm::<Class>" (the name saved files carry). Used at
 * global scope in the backend's own source file.
 */
#define LUMORA_REGISTER_AXM_BACKEND(Class)                                                   \
  CEREAL_REGISTER_TYPE_WITH_NAME(lumora::automl::axm::Class, "lumora::automl::axm::" #Class) \
  CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::automl::axm::AXMBackend,                      \
                                       lumora::automl::axm::Class)

/// `LUMORA_REGISTER_AXM_BACKEND` for a backend whose saved body carries `Class::kVersion`.
#define LUMORA_REGISTER_VERSIONED_AXM_BACKEND(Class)                                      \
  CEREAL_CLASS_VERSION(lumora::automl::axm::Class, lumora::automl::axm::Class::kVersion) \
  LUMORA_REGISTER_AXM_BACKEND(Class)
