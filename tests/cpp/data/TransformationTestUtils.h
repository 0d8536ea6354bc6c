#pragma once

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lumora/data/ColumnMap.h"
#include "lumora/data/Transformation.h"
#include "lumora/data/ValueColumn.h"
#include "lumora/module/archive_utils.h"

namespace lumora::data::test {

/// A map of one string column `name`.
inline ColumnMap stringMap(const std::string& name, std::vector<std::string> values) {
  return ColumnMap({{name, ValueColumn<std::string>::make(std::move(values))}});
}

/// The bytes of `transformation` saved polymorphically.
inline std::string savePolymorphic(const TransformationPtr& transformation) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    archive(transformation);
  }
  return out.str();
}

/// A transformation read back from `bytes` with the bounded readers.
inline TransformationPtr loadPolymorphic(const std::string& bytes) {
  std::istringstream in(bytes);
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  return archive::loadPolymorphic<Transformation>(archive, "test", "transformation");
}

/// The saved body alone (no type record), as the concrete class writes it.
template <class T>
std::string saveBody(const T& transformation) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    transformation.save(archive);
  }
  return out.str();
}

}  // namespace lumora::data::test
