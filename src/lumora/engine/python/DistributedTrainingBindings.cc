#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/python/Bindings.h"
#include "lumora/engine/python/GradientReference.h"
#include "lumora/engine/python/TensorConversion.h"
#include "lumora/engine/train/DistributedTrainingWrapper.h"
#include "lumora/engine/train/TrainConfig.h"
#include "lumora/module/Check.h"

namespace py = pybind11;

namespace lumora::tarn::python {

namespace {

using train::DistributedTrainingWrapper;
using train::python::GradientReference;

// As Model.set_gradients: any numeric dtype and layout becomes one C-ordered float32 array.
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

py::array_t<float> getGradients(const GradientReference& reference) {
  std::vector<float> gradients = reference.getGradients();
  const uint64_t size = gradients.size();
  return toOwnedNumpyArray(std::move(gradients), {size});
}

void setGradients(const GradientReference& reference, const FloatArray& flattened_gradients) {
  LUMORA_CHECK_ARG(flattened_gradients.ndim() == 1, "Expected grads to be flattened.");
  reference.setGradients(flattened_gradients.data(),
                         static_cast<uint64_t>(flattened_gradients.shape(0)));
}

}  // namespace

// Distributed training is driven by the script (mpi4py or any other transport): the peers'
// gradients are written into the model as they arrive, so every peer must be trusted. A peer can
// steer the shared model at will; nothing here authenticates or bounds what it sends.
void createDistributedTrainingBindings(py::module_& module) {
  // Sole ownership: a reference is never handed to native code.
  py::class_<GradientReference>(module, "GradientReference")
      .def("get_gradients", &getGradients)
      .def("set_gradients", &setGradients, py::arg("flattened_gradients"));

  py::class_<DistributedTrainingWrapper, std::shared_ptr<DistributedTrainingWrapper>>(
      module, "DistributedTrainingWrapper")
      .def(py::init<std::shared_ptr<nn::model::Model>, const TrainConfig&, uint32_t>(),
           py::arg("model"), py::arg("train_config"), py::arg("worker_id"))
      .def("compute_and_store_batch_gradients",
           &DistributedTrainingWrapper::computeAndStoreBatchGradients, py::arg("batch_idx"))
      .def("update_parameters", &DistributedTrainingWrapper::updateParameters)
      .def("num_batches", &DistributedTrainingWrapper::numBatches)
      .def("set_datasets", &DistributedTrainingWrapper::setDatasets, py::arg("all_datasets"))
      .def("finish_training", &DistributedTrainingWrapper::finishTraining)
      .def_property_readonly("model", &DistributedTrainingWrapper::model)
      .def("freeze_hash_tables", &DistributedTrainingWrapper::freezeHashTables,
           py::arg("insert_labels_if_not_found"))
      // The reference takes a copy of the Python object's own shared pointer, which keeps the
      // wrapper alive after the script drops it.
      .def("gradient_reference",
           [](const std::shared_ptr<DistributedTrainingWrapper>& self) {
             return GradientReference(self);
           })
      .def("get_updated_metrics", &DistributedTrainingWrapper::getUpdatedMetrics)
      .def("validate_and_save_if_best", &DistributedTrainingWrapper::validationMetrics)
      .def("should_save_optimizer", &DistributedTrainingWrapper::shouldSaveOptimizer,
           py::arg("should_save_optimizer"))
      .def("update_learning_rate", &DistributedTrainingWrapper::updateLearningRate,
           py::arg("learning_rate"))
      .def("increment_epoch_count", &DistributedTrainingWrapper::incrementEpochCount);
}

}  // namespace lumora::tarn::python
