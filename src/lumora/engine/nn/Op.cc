#include "lumora/engine/nn/Op.h"

#include <mutex>
#include <unordered_set>

namespace lumora::tarn::nn {

namespace {

// Addresses of the ops alive in the process. Ops are few and made and destroyed rarely (model
// building and loading), so one lock costs nothing measurable.
struct LiveOps {
  std::mutex mutex;
  std::unordered_set<const void*> addresses;
};

LiveOps& liveOps() {
  static LiveOps* live_ops = new LiveOps();  // never destroyed: ops may outlive static teardown
  return *live_ops;
}

}  // namespace

Op::Op(std::string name) : name_(std::move(name)) {
  LiveOps& live = liveOps();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.addresses.insert(this);
}

Op::~Op() {
  LiveOps& live = liveOps();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.addresses.erase(this);
}

bool Op::isLiveOp(const void* address) {
  LiveOps& live = liveOps();
  std::lock_guard<std::mutex> lock(live.mutex);
  return live.addresses.contains(address);
}

}  // namespace lumora::tarn::nn
