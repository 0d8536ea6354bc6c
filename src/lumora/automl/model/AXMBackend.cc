#include "lumora/automl/model/AXMBackend.h"

namespace lumora::automl::axm {

std::runtime_error methodNotSupported(const std::string& method_name) {
  return std::runtime_error("Method '" + method_name +
                            "' is not supported for this type of model.");
}

// The names are those users call the operations by, so the message points at their own code.

BackendOutput AXMBackend::trainBatch(const dataset::MapInputBatch& batch, float learning_rate,
                                     const MetricNames& metrics) {
  throw methodNotSupported("train_batch");
}

void AXMBackend::setOutputSparsity(float sparsity, bool rebuild_hash_tables) {
  throw std::runtime_error("Method not supported for the model");
}

BackendOutput AXMBackend::outputCorrectness(const dataset::MapInputBatch& samples,
                                            const std::vector<uint32_t>& labels,
                                            bool sparse_inference,
                                            std::optional<uint32_t> num_hashes) {
  throw methodNotSupported("output correctness");
}

std::shared_ptr<tarn::nn::model::Model> AXMBackend::getModel() {
  throw methodNotSupported("accessing underlying model");
}

void AXMBackend::setModel(const std::shared_ptr<tarn::nn::model::Model>& model) {
  throw methodNotSupported("modifying underlying model");
}

void AXMBackend::verifyCanDistribute() { throw methodNotSupported("train_distributed"); }

std::vector<dataset::Explanation> AXMBackend::explain(const dataset::MapInput& sample,
                                                      const std::optional<Label>& target_class) {
  throw methodNotSupported("explain");
}

BackendOutput AXMBackend::coldStart(const dataset::DataSourcePtr& data,
                                    const std::vector<std::string>& strong_column_names,
                                    const std::vector<std::string>& weak_column_names,
                                    float learning_rate, uint32_t epochs,
                                    const MetricNames& train_metrics,
                                    const dataset::DataSourcePtr& val_data,
                                    const MetricNames& val_metrics, const Callbacks& callbacks,
                                    TrainOptions options,
                                    const tarn::train::DistributedCommPtr& comm,
                                    const InterruptCheck& interrupt_check) {
  throw methodNotSupported("cold_start");
}

BackendOutput AXMBackend::embeddingRepresentation(const dataset::MapInput& sample) {
  throw methodNotSupported("embedding");
}

BackendOutput AXMBackend::getEntityEmbedding(const Label& label) {
  throw methodNotSupported("entity_embedding");
}

std::string AXMBackend::className(uint32_t class_id) { throw methodNotSupported("class_name"); }

std::shared_ptr<data::TabularDatasetFactory> AXMBackend::getDataProcessor() { return nullptr; }

DataTypeMap AXMBackend::dataTypes() { throw methodNotSupported("data_types"); }

std::shared_ptr<cold_start::ColdStartMetaData> AXMBackend::getColdStartMetaData() {
  throw methodNotSupported("get_cold_start_meta_data");
}

void AXMBackend::indexNodes(const dataset::DataSourcePtr& source) {
  throw methodNotSupported("index_nodes");
}

void AXMBackend::clearGraph() { throw methodNotSupported("clear_graph"); }

void AXMBackend::setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval) {
  throw methodNotSupported("set_decode_params");
}

void AXMBackend::introduceDocuments(const dataset::DataSourcePtr& data_source,
                                    const std::vector<std::string>& strong_column_names,
                                    const std::vector<std::string>& weak_column_names,
                                    std::optional<uint32_t> num_buckets_to_sample,
                                    uint32_t num_random_hashes, bool fast_approximation,
                                    bool verbose, const InterruptCheck& interrupt_check) {
  throw methodNotSupported("introduce_documents");
}

void AXMBackend::introduceDocument(const dataset::MapInput& document,
                                   const std::vector<std::string>& strong_column_names,
                                   const std::vector<std::string>& weak_column_names,
                                   const Label& label,
                                   std::optional<uint32_t> num_buckets_to_sample,
                                   uint32_t num_random_hashes) {
  throw methodNotSupported("introduce_document");
}

void AXMBackend::introduceLabel(const dataset::MapInputBatch& input_batch, const Label& label,
                                std::optional<uint32_t> num_buckets_to_sample,
                                uint32_t num_random_hashes) {
  throw methodNotSupported("introduce_label");
}

void AXMBackend::forget(const Label& label) { throw methodNotSupported("forget"); }

void AXMBackend::clearIndex() { throw methodNotSupported("clear_index"); }

BackendOutput AXMBackend::trainWithHashes(const dataset::MapInputBatch& batch,
                                          float learning_rate, const MetricNames& metrics) {
  throw methodNotSupported("train_with_hashes");
}

BackendOutput AXMBackend::predictHashes(const dataset::MapInput& sample, bool sparse_inference,
                                        bool force_non_empty,
                                        std::optional<uint32_t> num_hashes) {
  throw methodNotSupported("predict_hashes");
}

BackendOutput AXMBackend::predictHashesBatch(const dataset::MapInputBatch& samples,
                                             bool sparse_inference, bool force_non_empty,
                                             std::optional<uint32_t> num_hashes) {
  throw methodNotSupported("predict_hashes_batch");
}

void AXMBackend::associate(const SampleAssociations& source_target_samples, uint32_t n_buckets,
                           uint32_t n_association_samples, uint32_t n_balancing_samples,
                           float learning_rate, uint32_t epochs) {
  throw methodNotSupported("associate");
}

void AXMBackend::upvote(const SampleUpvotes& source_target_samples, uint32_t n_upvote_samples,
                        uint32_t n_balancing_samples, float learning_rate, uint32_t epochs) {
  throw methodNotSupported("upvote");
}

BackendOutput AXMBackend::associateTrainDataSource(
    const dataset::DataSourcePtr& balancing_data, const SampleAssociations& source_target_samples,
    uint32_t n_buckets, uint32_t n_association_samples, float learning_rate, uint32_t epochs,
    const MetricNames& metrics, TrainOptions options, const InterruptCheck& interrupt_check) {
  throw methodNotSupported("associate_train");
}

BackendOutput AXMBackend::associateColdStartDataSource(
    const dataset::DataSourcePtr& balancing_data,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const SampleAssociations& source_target_samples, uint32_t n_buckets,
    uint32_t n_association_samples, float learning_rate, uint32_t epochs,
    const MetricNames& metrics, TrainOptions options, const InterruptCheck& interrupt_check) {
  throw methodNotSupported("associate_cold_start");
}

void AXMBackend::enableRlhf(uint32_t num_balancing_docs, uint32_t num_balancing_samples_per_doc) {
  throw methodNotSupported("enable_rlhf");
}

std::shared_ptr<dataset::mach::MachIndex> AXMBackend::getIndex() {
  throw methodNotSupported("get_index");
}

void AXMBackend::setIndex(const std::shared_ptr<dataset::mach::MachIndex>& index) {
  throw methodNotSupported("set_index");
}

void AXMBackend::setMachSamplingThreshold(float threshold) {
  throw methodNotSupported("set_mach_sampling_threshold");
}

}  // namespace lumora::automl::axm
