// lumora_scramble_config <in.json> <out>
//
// Writes <in.json> as a stored model configuration file: byte i XORed with byte i mod 100 of the
// build's key (the LUMORA_MODEL_CONFIG_KEY cache variable), the inverse of what the library does
// when it loads a configuration file. The input must be valid JSON, so that an already scrambled
// file is not scrambled twice by mistake. Exits 0 on success, 1 on an error, 2 on bad usage.
//
// The key is compiled in separately from the library on purpose: a file this program writes and
// the library reads back shows that both builds agree on the key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#ifndef LUMORA_MODEL_CONFIG_KEY
#error "LUMORA_MODEL_CONFIG_KEY (200 hexadecimal digits) must be defined by the build"
#endif

namespace {

constexpr size_t kKeyBytes = 100;
static_assert(sizeof(LUMORA_MODEL_CONFIG_KEY) == 2 * kKeyBytes + 1);

uint8_t hexValue(char digit) {
  if (digit >= '0' && digit <= '9') {
    return static_cast<uint8_t>(digit - '0');
  }
  if (digit >= 'a' && digit <= 'f') {
    return static_cast<uint8_t>(digit - 'a' + 10);
  }
  return static_cast<uint8_t>(digit - 'A' + 10);
}

std::array<uint8_t, kKeyBytes> key() {
  constexpr const char* kHex = LUMORA_MODEL_CONFIG_KEY;
  std::array<uint8_t, kKeyBytes> bytes{};
  for (size_t i = 0; i < kKeyBytes; i++) {
    bytes[i] = static_cast<uint8_t>(hexValue(kHex[2 * i]) << 4 | hexValue(kHex[2 * i + 1]));
  }
  return bytes;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error("cannot open '" + path + "'");
  }
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: lumora_scramble_config <in.json> <out>\n";
    return 2;
  }
  try {
    std::string text = readFile(argv[1]);
    if (!nlohmann::json::accept(text)) {
      throw std::runtime_error(std::string("'") + argv[1] + "' is not valid JSON");
    }
    const std::array<uint8_t, kKeyBytes> bytes = key();
    for (size_t i = 0; i < text.size(); i++) {
      text[i] = static_cast<char>(static_cast<uint8_t>(text[i]) ^ bytes[i % kKeyBytes]);
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      throw std::runtime_error(std::string("cannot write '") + argv[2] + "'");
    }
  } catch (const std::exception& e) {
    std::cerr << "lumora_scramble_config: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
