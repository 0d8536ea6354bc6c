#include "lumora/module/archive_utils.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"

namespace lumora::archive {
namespace {

/// Polymorphic classes of this test's own, saved the way the library saves its pointers.
struct Shape {
  virtual ~Shape() = default;
  virtual float size() const = 0;
};

struct Circle : Shape {
  float radius = 0.0F;
  std::shared_ptr<Shape> inner;

  float size() const override { return radius; }

  template <class Archive>
  void save(Archive& archive) const {
    archive(radius, inner);
  }
  template <class Archive>
  void load(Archive& archive) {
    archive(radius);
    inner = loadPolymorphicOrNull<Shape>(archive, "Circle", "inner");
  }
};

struct Square : Shape {
  uint32_t side = 0;

  float size() const override { return static_cast<float>(side); }

  template <class Archive>
  void serialize(Archive& archive) {
    archive(side);
  }
};

}  // namespace
}  // namespace lumora::archive

CEREAL_REGISTER_TYPE(lumora::archive::Circle)
CEREAL_REGISTER_TYPE(lumora::archive::Square)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::archive::Shape, lumora::archive::Circle)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::archive::Shape, lumora::archive::Square)

namespace lumora::archive {
namespace {

using lumora::test::expectThrowsMessage;
using lumora::test::readThroughPipe;

std::string countThenValues(uint64_t count, const std::vector<uint32_t>& values) {
  std::string bytes(sizeof(count) + values.size() * sizeof(uint32_t), '\0');
  std::memcpy(bytes.data(), &count, sizeof(count));
  std::memcpy(bytes.data() + sizeof(count), values.data(), values.size() * sizeof(uint32_t));
  return bytes;
}

// A pipe cannot seek: counts are checked against what it still delivers, not against the few
// bytes its stream buffer happens to hold.
TEST(ArchiveUtils, PipeCountsAreCheckedAgainstWhatItDelivers) {
  const std::vector<uint32_t> values(3 << 18, 7);  // 3 MiB, several read chunks
  std::vector<uint32_t> loaded;
  readThroughPipe(countThenValues(values.size(), values), [&](std::istream& in) {
    InputScope scope(in);
    cereal::BinaryInputArchive archive(in);
    loadVector(archive, loaded, "Test", "values");
  });
  EXPECT_EQ(loaded, values);

  readThroughPipe(countThenValues(uint64_t{1} << 40, values), [&](std::istream& in) {
    InputScope scope(in);
    cereal::BinaryInputArchive archive(in);
    expectThrowsMessage<std::runtime_error>(
        [&] { loadVector(archive, loaded, "Test", "values"); },
        "Unable to load Test: field 'values' claims 1099511627776 elements of 4 bytes but only "
        "3145728 bytes remain in the input.");
  });
}

template <class T>
std::string countThenValuesOf(const std::vector<T>& values) {
  const uint64_t count = values.size();
  std::string bytes(sizeof(count) + values.size() * sizeof(T), '\0');
  std::memcpy(bytes.data(), &count, sizeof(count));
  if (!values.empty()) {
    std::memcpy(bytes.data() + sizeof(count), values.data(), values.size() * sizeof(T));
  }
  return bytes;
}

template <class T>
void checkVectorSizes() {
  constexpr uint64_t kChunk = kReadChunkBytes / sizeof(T);
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5}) {
    std::vector<T> values(size);
    for (uint64_t i = 0; i < size; i++) {
      values[i] = static_cast<T>(i * 7 + 3);
    }
    const std::string bytes = countThenValuesOf(values);
    // Loading replaces whatever the vector held, longer or shorter.
    std::vector<T> loaded(size / 2 + 9, T{42});
    {
      std::istringstream in(bytes);
      InputScope scope(in);
      cereal::BinaryInputArchive archive(in);
      loadVector(archive, loaded, "Test", "values");
    }
    EXPECT_EQ(loaded, values) << size;

    if (size == 0) {
      continue;
    }
    // One byte short: refused by the count check before anything is allocated or read.
    std::istringstream in(bytes.substr(0, bytes.size() - 1));
    InputScope scope(in);
    cereal::BinaryInputArchive archive(in);
    expectThrowsMessage<std::runtime_error>(
        [&] { loadVector(archive, loaded, "Test", "values"); },
        "Unable to load Test: field 'values' claims " + std::to_string(size) + " elements of " +
            std::to_string(sizeof(T)) + " bytes but only " +
            std::to_string(size * sizeof(T) - 1) + " bytes remain in the input.");
  }
}

