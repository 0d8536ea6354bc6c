/*
 * Defines the Python class AxmModel over AXM. createAxmModelClass makes one py::class_ held by
 * std::shared_ptr and passes it through five groups of definitions: constructors, training and
 * inference, temporal indexing, extreme-classification operations, and model access with saving
 * and pickling. Most methods call AXM or reach through model.backend(), converting results with
 * toPython; the methods built on dataProcessor do nothing when the backend has no dataset factory.
 * Data-source loops started here receive kCtrlC, and option dicts pass through toParameterMap
 * before AXM is built.
 */
#include "lumora/automl/model/python/AxmModelClass.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lumora/automl/data/ColdStartMetaData.h"
#include "lumora/automl/data/TabularDatasetFactory.h"
#include "lumora/automl/model/AXM.h"
#include "lumora/automl/model/python/BackendOutputConversion.h"
#include "lumora/dataset/mach/MachIndex.h"
#include "lumora/dataset/views/MapBatchRef.h"
#include "lumora/dataset/views/MapSampleRef.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/python/CtrlCCheck.h"
#include "lumora/engine/python/TensorConversion.h"
#include "lumora/module/python/Pickle.h"

namespace py = pybind11;

namespace lumora::automl::python {

namespace {

using axm::AXM;
using axm::AXMBackend;
using axm::BackendOutput;
using axm::Callbacks;
using axm::Label;
using axm::MetricNames;
using axm::TrainOptions;
using dataset::DataSourcePtr;
using dataset::MapInput;
using dataset::MapInputBatch;
using CommPtr = tarn::train::DistributedCommPtr;
using Strings = std::vector<std::string>;

using AxmClass = py::class_<AXM, std::shared_ptr<AXM>>;

// Docstring of the tabular constructor only.
constexpr const char* kTabularDoc = R"doc(
An AutoML model over a table. data_types names the columns the model uses (it need not list
every column of the data). When temporal_tracking_relationships is not empty there is exactly one
date column, with dates as "YYYY-MM-DD"; a relationship maps a key column to column names
(tracking tuned automatically) or to tarn.temporal configurations. integer_target means that the
classes are the integers 0 to n_target_classes - 1. time_granularity is one of "daily"/"d",
"weekly"/"w", "biweekly"/"b", "monthly"/"m"; lookahead counts periods of that granularity (0
predicts the current value). model_config replaces the automatically chosen model.
)doc";

// Shared by both query reformulation constructors.
constexpr const char* kQueryReformulationDoc = R"doc(
A query reformulation model. The source column is optional; dataset_size is "small", "medium" or
"large". model_config replaces the automatically chosen model.
)doc";

// Docstring of set_output_sparsity.
constexpr const char* kSetOutputSparsityDoc = R"doc(
Sets the sparsity of the output layer of a classifier without extreme classification.
rebuild_hash_tables rebuilds the output layer's hash tables; a model whose tables were rebuilt
should be fine-tuned.
)doc";

// Every trainer made for a Python call stops at the next batch boundary on Ctrl-C.
const tarn::train::Trainer::InterruptCheck kCtrlC = tarn::python::CtrlCCheck{};

// May be null; each temporal method below that uses it checks and then does nothing.
std::shared_ptr<data::TabularDatasetFactory> dataProcessor(AXM& model) {
  return model.backend().getDataProcessor();
}

