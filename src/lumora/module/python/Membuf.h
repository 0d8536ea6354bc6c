#pragma once

#include <cstddef>
#include <streambuf>

namespace lumora::tarn::python {

/**
 * A read-only stream buffer over bytes it does not own (the state of an unpickled object).
 * Reading advances through [start, start + length) and reports end of file at its end; writing,
 * putting back past the start and seeking fail as the standard base does. The bytes must stay
 * unchanged and alive while a stream reads them.
 */
class Membuf : public std::streambuf {
 public:
  Membuf(const char* start, size_t length) {
    // The get area is only ever read; the const_cast satisfies the streambuf interface.
    char* begin = const_cast<char*>(start);
    setg(begin, begin, begin + length);
  }
};

}  // namespace lumora::tarn::python
