/*
 * Supplies the default body of every optional backend operation: each one builds the error from
 * methodNotSupported and throws it, so a backend that overrides nothing refuses the call with a
 * message naming the operation and leaves its state as it was. Two defaults differ.
 * setOutputSparsity throws its own shorter message, and getDataProcessor returns an empty pointer
 * instead of failing, so a caller can ask whether a dataset factory exists. train, evaluate,
 * predict and predictBatch are pure and have no body here.
 */
#include "lumora/automl/model/AXMBackend.h"

namespace lumora::automl::axm {

// Returns the exception rather than throwing it, so each caller writes the throw itself and the
// compiler sees that defaults with a return type never fall off their end. For "forget" the
// message reads: Method 'forget' is not supported for this type of model.
std::runtime_error methodNotSupported(const std::string& method_name) {
  return std::runtime_error("Method '" + method_name +
                            "' is not supported for this type of model.");
}

// The names are those users call the operations by, so the message points at their own code.
// A refused operation reads none of its arguments.

BackendOutput AXMBackend::trainBatch(const dataset::MapInputBatch&, float, const MetricNames&) {
  throw methodNotSupported("train_batch");
}

void AXMBackend::setOutputSparsity(float, bool) {
  // This message names no operation. AXMClassifier overrides this method and throws its own error
  // when its model's output is not a single fully connected layer.
  throw std::runtime_error("Method not supported for the model");
}

// The name here is a phrase with a space rather than a method name, so the message is built around
// "output correctness".
BackendOutput AXMBackend::outputCorrectness(const dataset::MapInputBatch&,
                                            const std::vector<uint32_t>&, bool,
                                            std::optional<uint32_t>) {
  throw methodNotSupported("output correctness");
}

std::shared_ptr<tarn::nn::model::Model> AXMBackend::getModel() {
  // Both model accessors are named by a phrase describing the action, so the message reads "Method
  // 'accessing underlying model' is not supported ...".
  throw methodNotSupported("accessing underlying model");
}

void AXMBackend::setModel(const std::shared_ptr<tarn::nn::model::Model>&) {
  throw methodNotSupported("modifying underlying model");
}

// Refusing is the default. A backend that can be trained distributed overrides this to return
// normally; AXMClassifier first adds its own check on the target type.
void AXMBackend::verifyCanDistribute() { throw methodNotSupported("train_distributed"); }

std::vector<dataset::Explanation> AXMBackend::explain(const dataset::MapInput&,
                                                      const std::optional<Label>&) {
  throw methodNotSupported("explain");
}

BackendOutput AXMBackend::coldStart(const dataset::DataSourcePtr&, const std::vector<std::string>&,
                                    const std::vector<std::string>&, float, uint32_t,
                                    const MetricNames&, const dataset::DataSourcePtr&,
                                    const MetricNames&, const Callbacks&, TrainOptions,
                                    const tarn::train::DistributedCommPtr&, const InterruptCheck&) {
  throw methodNotSupported("cold_start");
}

BackendOutput AXMBackend::embeddingRepresentation(const dataset::MapInput&) {
  throw methodNotSupported("embedding");
}

BackendOutput AXMBackend::getEntityEmbedding(const Label&) {
  throw methodNotSupported("entity_embedding");
}

// The default refuses for every id, including ids the model could output.
std::string AXMBackend::className(uint32_t) { throw methodNotSupported("class_name"); }

// This is the only default that succeeds. The empty pointer means the backend has no tabular
// dataset factory, so callers must test for null before dereferencing.
std::shared_ptr<data::TabularDatasetFactory> AXMBackend::getDataProcessor() { return nullptr; }

DataTypeMap AXMBackend::dataTypes() { throw methodNotSupported("data_types"); }

std::shared_ptr<cold_start::ColdStartMetaData> AXMBackend::getColdStartMetaData() {
  throw methodNotSupported("get_cold_start_meta_data");
}

void AXMBackend::indexNodes(const dataset::DataSourcePtr&) {
  throw methodNotSupported("index_nodes");
}

void AXMBackend::clearGraph() { throw methodNotSupported("clear_graph"); }

void AXMBackend::setDecodeParams(uint32_t, uint32_t) {
  throw methodNotSupported("set_decode_params");
}

// Both forms of document introduction, and introduceLabel below, refuse before any of their
// sources or batches are read.
void AXMBackend::introduceDocuments(const dataset::DataSourcePtr&, const std::vector<std::string>&,
                                    const std::vector<std::string>&, std::optional<uint32_t>,
                                    uint32_t, bool, bool, const InterruptCheck&) {
  throw methodNotSupported("introduce_documents");
}

void AXMBackend::introduceDocument(const dataset::MapInput&, const std::vector<std::string>&,
                                   const std::vector<std::string>&, const Label&,
                                   std::optional<uint32_t>, uint32_t) {
  throw methodNotSupported("introduce_document");
}

void AXMBackend::introduceLabel(const dataset::MapInputBatch&, const Label&,
                                std::optional<uint32_t>, uint32_t) {
  throw methodNotSupported("introduce_label");
}

void AXMBackend::forget(const Label&) { throw methodNotSupported("forget"); }

void AXMBackend::clearIndex() { throw methodNotSupported("clear_index"); }

BackendOutput AXMBackend::trainWithHashes(const dataset::MapInputBatch&, float,
                                          const MetricNames&) {
  throw methodNotSupported("train_with_hashes");
}

BackendOutput AXMBackend::predictHashes(const dataset::MapInput&, bool, bool,
                                        std::optional<uint32_t>) {
  throw methodNotSupported("predict_hashes");
}

BackendOutput AXMBackend::predictHashesBatch(const dataset::MapInputBatch&, bool, bool,
                                             std::optional<uint32_t>) {
  throw methodNotSupported("predict_hashes_batch");
}

// Association, upvoting and their data-source variants all refuse. A backend has to override each
// of them separately to support these operations.
void AXMBackend::associate(const SampleAssociations&, uint32_t, uint32_t, uint32_t, float,
                           uint32_t) {
  throw methodNotSupported("associate");
}

void AXMBackend::upvote(const SampleUpvotes&, uint32_t, uint32_t, float, uint32_t) {
  throw methodNotSupported("upvote");
}

BackendOutput AXMBackend::associateTrainDataSource(const dataset::DataSourcePtr&,
                                                   const SampleAssociations&, uint32_t, uint32_t,
                                                   float, uint32_t, const MetricNames&,
                                                   TrainOptions, const InterruptCheck&) {
  throw methodNotSupported("associate_train");
}

BackendOutput AXMBackend::associateColdStartDataSource(
    const dataset::DataSourcePtr&, const std::vector<std::string>&, const std::vector<std::string>&,
    const SampleAssociations&, uint32_t, uint32_t, float, uint32_t, const MetricNames&,
    TrainOptions, const InterruptCheck&) {
  throw methodNotSupported("associate_cold_start");
}

void AXMBackend::enableRlhf(uint32_t, uint32_t) { throw methodNotSupported("enable_rlhf"); }

// The index getter and setter are refused together, so a backend without an index exposes neither
// one.
std::shared_ptr<dataset::mach::MachIndex> AXMBackend::getIndex() {
  throw methodNotSupported("get_index");
}

void AXMBackend::setIndex(const std::shared_ptr<dataset::mach::MachIndex>&) {
  throw methodNotSupported("set_index");
}

void AXMBackend::setMachSamplingThreshold(float) {
  // This is the last optional operation; any new virtual method in the interface needs a default
  // here, or every backend must implement it.
  throw methodNotSupported("set_mach_sampling_threshold");
}

}  // namespace lumora::automl::axm
