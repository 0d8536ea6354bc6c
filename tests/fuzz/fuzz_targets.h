#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/**
 * The bodies of the fuzz harnesses. Each takes raw bytes, hands them to the library's own entry
 * points and swallows the exceptions a bad input is allowed to raise: whatever else happens (a
 * crash, a sanitizer report, a hang, an allocation beyond the limits) is a finding. The C++
 * tests call the same functions on the inputs kept under tests/fuzz/regressions/<harness>/.
 */
namespace lumora::fuzz {

/**
 * Saved forms. The first byte picks the loader (modulo `savedFormKinds().size()`), the rest is
 * the stream it reads.
 */
bool fuzzSavedForms(const uint8_t* data, size_t size);

/// Names of the loaders of `fuzzSavedForms`, in the order of the selector byte.
const std::vector<std::string>& savedFormKinds();

/// Compressed vectors: byte 0 picks dragon or count-sketch, the rest is the serialised buffer.
bool fuzzCompression(const uint8_t* data, size_t size);

/**
 * Text readers: byte 0 picks the reader (CSV line with each delimiter, a file source over the
 * bytes, SVM lines, click-through lines), byte 1 parameterises it, the rest is the text.
 */
bool fuzzTextParsers(const uint8_t* data, size_t size);

/// Tokenizers and UTF-8 decoding: byte 0 picks the tokenizer, byte 1 its k, the rest the text.
bool fuzzTokenizers(const uint8_t* data, size_t size);

/**
 * Model configurations: byte 0 holds the options (bit 0 scrambled, bit 1 an extra label input,
 * bits 2-7 the dimension of every input), the rest is the JSON text. Configurations with numbers
 * of 4096 or more, or powers of two ("range_pow", "log_embedding_block_size") of 16 or more, are
 * skipped: a large model is a valid request.
 */
bool fuzzModelConfig(const uint8_t* data, size_t size);

/// The harness names (fuzz_<name> binaries, regressions/<name>/ folders) with their functions.
struct Harness {
  const char* name;
  bool (*run)(const uint8_t*, size_t);
};
const std::vector<Harness>& harnesses();

}  // namespace lumora::fuzz
