/*
 * Test helpers for the engine. StubOp is a do-nothing op that reports a fixed dim and nonzeros and
 * records how a computation forwards calls to it. The small accessors copy a vector's ids or
 * activations into a std::vector. The serialization helpers write objects with one cereal binary
 * archive and read them back through archive::InputScope and the engine's loaders.
 * withLengthBefore and appendRaw edit or extend those saved bytes, so tests can feed the checked
 * reader damaged or oversized records.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/Op.h"
#include "lumora/engine/nn/OpNameCounter.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/TarnVector.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn::nn::test {

/** An op with a fixed dim and nonzeros that counts the calls the computation forwards to it. */
class StubOp final : public Op {
 public:
  // The constructor is private, so stubs come only from here; each call takes the next name from
  // one counter shared by every StubOp.
  static std::shared_ptr<StubOp> make(uint32_t dim, std::optional<uint32_t> nonzeros) {
    static OpNameCounter counter("stub_");
    return std::shared_ptr<StubOp>(new StubOp(counter.next(), dim, nonzeros));
  }

  void forward(const ComputationList&, const TensorPtr&, uint32_t index_in_batch,
               bool training) override {
    forward_calls++;
    last_index = index_in_batch;
    last_training = training;
  }
  // This also overwrites last_index, so last_index reflects whichever of forward or backpropagate
  // ran last.
  void backpropagate(const ComputationList&, const TensorPtr&, uint32_t index_in_batch) override {
    backpropagate_calls++;
    last_index = index_in_batch;
  }
  void updateParameters(float, uint32_t) override {}
  uint32_t dim() const override { return dim_; }
  // Returns the value fixed at make, whatever the inputs or the training flag.
  std::optional<uint32_t> nonzeros(const ComputationList&, bool) const override {
    return nonzeros_;
  }
  void disableSparseParameterUpdates() override {}
  void enableSparseParameterUpdates() override {}
  std::vector<std::vector<float>*> gradients() override { return {}; }
  std::vector<std::vector<float>*> parameters() override { return {}; }
  void summary(std::ostream& out, const ComputationList&, const Computation*) const override {
    out << "Stub(" << name() << ")";
  }

  // The call counts are atomic so concurrent calls are all counted; last_index and last_training
  // are plain fields, so read them only after calls from one thread.
  std::atomic<int> forward_calls{0};
  std::atomic<int> backpropagate_calls{0};
  uint32_t last_index = 0;
  bool last_training = false;

 private:
  StubOp(std::string name, uint32_t dim, std::optional<uint32_t> nonzeros)
      : Op(std::move(name)), dim_(dim), nonzeros_(nonzeros) {}

  uint32_t dim_;
  std::optional<uint32_t> nonzeros_;
};

inline TarnBatch batchOf(std::vector<TarnVector> vectors) { return TarnBatch(std::move(vectors)); }

inline std::vector<uint32_t> idsOf(const TarnVector& vector) {
  return {vector.active_neurons, vector.active_neurons + vector.len};
}

inline std::vector<float> activationsOf(const TarnVector& vector) {
  return {vector.activations, vector.activations + vector.len};
}

/// Writes `objects` with one archive, as a model file would.
template <class... T>
std::string savedBytes(const T&... objects) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    archive(objects...);
  }
  return out.str();
}

/// Reads one polymorphic record through the engine's checked reader.
template <class Base>
std::shared_ptr<Base> loadRecord(const std::string& bytes) {
  std::istringstream in(bytes);
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  return archive::loadPolymorphic<Base>(archive, "test", "record");
}

/// Reads one shared reference to a computation through the checked reader.
inline ComputationPtr loadComputation(const std::string& bytes) {
  std::istringstream in(bytes);
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  return Computation::loadReference(archive, "test", "computation");
}

/// `bytes` with the u64 length field in front of the first occurrence of `text` set to `length`.
inline std::string withLengthBefore(std::string bytes, const std::string& text, uint64_t length) {
  // For example, if `text` starts at byte 20, bytes 12 to 19 are overwritten with `length` in host
  // byte order. If `text` is absent or starts before byte 8, a gtest failure is recorded and an
  // empty string is returned, so the caller then reads empty bytes.
  size_t position = bytes.find(text);
  if (position == std::string::npos || position < sizeof(uint64_t)) {
    ADD_FAILURE() << "no length field in front of '" << text << "'";
    return {};
  }
  std::memcpy(bytes.data() + position - sizeof(uint64_t), &length, sizeof(length));
  return bytes;
}

template <class T>
void appendRaw(std::string& bytes, T value) {
  // Appends the value's in-memory bytes in host byte order, as cereal's binary archive writes
  // arithmetic values.
  bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

}  // namespace lumora::tarn::nn::test
