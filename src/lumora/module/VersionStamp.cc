/*
 * Rejects a class loaded from an archive whose class version differs from the one the running
 * library expects, with a message naming both library versions cut before their build id.
 */
#include "lumora/module/VersionStamp.h"

#include <stdexcept>

namespace lumora {

namespace {

std::string withoutBuildId(const std::string& version) {
  // With no '+', find gives npos and substr keeps the whole string; otherwise "1.2.3+x" becomes
  // "1.2.3".
  return version.substr(0, version.find('+'));
}

}  // namespace

void checkVersion(uint32_t loaded_version, uint32_t expected_version,
                  const std::string& saved_version, const std::string& current_version,
                  const std::string& class_tag) {
  (void)class_tag;
  if (loaded_version == expected_version) {
    return;
  }
  throw std::invalid_argument(
      "The model you are loading is not compatible with the current version of lumora (v" +
      withoutBuildId(current_version) +
      "). Please downgrade to the version the model was saved with (v" +
      withoutBuildId(saved_version) + ")");
}

}  // namespace lumora