// Four overloads of __init__; pybind11 tries them in this order and takes the first whose
// arguments convert, so the order decides which constructor a call reaches when several could
// match.
void defineConstructors(AxmClass& axm) {
  axm.def(py::init([](data::ColumnDataTypes data_types,
                      const data::UserTemporalRelationships& temporal_tracking_relationships,
                      const std::string& target, std::optional<uint32_t> n_target_classes,
                      bool integer_target, const std::string& time_granularity, uint32_t lookahead,
                      char delimiter, const std::optional<std::string>& model_config,
                      const py::dict& options) {
            // data_types is taken by value and moved in; the options dict is converted here, so a
            // bad option raises before AXM exists.
            return std::make_shared<AXM>(std::move(data_types), temporal_tracking_relationships,
                                         target, n_target_classes, integer_target, time_granularity,
                                         lookahead, delimiter, model_config,
                                         toParameterMap(options));
          }),
          py::arg("data_types"),
          py::arg("temporal_tracking_relationships") = data::UserTemporalRelationships{},
          py::arg("target"), py::arg("n_target_classes") = py::none(),
          py::arg("integer_target") = false, py::arg("time_granularity") = "daily",
          py::arg("lookahead") = 0, py::arg("delimiter") = ',',
          py::arg("model_config") = py::none(), py::arg("options") = py::dict(), kTabularDoc);

  axm.def(py::init([](const std::string& source_column, const std::string& target_column,
                      const std::string& dataset_size, char delimiter,
                      const std::optional<std::string>& model_config, const py::dict& options) {
            // The query reformulation form with a source column; the next overload has none.
            return std::make_shared<AXM>(source_column, target_column, dataset_size, delimiter,
                                         model_config, toParameterMap(options));
          }),
          py::arg("source_column"), py::arg("target_column"), py::arg("dataset_size"),
          py::arg("delimiter") = ',', py::arg("model_config") = py::none(),
          py::arg("options") = py::dict(), kQueryReformulationDoc);

  axm.def(
      py::init([](const std::string& target_column, const std::string& dataset_size, char delimiter,
                  const std::optional<std::string>& model_config, const py::dict& options) {
        // Same form without a source column, which is passed as std::nullopt.
        return std::make_shared<AXM>(std::nullopt, target_column, dataset_size, delimiter,
                                     model_config, toParameterMap(options));
      }),
      py::arg("target_column"), py::arg("dataset_size"), py::arg("delimiter") = ',',
      py::arg("model_config") = py::none(), py::arg("options") = py::dict(),
      kQueryReformulationDoc);

  // Built from a file format, class count and input dimension; it has no docstring.
  axm.def(py::init([](const std::string& file_format, uint32_t n_target_classes, uint32_t input_dim,
                      const std::optional<std::string>& model_config, const py::dict& options) {
            return std::make_shared<AXM>(file_format, n_target_classes, input_dim, model_config,
                                         toParameterMap(options));
          }),
          py::arg("file_format"), py::arg("n_target_classes"), py::arg("input_dim"),
          py::arg("model_config") = py::none(), py::arg("options") = py::dict());
}

