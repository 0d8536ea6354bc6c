// VectorHashTable save + load through a file against writing and reading the same number of
// bytes raw (fwrite/fread into fresh memory), both in one temporary folder. The table is the
// layout of a search index: 32 tables of 2^20 buckets without reservoir, 2M items inserted, so
// most buckets hold one to three labels and the saved form is mostly bucket counts (8 bytes per
// bucket) between short label lists. Figures are MB/s of file bytes, the best of a few runs.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_utils.h"
#include "lumora/hashtable/VectorHashTable.h"
#include "lumora/module/archive_utils.h"

namespace {

using Table = lumora::hashtable::VectorHashTable<uint32_t, false>;

constexpr uint32_t kNumTables = 32;
constexpr uint64_t kRange = uint64_t{1} << 20;
constexpr uint64_t kItems = 2'000'000;
constexpr int kRepetitions = 3;

uint64_t fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    throw std::runtime_error("cannot size " + path);
  }
  return static_cast<uint64_t>(in.tellg());
}

void writeRaw(const std::vector<char>& bytes, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fclose(file) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::unique_ptr<char[]> readRaw(uint64_t size, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  std::unique_ptr<char[]> copy(new char[size]);
  if (file == nullptr || std::fread(copy.get(), 1, size, file) != size) {
    throw std::runtime_error("cannot read " + path);
  }
  std::fclose(file);
  return copy;
}

}  // namespace

int main() {
  try {
    auto table = Table::make(kNumTables, kRange);
    std::mt19937 generator(7);
    std::vector<uint32_t> hashes(kItems * kNumTables);
    for (uint32_t& hash : hashes) {
      hash = generator() % kRange;
    }
    table->insertSequential(kItems, 0, hashes.data());

    lumora::bench::TempFolder folder;
    const std::string table_path = folder.file("table");
    const std::string raw_path = folder.file("raw");
    auto fresh = [&] {
      std::remove(table_path.c_str());
      std::remove(raw_path.c_str());
      ::sync();
    };
    auto save = [&] {
      std::ofstream out(table_path, std::ios::binary);
      lumora::archive::saveBinary(*table, out);
    };
    const double save_seconds = lumora::bench::bestSeconds(kRepetitions, fresh, save);
    std::shared_ptr<Table> loaded;
    const double load_seconds = lumora::bench::bestSeconds(
        kRepetitions, [&] { loaded.reset(); },
        [&] {
          loaded = Table::make(1, 1);
          std::ifstream in(table_path, std::ios::binary);
          lumora::archive::loadBinary(*loaded, in);
        });
    loaded.reset();
    const uint64_t size = fileBytes(table_path);

    const std::vector<char> bytes(size, 1);
    const double write_seconds =
        lumora::bench::bestSeconds(kRepetitions, fresh, [&] { writeRaw(bytes, raw_path); });
    std::unique_ptr<char[]> copy;
    const double read_seconds = lumora::bench::bestSeconds(
        kRepetitions, [&] { copy.reset(); }, [&] { copy = readRaw(size, raw_path); });

    const double megabytes = static_cast<double>(size) / 1e6;
    std::printf(
        "VectorHashTable, %u tables x %llu buckets, %llu items (file %.0f MB):\n"
        "  save %8.1f MB/s (%.3f s)  vs fwrite %8.1f MB/s (%.3f s)  ratio %.2fx\n"
        "  load %8.1f MB/s (%.3f s)  vs fread  %8.1f MB/s (%.3f s)  ratio %.2fx\n"
        "  save+load ratio %.2fx\n",
        kNumTables, static_cast<unsigned long long>(kRange),
        static_cast<unsigned long long>(kItems), megabytes, megabytes / save_seconds,
        save_seconds, megabytes / write_seconds, write_seconds, write_seconds / save_seconds,
        megabytes / load_seconds, load_seconds, megabytes / read_seconds, read_seconds,
        read_seconds / load_seconds,
        (write_seconds + read_seconds) / (save_seconds + load_seconds));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_vector_table_save: %s\n", error.what());
    return 1;
  }
  return 0;
}
