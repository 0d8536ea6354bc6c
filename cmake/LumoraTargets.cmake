# Shared compile settings, attached to every lumora target through INTERFACE libraries.

add_library(lumora_warnings INTERFACE)
# Dependencies are system includes, so only the project's own code warns. One exception needs
# code: GCC 12 reports false maybe-uninitialized warnings inside its own AVX-512 intrinsics when
# it inlines Eigen's kernels; src/lumora/module/eigen.h silences them around Eigen's headers only,
# and every source includes Eigen through it.
target_compile_options(lumora_warnings INTERFACE
  -Wall
  -Wextra
  # Parameter names are kept in overrides of virtual interfaces for documentation.
  -Wno-unused-parameter)

add_library(lumora_options INTERFACE)
target_compile_features(lumora_options INTERFACE cxx_std_20)
target_compile_options(lumora_options INTERFACE $<$<CONFIG:Release>:-O3>)
if(LUMORA_NATIVE)
  # The hot kernels rely on the compiler vectorising for the widest SIMD the CPU has.
  target_compile_options(lumora_options INTERFACE -march=native)
endif()
if(LUMORA_SANITIZE)
  target_compile_options(lumora_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
  target_compile_definitions(lumora_options INTERFACE LUMORA_DEBUG_CHECKS=1)
  target_link_options(lumora_options INTERFACE -fsanitize=address,undefined)
endif()
if(LUMORA_FUZZ)
  # Coverage instrumentation for libFuzzer in every core object; the harnesses link the fuzzer
  # runtime itself (tests/fuzz/).
  target_compile_options(lumora_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -g
    # The instrumentation keeps clang from vectorising the `omp simd` loops; that is expected.
    -Wno-pass-failed)
  target_compile_definitions(lumora_options INTERFACE LUMORA_DEBUG_CHECKS=1)
  target_link_options(lumora_options INTERFACE -fsanitize=address,undefined)
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_compile_definitions(lumora_options INTERFACE LUMORA_DEBUG_CHECKS=1)
endif()

# Dependencies every core object library uses.
add_library(lumora_deps INTERFACE)
target_include_directories(lumora_deps INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(lumora_deps INTERFACE
  lumora_options
  OpenMP::OpenMP_CXX
  cereal::cereal
  fmt::fmt
  spdlog::spdlog
  nlohmann_json::nlohmann_json
  Eigen3::Eigen
  PkgConfig::utf8proc)

# lumora_add_core(<subsystem> <sources...>) defines the OBJECT library lumora_<subsystem>.
# Object libraries are linked directly into both the extension and the test binary so that
# static registrations (archive type names) are never dropped by the linker.
set_property(GLOBAL PROPERTY LUMORA_CORE_TARGETS "")
set_property(GLOBAL PROPERTY LUMORA_PYTHON_SOURCES "")

function(lumora_add_core name)
  if(NOT ARGN)
    return()  # a subsystem whose core has not been written yet
  endif()
  add_library(lumora_${name} OBJECT ${ARGN})
  target_link_libraries(lumora_${name} PUBLIC lumora_deps PRIVATE lumora_warnings)
  set_property(GLOBAL APPEND PROPERTY LUMORA_CORE_TARGETS lumora_${name})
endfunction()

# lumora_add_bindings(<sources...>) adds binding sources compiled into _lumora only.
function(lumora_add_bindings)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs "${src}" ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY LUMORA_PYTHON_SOURCES "${abs}")
  endforeach()
endfunction()

# The 100-byte XOR key of model configuration files, as 200 hexadecimal digits. Scrambling only
# keeps configurations from being read or edited casually: the key is in every build of the
# library, so this is obfuscation, not protection. Files scrambled under one key read as noise
# under another, so the test tools take the same value. The value is never printed.
set(LUMORA_MODEL_CONFIG_KEY
  "c21e953531e4c7f14fefdf2a7ad856769f5b70db8fd280dec3f560d0d2fabf462b37df3666a5580cc4f6cefa2a444a7f1d05930e1df384abaa0f4cbab7a479692d698eafda32a6dce8e92dd60dccf3d20096f20ff3954b738874ca6b35d75e7a841d9b02"
  CACHE STRING "Key of model configuration files: 200 hexadecimal digits (100 bytes)")
mark_as_advanced(LUMORA_MODEL_CONFIG_KEY)
if(NOT LUMORA_MODEL_CONFIG_KEY MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "LUMORA_MODEL_CONFIG_KEY must consist of hexadecimal digits only")
endif()
string(LENGTH "${LUMORA_MODEL_CONFIG_KEY}" lumora_model_config_key_length)
if(NOT lumora_model_config_key_length EQUAL 200)
  message(FATAL_ERROR "LUMORA_MODEL_CONFIG_KEY must have 200 hexadecimal digits")
endif()
# Passed only to the sources that scramble or unscramble, never to every object.
set(LUMORA_MODEL_CONFIG_KEY_DEFINITION "LUMORA_MODEL_CONFIG_KEY=\"${LUMORA_MODEL_CONFIG_KEY}\"")
