#pragma once

/**
 * Eigen, for every source of the project: include it through this header, not directly.
 *
 * Eigen is a system include, yet GCC 12 still reports false maybe-uninitialized warnings inside
 * its own AVX-512 intrinsics (the deliberately undefined `_mm512_undefined_*` values) whenever it
 * inlines Eigen's vectorised kernels with -march=native. The warning is silenced for the code of
 * these headers only, so the project's own code keeps it.
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <Eigen/Dense>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
