#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace lumora::tarn {
class TarnGraph;
}  // namespace lumora::tarn

namespace lumora::tarn::python {

/**
 * A flat view of every parameter gradient of a graph (Python `tarn.nn.GradientReference`): per
 * embedding node its block gradients, per fully connected node its bias then its weight
 * gradients, in node order. The length is fixed at construction; missing optimizer state is
 * created then, so a graph loaded without it has gradient arrays (zeros). Shares the graph.
 * Free of the binding layer; not thread-safe.
 */
class GradientReference {
 public:
  /**
   * @throws std::invalid_argument "Gradient sharing logic is not implemented for <kind>" for a
   *         parameter node of another kind
   */
  explicit GradientReference(std::shared_ptr<TarnGraph> graph);

  uint64_t numGradients() const { return num_gradients_; }

  /// Copies the gradients into `destination` (`numGradients()` floats).
  void getGradients(float* destination) const;

  /**
   * Overwrites the gradients from `values`, in the order of `getGradients`.
   * @throws std::invalid_argument naming both lengths when `length` differs; nothing is copied
   */
  void setGradients(const float* values, uint64_t length) const;

 private:
  struct Segment {
    float* data;
    uint64_t size;
  };
  /// The gradient arrays at their current addresses (layers may have been replaced).
  std::vector<Segment> segments() const;
  /// `segments()`, refused when they no longer add up to `numGradients()`.
  std::vector<Segment> checkedSegments() const;

  std::shared_ptr<TarnGraph> graph_;
  uint64_t num_gradients_ = 0;
};

}  // namespace lumora::tarn::python