// Large arrays are read in chunks into reserved storage: every size around the chunk boundary
// round-trips, and a short input is refused before the read.
TEST(ArchiveUtils, VectorsOfEverySizeAroundTheReadChunk) {
  checkVectorSizes<float>();
  checkVectorSizes<uint8_t>();
  checkVectorSizes<uint64_t>();
}

TEST(ArchiveUtils, CountCheckIncludesBufferedBytes) {
  std::istringstream in(std::string(10, '\0'));
  InputScope scope(in);
  checkCount(4, 4, "Test", "values", 6);
  expectThrowsMessage<std::runtime_error>(
      [] { checkCount(5, 4, "Test", "values", 6); },
      "Unable to load Test: field 'values' claims 5 elements of 4 bytes but only 16 bytes "
      "remain in the input.");
}

std::string savedShapes(const std::vector<std::shared_ptr<Shape>>& shapes) {
  std::ostringstream out(std::ios::binary);
  {
    cereal::BinaryOutputArchive archive(out);
    for (const auto& shape : shapes) {
      archive(shape);
    }
  }
  return std::move(out).str();
}

std::vector<std::shared_ptr<Shape>> loadShapes(std::istream& in, size_t count) {
  InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  std::vector<std::shared_ptr<Shape>> shapes;
  for (size_t i = 0; i < count; i++) {
    shapes.push_back(loadPolymorphic<Shape>(archive, "Shapes", "shape"));
  }
  return shapes;
}

std::string u32(uint32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// A back reference resolves to whatever object the archive registered under its id: it must name
// an object built as the class it names, and read in full.
TEST(ArchiveUtils, PolymorphicReferencesMustNameACompleteObjectOfTheirClass) {
  auto circle = std::make_shared<Circle>();
  circle->radius = 2.5F;
  auto square = std::make_shared<Square>();
  square->side = 7;
  const std::string saved = savedShapes({circle, square, circle});

  // A shared object still loads as one object, from memory and from a pipe.
  auto check = [](const std::vector<std::shared_ptr<Shape>>& shapes) {
    ASSERT_EQ(shapes[0], shapes[2]);
    EXPECT_NE(dynamic_cast<Circle*>(shapes[0].get()), nullptr);
    EXPECT_EQ(shapes[0]->size(), 2.5F);
    EXPECT_NE(dynamic_cast<Square*>(shapes[1].get()), nullptr);
    EXPECT_EQ(shapes[1]->size(), 7.0F);
  };
  std::istringstream in(saved);
  check(loadShapes(in, 3));
  readThroughPipe(saved, [&](std::istream& piped) { check(loadShapes(piped, 3)); });

  // The third pointer names the circle's class; its id (the last four bytes) redirected to the
  // square.
  std::istringstream foreign(saved.substr(0, saved.size() - 4) + u32(2));
  expectThrowsMessage<std::runtime_error>(
      [&] { loadShapes(foreign, 3); },
      "Unable to load Shapes: field 'shape' refers to an object of another class.");

  // A circle whose inner shape (saved null, the last four bytes) is the circle itself.
  const std::string lone = savedShapes({circle});
  std::istringstream cycle(lone.substr(0, lone.size() - 4) + u32(1) + u32(1));
  expectThrowsMessage<std::runtime_error>(
      [&] { loadShapes(cycle, 1); },
      "Unable to load Circle: field 'inner' refers to an object that is still being read.");
}

}  // namespace
}  // namespace lumora::archive