void defineTrainingMethods(AxmClass& axm) {
  // data is declared none(false), so None fails argument conversion instead of reaching train as a
  // null source; val_data and comm default to None.
  axm.def(
      "train",
      [](AXM& model, const DataSourcePtr& data, float learning_rate, uint32_t epochs,
         const MetricNames& train_metrics, const DataSourcePtr& val_data,
         const MetricNames& val_metrics, const Callbacks& callbacks, const TrainOptions& options,
         const CommPtr& comm) {
        // kCtrlC lets the trainer stop at a batch boundary on Ctrl-C.
        return toPython(model.train(data, learning_rate, epochs, train_metrics, val_data,
                                    val_metrics, callbacks, options, comm, kCtrlC));
      },
      py::arg("data").none(false), py::arg("learning_rate"), py::arg("epochs"),
      py::arg("train_metrics") = MetricNames{}, py::arg("val_data") = py::none(),
      py::arg("val_metrics") = MetricNames{}, py::arg("callbacks") = Callbacks{},
      py::arg("options") = TrainOptions(), py::arg("comm") = py::none());
  axm.def(
      "train_batch",
      [](AXM& model, const MapInputBatch& batch, float learning_rate, const MetricNames& metrics) {
        // A single batch, so no interrupt check is passed.
        return toPython(model.trainBatch(batch, learning_rate, metrics));
      },
      py::arg("batch"), py::arg("learning_rate") = 0.001F, py::arg("metrics") = MetricNames{});
  // Bound straight to the member function; rebuild_hash_tables defaults to false.
  axm.def("set_output_sparsity", &AXM::setOutputSparsity, py::arg("sparsity"),
          py::arg("rebuild_hash_tables") = false, kSetOutputSparsityDoc);
  axm.def(
      "evaluate",
      [](AXM& model, const DataSourcePtr& data, const MetricNames& metrics, bool sparse_inference,
         bool verbose, std::optional<uint32_t> top_k) {
        // Evaluation also gets kCtrlC, as it loops over a data source.
        return toPython(model.evaluate(data, metrics, sparse_inference, verbose, top_k, kCtrlC));
      },
      py::arg("data").none(false), py::arg("metrics") = MetricNames{},
      py::arg("sparse_inference") = false, py::arg("verbose") = true,
      py::arg("top_k") = py::none());
  axm.def(
      "predict",
      [](AXM& model, const MapInput& sample, bool sparse_inference, bool return_predicted_class,
         std::optional<uint32_t> top_k) {
        // One sample; predict_batch below takes a batch with the same flags.
        return toPython(model.predict(sample, sparse_inference, return_predicted_class, top_k));
      },
      py::arg("sample"), py::arg("sparse_inference") = false,
      py::arg("return_predicted_class") = false, py::arg("top_k") = py::none());
  axm.def(
      "predict_batch",
      [](AXM& model, const MapInputBatch& samples, bool sparse_inference,
         bool return_predicted_class, std::optional<uint32_t> top_k) {
        return toPython(
            model.predictBatch(samples, sparse_inference, return_predicted_class, top_k));
      },
      py::arg("samples"), py::arg("sparse_inference") = false,
      py::arg("return_predicted_class") = false, py::arg("top_k") = py::none());
  axm.def(
      "cold_start",
      [](AXM& model, const DataSourcePtr& data, const Strings& strong_column_names,
         const Strings& weak_column_names, float learning_rate, uint32_t epochs,
         const MetricNames& train_metrics, const DataSourcePtr& val_data,
         const MetricNames& val_metrics, const Callbacks& callbacks, const TrainOptions& options,
         const CommPtr& comm) {
        return toPython(model.coldStart(data, strong_column_names, weak_column_names, learning_rate,
                                        epochs, train_metrics, val_data, val_metrics, callbacks,
                                        options, comm, kCtrlC));
      },
      py::arg("data").none(false), py::arg("strong_column_names"), py::arg("weak_column_names"),
      py::arg("learning_rate"), py::arg("epochs"), py::arg("train_metrics"),
      py::arg("val_data").none(true), py::arg("val_metrics"), py::arg("callbacks"),
      py::arg("options"), py::arg("comm") = py::none());
  axm.def(
      "output_correctness",
      [](AXM& model, const MapInputBatch& samples, const std::vector<uint32_t>& labels,
         bool sparse_inference, std::optional<uint32_t> num_hashes) {
        // Goes straight to the backend, without AXM in between.
        return toPython(
            model.backend().outputCorrectness(samples, labels, sparse_inference, num_hashes));
      },
      py::arg("samples"), py::arg("labels"), py::arg("sparse_inference") = false,
      py::arg("num_hashes") = py::none());
  axm.def(
      "embedding_representation",
      [](AXM& model, const MapInput& input_sample) {
        return toPython(model.backend().embeddingRepresentation(input_sample));
      },
      py::arg("input_sample"));
  axm.def(
      "get_entity_embedding",
      [](AXM& model, const Label& label_id) {
        return toPython(model.backend().getEntityEmbedding(label_id));
      },
      py::arg("label_id"));
  // target_class defaults to None.
  axm.def("explain", &AXM::explain, py::arg("input_sample"), py::arg("target_class") = py::none());
  // py::pos_only() after class_id makes it positional-only, so it cannot be given by keyword.
  axm.def(
      "class_name",
      [](AXM& model, uint32_t class_id) { return model.backend().className(class_id); },
      py::arg("class_id"), py::pos_only());
}

void defineTemporalMethods(AxmClass& axm) {
  // Temporal indexing methods; the first five go through dataProcessor and skip a backend without
  // a factory.
  axm.def(
      "index",
      [](AXM& model, const MapInput& input_sample) {
        if (auto processor = dataProcessor(model)) {
          dataset::MapSampleRef sample(input_sample);
          // The featurized result is discarded; the call matters only for what featurizeSample
          // changes inside the labelled featurizer.
          processor->labeledFeaturizer()->featurizeSample(sample);
        }
      },
      py::arg("input_sample"));
  axm.def(
      "index_batch",
      [](AXM& model, const MapInputBatch& input_samples) {
        if (auto processor = dataProcessor(model)) {
          dataset::MapBatchRef batch(input_samples);
          // Batch form of index, through a MapBatchRef view of the samples.
          processor->labeledFeaturizer()->featurizeBatch(batch);
        }
      },
      py::arg("input_samples"));
  axm.def("reset_temporal_trackers", [](AXM& model) {
    if (auto processor = dataProcessor(model)) {
      // Through the factory, so the trackers that index filled are cleared.
      processor->resetTemporalTrackers();
    }
  });
  axm.def(
      "index_metadata",
      [](AXM& model, const std::string& column_name, const MapInput& update) {
        if (auto processor = dataProcessor(model)) {
          // Routes one metadata row to the named column's metadata.
          processor->updateMetadata(column_name, update);
        }
      },
      py::arg("column_name"), py::arg("update"));
  axm.def(
      "index_metadata_batch",
      [](AXM& model, const std::string& column_name, const MapInputBatch& updates) {
        if (auto processor = dataProcessor(model)) {
          // Batch form of index_metadata for the same column.
          processor->updateMetadataBatch(column_name, updates);
        }
      },
      py::arg("column_name"), py::arg("updates"));
  // These two go to the backend with no null check of the factory; data_source refuses None.
  axm.def(
      "index_nodes",
      [](AXM& model, const DataSourcePtr& data_source) { model.backend().indexNodes(data_source); },
      py::arg("data_source").none(false));
  axm.def("clear_graph", [](AXM& model) { model.backend().clearGraph(); });
}

