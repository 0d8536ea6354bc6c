#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace lumora {

/**
 * A structure too large for this machine. Derives from std::bad_alloc, so Python sees a
 * MemoryError, with a message that names what was asked for.
 */
class AllocationTooLarge : public std::bad_alloc {
 public:
  explicit AllocationTooLarge(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// Bytes of physical memory of this machine; UINT64_MAX when the system does not say.
uint64_t physicalMemoryBytes();

/**
 * Throws AllocationTooLarge naming `what` when `num_bytes` exceed the machine's physical memory.
 * Constructors call it with their total size (computed in 64 bits) before allocating, so a size
 * that can never be built fails at once instead of after filling gigabytes.
 */
void checkAllocatable(uint64_t num_bytes, std::string_view what);

/// `a` × `b`, saturating at UINT64_MAX instead of wrapping.
uint64_t saturatingMultiply(uint64_t a, uint64_t b);

}  // namespace lumora
