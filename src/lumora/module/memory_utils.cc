/*
 * Rejects, before anything is allocated, sizes larger than the machine's physical memory:
 * physicalMemoryBytes multiplies sysconf's page count by its page size through saturatingMultiply,
 * and checkAllocatable throws AllocationTooLarge when a request exceeds that total.
 */
#include "lumora/module/memory_utils.h"

#include <fmt/format.h>
#include <unistd.h>

#include <limits>

namespace lumora {

uint64_t physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // A failed or zero reading gives UINT64_MAX, so no size is ever refused on such a system.
  if (pages <= 0 || page_size <= 0) {
    return std::numeric_limits<uint64_t>::max();
  }
  return saturatingMultiply(static_cast<uint64_t>(pages), static_cast<uint64_t>(page_size));
}

void checkAllocatable(uint64_t num_bytes, std::string_view what) {
  const uint64_t available = physicalMemoryBytes();
  if (num_bytes > available) {
    throw AllocationTooLarge(
        fmt::format("{} needs {} bytes, more than the {} bytes of memory of this machine.", what,
                    num_bytes, available));
  }
}

uint64_t saturatingMultiply(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return product;
}

}  // namespace lumora