void defineExtremeClassificationMethods(AxmClass& axm) {
  using Associations = axm::SampleAssociations;
  axm.def(
      "set_decode_params",
      [](AXM& model, uint32_t top_k_to_return, uint32_t num_buckets_to_eval) {
        model.backend().setDecodeParams(top_k_to_return, num_buckets_to_eval);
      },
      py::arg("top_k_to_return"), py::arg("num_buckets_to_eval"));
  // Loops over a data source, so it gets kCtrlC; num_buckets_to_sample defaults to None.
  axm.def(
      "introduce_documents",
      [](AXM& model, const DataSourcePtr& data_source, const Strings& strong_column_names,
         const Strings& weak_column_names, std::optional<uint32_t> num_buckets_to_sample,
         uint32_t num_random_hashes, bool fast_approximation, bool verbose) {
        model.backend().introduceDocuments(data_source, strong_column_names, weak_column_names,
                                           num_buckets_to_sample, num_random_hashes,
                                           fast_approximation, verbose, kCtrlC);
      },
      py::arg("data_source").none(false), py::arg("strong_column_names"),
      py::arg("weak_column_names"), py::arg("num_buckets_to_sample") = py::none(),
      py::arg("num_random_hashes") = 0, py::arg("fast_approximation") = false,
      py::arg("verbose") = true);
  // Single-document form of introduce_documents, with an explicit label and no interrupt check.
  axm.def(
      "introduce_document",
      [](AXM& model, const MapInput& document, const Strings& strong_column_names,
         const Strings& weak_column_names, const Label& label,
         std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes) {
        model.backend().introduceDocument(document, strong_column_names, weak_column_names, label,
                                          num_buckets_to_sample, num_random_hashes);
      },
      py::arg("document"), py::arg("strong_column_names"), py::arg("weak_column_names"),
      py::arg("label"), py::arg("num_buckets_to_sample") = py::none(),
      py::arg("num_random_hashes") = 0);
  // Introduces a label from a batch of inputs.
  axm.def(
      "introduce_label",
      [](AXM& model, const MapInputBatch& input_batch, const Label& label,
         std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes) {
        model.backend().introduceLabel(input_batch, label, num_buckets_to_sample,
                                       num_random_hashes);
      },
      py::arg("input_batch"), py::arg("label"), py::arg("num_buckets_to_sample") = py::none(),
      py::arg("num_random_hashes") = 0);
  axm.def(
      "forget", [](AXM& model, const Label& label) { model.backend().forget(label); },
      py::arg("label"));
  axm.def("clear_index", [](AXM& model) { model.backend().clearIndex(); });
  axm.def(
      "train_with_hashes",
      [](AXM& model, const MapInputBatch& batch, float learning_rate, const MetricNames& metrics) {
        // Like train_batch, but through the backend's hash-based training.
        return toPython(model.backend().trainWithHashes(batch, learning_rate, metrics));
      },
      py::arg("batch"), py::arg("learning_rate") = 0.001F, py::arg("metrics") = MetricNames{});
  axm.def(
      "predict_hashes",
      [](AXM& model, const MapInput& sample, bool sparse_inference, bool force_non_empty,
         std::optional<uint32_t> num_hashes) {
        // force_non_empty defaults to true, unlike the false defaults of the other flags.
        return toPython(
            model.backend().predictHashes(sample, sparse_inference, force_non_empty, num_hashes));
      },
      py::arg("sample"), py::arg("sparse_inference") = false, py::arg("force_non_empty") = true,
      py::arg("num_hashes") = py::none());
  axm.def(
      "predict_hashes_batch",
      [](AXM& model, const MapInputBatch& samples, bool sparse_inference, bool force_non_empty,
         std::optional<uint32_t> num_hashes) {
        return toPython(model.backend().predictHashesBatch(samples, sparse_inference,
                                                           force_non_empty, num_hashes));
      },
      py::arg("samples"), py::arg("sparse_inference") = false, py::arg("force_non_empty") = true,
      py::arg("num_hashes") = py::none());
  axm.def(
      "associate",
      [](AXM& model, const Associations& source_target_samples, uint32_t n_buckets,
         uint32_t n_association_samples, uint32_t n_balancing_samples, float learning_rate,
         uint32_t epochs) {
        model.backend().associate(source_target_samples, n_buckets, n_association_samples,
                                  n_balancing_samples, learning_rate, epochs);
      },
      py::arg("source_target_samples"), py::arg("n_buckets"), py::arg("n_association_samples") = 16,
      py::arg("n_balancing_samples") = 50, py::arg("learning_rate") = 0.001F,
      py::arg("epochs") = 3);
  axm.def(
      "upvote",
      [](AXM& model, const axm::SampleUpvotes& source_target_samples, uint32_t n_upvote_samples,
         uint32_t n_balancing_samples, float learning_rate, uint32_t epochs) {
        // Same defaults as associate, with upvote samples in place of association samples.
        model.backend().upvote(source_target_samples, n_upvote_samples, n_balancing_samples,
                               learning_rate, epochs);
      },
      py::arg("source_target_samples"), py::arg("n_upvote_samples") = 16,
      py::arg("n_balancing_samples") = 50, py::arg("learning_rate") = 0.001F,
      py::arg("epochs") = 3);
  axm.def(
      "associate_train_data_source",
      [](AXM& model, const DataSourcePtr& balancing_data, const Associations& source_target_samples,
         uint32_t n_buckets, uint32_t n_association_samples, float learning_rate, uint32_t epochs,
         const MetricNames& metrics, const TrainOptions& options) {
        return toPython(model.backend().associateTrainDataSource(
            balancing_data, source_target_samples, n_buckets, n_association_samples, learning_rate,
            epochs, metrics, options, kCtrlC));
      },
      py::arg("balancing_data").none(false), py::arg("source_target_samples"), py::arg("n_buckets"),
      py::arg("n_association_samples"), py::arg("learning_rate"), py::arg("epochs"),
      py::arg("metrics"), py::arg("options"));
  axm.def(
      "associate_cold_start_data_source",
      [](AXM& model, const DataSourcePtr& balancing_data, const Strings& strong_column_names,
         const Strings& weak_column_names, const Associations& source_target_samples,
         uint32_t n_buckets, uint32_t n_association_samples, float learning_rate, uint32_t epochs,
         const MetricNames& metrics, const TrainOptions& options) {
        return toPython(model.backend().associateColdStartDataSource(
            balancing_data, strong_column_names, weak_column_names, source_target_samples,
            n_buckets, n_association_samples, learning_rate, epochs, metrics, options, kCtrlC));
      },
      py::arg("balancing_data").none(false), py::arg("strong_column_names"),
      py::arg("weak_column_names"), py::arg("source_target_samples"), py::arg("n_buckets"),
      py::arg("n_association_samples"), py::arg("learning_rate"), py::arg("epochs"),
      py::arg("metrics"), py::arg("options"));
  axm.def(
      "enable_rlhf",
      [](AXM& model, uint32_t num_balancing_docs, uint32_t num_balancing_samples_per_doc) {
        // Defaults: 1000 balancing documents and 10 samples per document.
        model.backend().enableRlhf(num_balancing_docs, num_balancing_samples_per_doc);
      },
      py::arg("num_balancing_docs") = 1000, py::arg("num_balancing_samples_per_doc") = 10);
  // Returns the backend's index pointer; set_index refuses None.
  axm.def("get_index", [](AXM& model) { return model.backend().getIndex(); });
  axm.def(
      "set_index",
      [](AXM& model, const std::shared_ptr<dataset::mach::MachIndex>& index) {
        model.backend().setIndex(index);
      },
      py::arg("index").none(false));
  // threshold is positional-only because of py::pos_only().
  axm.def(
      "set_mach_sampling_threshold",
      [](AXM& model, float threshold) { model.backend().setMachSamplingThreshold(threshold); },
      py::arg("threshold"), py::pos_only());
}

