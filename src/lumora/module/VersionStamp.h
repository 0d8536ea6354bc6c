#pragma once

#include <cereal/types/string.hpp>
#include <cstdint>
#include <string>

#include "lumora/module/Version.h"
#include "lumora/module/archive_utils.h"

namespace lumora {

/**
 * Compares the class version read from an archive with the version the running library
 * expects. On a difference throws std::invalid_argument naming both library versions (each cut
 * before its "+"). `class_tag` names the class at the call site; it is neither compared nor saved.
 */
void checkVersion(uint32_t loaded_version, uint32_t expected_version,
                  const std::string& saved_version, const std::string& current_version,
                  const std::string& class_tag);

/**
 * The version stamp of a versioned class, called first in its cereal `serialize(archive,
 * version)`. Saving writes `libraryVersion` as a string; loading reads the saved string and
 * checks the class version the archive read against `expected_version` before any member is
 * read.
 */
template <class Archive>
void versionStamp(Archive& archive, uint32_t version, uint32_t expected_version,
                  const std::string& class_tag) {
  std::string saved_version = libraryVersion;
  if constexpr (Archive::is_loading::value) {
    archive::loadString(archive, saved_version, class_tag, "version");
  } else {
    archive(saved_version);
  }
  checkVersion(version, expected_version, saved_version, libraryVersion, class_tag);
}

}  // namespace lumora
