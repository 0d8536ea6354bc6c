#pragma once

#include <cstdint>
#include <exception>

namespace lumora {

enum class Schedule { Static, Dynamic };

/**
 * Runs body(i) for i in [begin, end) in an OpenMP parallel loop. An exception thrown by an
 * iteration is stored under the process-wide unnamed critical section (a later one replaces an
 * earlier one); every other iteration still runs, and the stored exception is rethrown, with its
 * type, after the loop. Template so that the body inlines into the loop (hot path).
 */
template <class Body>
void parallelFor(int64_t begin, int64_t end, Body&& body, Schedule schedule = Schedule::Static) {
  std::exception_ptr error;
  if (schedule == Schedule::Static) {
#pragma omp parallel for schedule(static)
    for (int64_t i = begin; i < end; i++) {
      try {
        body(i);
      } catch (...) {
#pragma omp critical
        error = std::current_exception();
      }
    }
  } else {
#pragma omp parallel for schedule(dynamic)
    for (int64_t i = begin; i < end; i++) {
      try {
        body(i);
      } catch (...) {
#pragma omp critical
        error = std::current_exception();
      }
    }
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

}  // namespace lumora