// Model access, persistence and pickling.
void defineModelMethods(AxmClass& axm) {
  // None in Python when the backend has no dataset factory.
  axm.def("get_data_processor", [](AXM& model) { return dataProcessor(model); });
  axm.def("_get_model", [](AXM& model) { return model.backend().getModel(); });
  axm.def(
      "_set_model",
      [](AXM& model, const std::shared_ptr<tarn::nn::model::Model>& trained_model) {
        // trained_model refuses None.
        model.backend().setModel(trained_model);
      },
      py::arg("trained_model").none(false));
  axm.def("model_dims", &AXM::modelDims);
  axm.def("data_types", [](AXM& model) { return model.backend().dataTypes(); });
  axm.def("verify_can_distribute", [](AXM& model) { model.backend().verifyCanDistribute(); });
  axm.def("get_cold_start_meta_data",
          [](AXM& model) { return model.backend().getColdStartMetaData(); });
  // overload_cast picks the form taking a file name, for save and for the static load.
  axm.def("save", py::overload_cast<const std::string&>(&AXM::save), py::arg("filename"));
  axm.def("checkpoint", &AXM::checkpoint, py::arg("filename"));
  // Static: called on the class and returns a new AXM.
  axm.def_static("load", py::overload_cast<const std::string&>(&AXM::load), py::arg("filename"));
  axm.def("get_parameters", [](AXM& model) {
    // The vector is returned by value and moved into the array, so the array owns its data and
    // edits reach the model only through set_parameters.
    std::vector<float> parameters = model.backend().getModel()->getFlattenedParameters();
    // A one-dimensional shape, the parameter count.
    const std::vector<uint64_t> shape = {parameters.size()};
    return tarn::python::toOwnedNumpyArray(std::move(parameters), shape);
  });
  axm.def(
      "set_parameters",
      [](AXM& model, const py::array_t<float, py::array::c_style | py::array::forcecast>& params) {
        // Only the number of dimensions is checked; a 2-D array with the right count of values is
        // still refused.
        if (params.ndim() != 1) {
          throw std::invalid_argument("Expected params to be flattened.");
        }
        model.backend().getModel()->setFlattenedParameters(params.data(),
                                                           static_cast<uint64_t>(params.size()));
      },
      py::arg("params"), py::pos_only());
  // Pickling writes with saveStream and reads with loadStream, the stream forms of save and load.
  axm.def(tarn::python::getPickleFunction<AXM>(
      [](const AXM& model, std::ostream& out) { model.saveStream(out); },
      [](std::istream& in) { return AXM::loadStream(in); }));
}

}  // namespace

