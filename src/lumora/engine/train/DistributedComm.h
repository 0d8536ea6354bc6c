#pragma once

#include <cstdint>
#include <memory>

namespace lumora::tarn::nn::model {
class Model;
}  // namespace lumora::tarn::nn::model

namespace lumora::tarn::train {

/**
 * The communicator of data-parallel training: handed to `Trainer::train`, it lets every worker
 * agree on the number of batches of an epoch and exchange gradients after every training step,
 * so that all workers apply the same update. Implemented outside the engine (the script side
 * subclasses it); the trainer calls it on its own thread, between the parallel loops of a batch.
 */
class DistributedComm {
 public:
  DistributedComm() = default;
  DistributedComm(const DistributedComm&) = delete;
  DistributedComm& operator=(const DistributedComm&) = delete;
  virtual ~DistributedComm() = default;

  /**
   * Exchanges and combines the gradients held in the ops of `model`, so that every worker ends
   * with the same gradients before the parameter update.
   */
  virtual void communicate(const std::shared_ptr<nn::model::Model>& model) = 0;

  /**
   * The number of batches that every worker can run this epoch, given this worker's
   * `num_batches`. The trainer refuses an answer above `num_batches`.
   */
  virtual uint64_t minNumBatches(uint64_t num_batches) = 0;
};

using DistributedCommPtr = std::shared_ptr<DistributedComm>;

}  // namespace lumora::tarn::train
