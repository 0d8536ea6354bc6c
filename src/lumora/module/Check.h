#pragma once

#include <stdexcept>
#include <string>

/**
 * Argument and state checks. `message` is any expression convertible to std::string and is
 * evaluated only when the check fails.
 */
#define LUMORA_CHECK_ARG(cond, message)        \
  do {                                         \
    if (!(cond)) {                             \
      throw std::invalid_argument(message);    \
    }                                          \
  } while (false)

#define LUMORA_CHECK_STATE(cond, message)      \
  do {                                         \
    if (!(cond)) {                             \
      throw std::runtime_error(message);       \
    }                                          \
  } while (false)

/// Internal invariant, checked only in Debug and sanitizer builds.
#if defined(LUMORA_DEBUG_CHECKS)
#define LUMORA_DCHECK(cond)                                                          \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      throw std::logic_error(std::string("Internal check failed: ") + #cond);        \
    }                                                                                \
  } while (false)
#else
#define LUMORA_DCHECK(cond) \
  do {                      \
  } while (false)
#endif