// Converts a Python options dict into a ParameterMap entry by entry; the first key or value that
// fails raises and nothing is returned.
ParameterMap toParameterMap(const py::dict& options) {
  ParameterMap parameters;
  for (const auto& [key, value] : options) {
    // Non-string keys are refused before the value is looked at.
    if (!py::isinstance<py::str>(key)) {
      throw std::invalid_argument("Keys of parameters map must be strings.");
    }
    const auto name = key.cast<std::string>();
    // Bools are tested first, by identity: Python's bool is a subclass of int, so an int test
    // first would store True as the integer 1.
    if (value.ptr() == Py_True || value.ptr() == Py_False) {
      parameters.set(name, value.ptr() == Py_True);
    } else if (py::isinstance<py::int_>(value)) {
      // Cast to uint32_t: a negative or too-large integer fails the cast and raises.
      parameters.set(name, value.cast<uint32_t>());
    } else if (py::isinstance<py::float_>(value)) {
      parameters.set(name, value.cast<float>());
    } else if (py::isinstance<py::str>(value)) {
      parameters.set(name, value.cast<std::string>());
    } else if (py::isinstance<py::list>(value)) {
      // Cast to std::vector<int32_t>; a list holding anything that is not an integer fails the
      // cast.
      parameters.set(name, value.cast<std::vector<int32_t>>());
    } else {
      throw std::invalid_argument(
          "Invalid type '" + py::str(py::type::of(value)).cast<std::string>() +
          "'. Values of parameters dictionary must be bool, int, float, str, list of integers "
          "or AXMConfig.");
    }
  }
  return parameters;
}

// The shared_ptr holder matches the std::make_shared results of the constructors and lets the
// backend methods share the AXM.
void createAxmModelClass(py::module_& module) {
  AxmClass axm(module, "AxmModel");
  defineConstructors(axm);
  defineTrainingMethods(axm);
  defineTemporalMethods(axm);
  defineExtremeClassificationMethods(axm);
  defineModelMethods(axm);
}

}  // namespace lumora::automl::python
