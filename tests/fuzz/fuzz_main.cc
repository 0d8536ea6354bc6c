/*
 * libFuzzer entry point: looks up the harness named by the LUMORA_FUZZ_HARNESS macro once, on the
 * first input, and aborts if no harness has that name. The harness's accept result is ignored, and
 * 0 is always returned.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "fuzz_targets.h"

// One binary per harness: LUMORA_FUZZ_HARNESS is its name in `lumora::fuzz::harnesses()`.
namespace {

bool (*harnessFunction())(const uint8_t*, size_t) {
  for (const auto& harness : lumora::fuzz::harnesses()) {
    if (std::strcmp(harness.name, LUMORA_FUZZ_HARNESS) == 0) {
      return harness.run;
    }
  }
  std::cerr << "no fuzz harness named " << LUMORA_FUZZ_HARNESS << "\n";
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool (*const run)(const uint8_t*, size_t) = harnessFunction();
  run(data, size);
  return 0;
}
