/*
 * Builds the Python nn submodule: numpy access to parameters and gradients, the node classes used
 * to wire a graph, hash tables, the picklable Model, layer-norm configuration and the losses
 * submodule, plus DistributedTrainingWrapper on the parent module. Node subclasses are registered
 * with Node as base and with shared_ptr holders, so nodes created in Python can be passed to each
 * other's __call__. Parameter and gradient data cross the boundary by copying into freshly
 * allocated numpy arrays. Compressed parameters travel as serialized int8 arrays that the C++ side
 * deserializes.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/engine/layers/LayerConfig.h"
#include "lumora/engine/train/TrainConfig.h"
#include "lumora/graph/DistributedTrainingWrapper.h"
#include "lumora/graph/InferenceOutputTracker.h"
#include "lumora/graph/TarnGraph.h"
#include "lumora/graph/nodes/ConcatenateNode.h"
#include "lumora/graph/nodes/DlrmAttentionNode.h"
#include "lumora/graph/nodes/DotProductNode.h"
#include "lumora/graph/nodes/EmbeddingNode.h"
#include "lumora/graph/nodes/FullyConnectedNode.h"
#include "lumora/graph/nodes/Input.h"
#include "lumora/graph/nodes/LayerNormNode.h"
#include "lumora/graph/nodes/Node.h"
#include "lumora/graph/python/Bindings.h"
#include "lumora/graph/python/GradientReference.h"
#include "lumora/graph/python/ParameterReference.h"
#include "lumora/hashing/HashFunction.h"
#include "lumora/hashtable/SampledHashTable.h"
#include "lumora/module/python/Pickle.h"

namespace py = pybind11;

namespace lumora::tarn::python {

namespace {

using Array = ParameterReference::Array;

// The uint32 extents become numpy's signed sizes, and the new array is C-contiguous, so copyTo's
// flat memcpy fills it in C order.
py::array_t<float> copyParameters(const ParameterReference& reference) {
  std::vector<py::ssize_t> shape(reference.shape().begin(), reference.shape().end());
  py::array_t<float> result(shape);
  reference.copyTo(result.mutable_data());
  return result;
}

// forcecast converts any numeric dtype to float32 and c_style ensures a contiguous buffer, so
// values.data() can be copied flat once set() has checked the shape.
void setParameters(ParameterReference& reference,
                   const py::array_t<float, py::array::c_style | py::array::forcecast>& values) {
  // The int64 shape copy gives set() the caller's shape to compare against the reference's own
  // shape.
  std::vector<int64_t> shape(values.shape(), values.shape() + values.ndim());
  reference.set(values.data(), shape);
}

using ByteArray = py::array_t<int8_t, py::array::c_style>;

/// The serialized bytes of `vector`, written straight into a new int8 array.
ByteArray toByteArray(const CompressedFloatVector& vector) {
  // Sized from serializedSize, so serialize writes exactly into numpy's allocation with no
  // intermediate buffer.
  ByteArray bytes(static_cast<py::ssize_t>(vector.serializedSize()));
  vector.serialize(reinterpret_cast<char*>(bytes.mutable_data()));
  return bytes;
}

// The span borrows the array's memory, so it is valid only while the array object is alive; for
// every caller here, that is the duration of the call.
std::span<const char> bytesOf(const ByteArray& array) {
  return {reinterpret_cast<const char*>(array.data()), static_cast<size_t>(array.size())};
}

ByteArray compressParameters(const ParameterReference& reference,
                             const std::string& compression_scheme, float compression_density,
                             uint32_t seed_for_hashing, uint32_t sample_population_size) {
  // Compression reads the current parameters through data(), and the temporary compressed object
  // is freed once it has been serialized.
  return toByteArray(*reference.compress(compression_scheme, compression_density,
                                         seed_for_hashing, sample_population_size));
}

// Each input is viewed in place. The list of spans is deserialized into compressed vectors,
// merged, and the result serialized into one new int8 array.
ByteArray concatCompressed(
    const std::vector<py::array_t<int8_t, py::array::c_style | py::array::forcecast>>&
        compressed_vectors) {
  std::vector<std::span<const char>> buffers;
  buffers.reserve(compressed_vectors.size());
  // Holds one span per input in list order, which is the order handed to
  // compressedVectorsFromList.
  for (const auto& array : compressed_vectors) {
    buffers.push_back(bytesOf(array));
  }
  return toByteArray(*concatCompressedVectors(compressedVectorsFromList(buffers)));
}

void bindParameterReference(py::module_& nn) {
  // ParameterReference has no Python constructor; instances come only from the weights and
  // gradients properties of the node classes below.
  py::class_<ParameterReference>(nn, "ParameterReference")
      .def("copy", &copyParameters,
           "Returns a copy of the parameters held in the ParameterReference as a numpy array.")
      .def("get", &copyParameters,
           "Returns a numpy array which shadows the parameters held in the ParameterReference and "
           "acts as a reference to them, modifying this array will modify the parameters.")
      .def("compress", &compressParameters, py::arg("compression_scheme"),
           py::arg("compression_density"), py::arg("seed_for_hashing"),
           py::arg("sample_population_size"),
           "Returns a char array representing a compressed vector. sample_population_size is the "
           "number of random samples you take for estimating a threshold for dragon compression "
           "or the number of sketches needed for count_sketch")
      // Only int8 arrays: any other array goes to the float overload below.
      .def(
          "set",
          [](ParameterReference& reference, const ByteArray& new_params) {
            // setCompressed validates the whole buffer before writing, so a corrupt or mismatched
            // int8 array raises (std::length_error reaches Python as ValueError) and leaves the
            // parameters unchanged.
            reference.setCompressed(bytesOf(new_params));
          },
          py::arg("new_params").noconvert(),
          "Takes a char array as input that represents a compressed vector and decompresses and "
          "copies into the ParameterReference object.")
      .def("set", &setParameters, py::arg("new_params"),
           "Takes a numpy array of floats as input and copies its contents into the parameters "
           "held in the parameter reference object.")
      .def_static("concat", &concatCompressed, py::arg("compressed_vectors"),
                  "Takes in a list of compressed vector objects and returns a concatenated "
                  "compressed vector object. Concatenation is non-lossy in nature but comes at the "
                  "cost of a higher memory footprint. Note: Only concatenate compressed vectors of "
                  "the same type with the same hyperparamters.");
}

// As tarn_v2.nn.Model.get_gradients: the copy goes straight into numpy's own allocation, which
// numpy backs with huge pages for large arrays (a fresh malloc'ed buffer spends most of its time
// in page faults).
void bindGradientReference(py::module_& nn) {
  using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
  // No constructor is bound; a GradientReference comes from
  // DistributedTrainingWrapper.gradient_reference.
  py::class_<GradientReference>(nn, "GradientReference")
      .def(
          "get_gradients",
          [](const GradientReference& reference) {
            // Sized from numGradients(), which getGradients fills completely.
            py::array_t<float> flat(static_cast<py::ssize_t>(reference.numGradients()));
            reference.getGradients(flat.mutable_data());
            return flat;
          },
          "Returns flattened gradients for the model")
      .def(
          "set_gradients",
          [](const GradientReference& reference, const FloatArray& flattened_gradients) {
            // size() counts every element regardless of ndim, so any C-contiguous array with the
            // right total count is accepted and read in flat order; forcecast first converts other
            // dtypes to float32.
            reference.setGradients(flattened_gradients.data(),
                                   static_cast<uint64_t>(flattened_gradients.size()));
          },
          py::arg("flattened_gradients"),
          "Set the gradients for the model with flattened_gradients provided");
}

void bindModel(py::module_& nn) {
  // Pickling round-trips the whole graph through its stream serialization: the first lambda writes
  // it, and the second builds a new graph from the stream.
  py::class_<TarnGraph, std::shared_ptr<TarnGraph>>(nn, "Model")
      .def(getPickleFunction<TarnGraph>(
          [](const TarnGraph& graph, std::ostream& out) { graph.saveToStream(out); },
          [](std::istream& in) { return TarnGraph::loadFromStream(in); }));
}

// Distributed training is driven by the script: gradients received from peers are written into
// the model as they arrive, so every peer must be trusted.
void bindDistributedTrainingWrapper(py::module_& tarn) {
  // Registered on the parent module, not nn, so it sits beside the nn submodule. The model
  // property uses keep_alive<0, 1>, keeping the wrapper alive as long as the returned model object
  // lives.
  py::class_<DistributedTrainingWrapper>(tarn, "DistributedTrainingWrapper")
      .def(py::init<std::shared_ptr<TarnGraph>, const TrainConfig&, uint32_t>(), py::arg("model"),
           py::arg("train_config"), py::arg("worker_id"))
      .def("compute_and_store_batch_gradients",
           &DistributedTrainingWrapper::computeAndStoreBatchGradients, py::arg("batch_idx"),
           "Uses the batch_idx'th batch of the currently set dataset to accumulate a single "
           "batche's gradients in the wrapped Tarn model.")
      .def("update_parameters", &DistributedTrainingWrapper::updateParameters,
           "Updates the parameters of the wrapped Tarn model. You should call this manually "
           "after setting the gradients of the wrapped model.")
      .def("num_batches", &DistributedTrainingWrapper::numBatches)
      .def("set_datasets", &DistributedTrainingWrapper::setDatasets, py::arg("all_datasets"),
           "Sets the current train data and labels the wrapper class uses for "
           "computeAndStoreBatchGradients. We need this method instead of just passing in a "
           "single pair of training data and labels at construction time because we might "
           "have a streaming dataset we want to train on, which will entail switching out the "
           "current datasets dynamically. If this is not called before training, an error will "
           "be thrown. Later calls must keep the batch size of the first datasets.")
      .def("finish_training", &DistributedTrainingWrapper::finishTraining)
      .def_property_readonly(
          "model",
          py::cpp_function(
              [](const DistributedTrainingWrapper& wrapper) { return wrapper.model(); },
              py::keep_alive<0, 1>()),
          "The underlying Tarn model wrapped by this DistributedTrainingWrapper.")
      .def("freeze_hash_tables", &DistributedTrainingWrapper::freezeHashTables,
           py::arg("insert_labels_if_not_found"))
      .def(
          "gradient_reference",
          [](const DistributedTrainingWrapper& wrapper) {
            // Each call builds a new GradientReference sharing the wrapper's model. Its
            // constructor prepares optimizer state and raises ValueError for unsupported parameter
            // nodes. keep_alive<0, 1> keeps the wrapper alive as long as the returned reference.
            return GradientReference(wrapper.model());
          },
          py::keep_alive<0, 1>(), "Returns gradient reference for Distributed Training Wrapper")
      .def("get_updated_metrics", &DistributedTrainingWrapper::getUpdatedMetrics)
      .def("validate_and_save_if_best", &DistributedTrainingWrapper::validateAndSaveIfBest)
      .def("should_save_optimizer", &DistributedTrainingWrapper::shouldSaveOptimizer,
           py::arg("should_save_optimizer"))
      .def("update_learning_rate", &DistributedTrainingWrapper::updateLearningRate,
           py::arg("learning_rate"))
      .def("increment_epoch_count", &DistributedTrainingWrapper::incrementEpochCount);
}

void bindNode(py::module_& nn) {
  // Base for every node class below. Those classes must be registered after it and use the same
  // shared_ptr holder, or pybind11 rejects them at import.
  py::class_<Node, std::shared_ptr<Node>>(nn, "Node")
      .def_property_readonly("name", &Node::name)
      .def("freeze", &Node::freeze)
      .def("unfreeze", &Node::unfreeze)
      .def("disable_sparse_parameter_updates", &Node::disableSparseParameterUpdates,
           "Forces the node to use dense parameter updates.");
}

void bindHashTable(py::module_& nn) {
  using hashtable::SampledHashTable;
  // Tables can be saved to and loaded from a named file, or pickled through the stream functions.
  py::class_<SampledHashTable, std::shared_ptr<SampledHashTable>>(nn, "HashTable")
      .def("save", &SampledHashTable::saveToFile, py::arg("filename"))
      .def_static("load", &SampledHashTable::loadFromFile, py::arg("filename"))
      .def(getPickleFunction<SampledHashTable>(
          [](const SampledHashTable& table, std::ostream& out) { table.saveToStream(out); },
          [](std::istream& in) { return SampledHashTable::loadFromStream(in); }));
}

// Shared by both constructor docstrings of FullyConnected.
const char* const kActivationLine =
    " * activation: String specifying the activation function to use, no restrictions on case - "
    "We support five activation functions: ReLU, Softmax, Tanh, Sigmoid, and Linear.\n";

void bindFullyConnected(py::module_& nn) {
  // Static so that the c_str() pointers handed to pybind11 below stay valid for the life of the
  // process.
  static const std::string dense_doc =
      std::string(
          "Constructs a dense FullyConnectedLayer object.\n"
          "Arguments:\n"
          " * dim: Int (positive) - The dimension of the layer.\n") +
      kActivationLine;
  static const std::string sparse_doc =
      std::string(
          "Constructs a sparse FullyConnectedLayer object with sampling parameters autotuned.\n"
          "Arguments:\n"
          " * dim: Int (positive) - The dimension of the layer.\n"
          " * sparsity: Float - What fraction of nuerons to activate during training and sparse "
          "inference.\n") +
      kActivationLine;
  // The two constructors differ by argument count: (dim, activation) makes a dense layer, and
  // (dim, sparsity, activation) makes a sparse one.
  py::class_<FullyConnectedNode, Node, std::shared_ptr<FullyConnectedNode>>(nn, "FullyConnected")
      .def(py::init([](uint64_t dim, const std::string& activation) {
             // Both constructors go through FullyConnectedNode::make, so Python receives a
             // shared_ptr-held node that the other nodes' __call__ bindings accept.
             return FullyConnectedNode::make(dim, activation);
           }),
           py::arg("dim"), py::arg("activation"), dense_doc.c_str())
      .def(py::init([](uint64_t dim, float sparsity, const std::string& activation) {
             return FullyConnectedNode::make(dim, sparsity, activation);
           }),
           py::arg("dim"), py::arg("sparsity"), py::arg("activation"), sparse_doc.c_str())
      .def("__call__", &FullyConnectedNode::addPredecessor, py::arg("prev_layer").none(false),
           "Tells the graph which layer should act as input to this fully connected layer.")
      .def("save_parameters", &FullyConnectedNode::saveParameters, py::arg("filename"))
      .def("load_parameters", &FullyConnectedNode::loadParameters, py::arg("filename"))
      .def("get_sparsity", &FullyConnectedNode::getSparsity)
      .def("set_sparsity", &FullyConnectedNode::setSparsity, py::arg("sparsity"),
           py::arg("rebuild_hash_tables") = true, py::arg("experimental_autotune") = false)
      .def("get_dim", &FullyConnectedNode::outputDim)
      .def_property_readonly(
          "weights",
          [](const std::shared_ptr<FullyConnectedNode>& node) {
            // Each property access builds a new reference. ofFullyConnected checks the node's
            // compiled state at once, so reading the property on an uncompiled node raises instead
            // of returning a reference.
            return ParameterReference::ofFullyConnected(node, Array::FullyConnectedWeights);
          },
          "Returns a ParameterReference object to the weight matrix.")
      .def_property_readonly(
          "biases",
          [](const std::shared_ptr<FullyConnectedNode>& node) {
            return ParameterReference::ofFullyConnected(node, Array::FullyConnectedBiases);
          },
          "Returns a ParameterReference object to the bias vector.")
      .def_property_readonly(
          "weight_gradients",
          [](const std::shared_ptr<FullyConnectedNode>& node) {
            // Gradient references create missing optimizer state, so this also works on a node
            // loaded without it.
            return ParameterReference::ofFullyConnected(node,
                                                        Array::FullyConnectedWeightGradients);
          },
          "Returns a ParameterReference object to the weight gradients matrix.")
      .def_property_readonly(
          "bias_gradients",
          [](const std::shared_ptr<FullyConnectedNode>& node) {
            return ParameterReference::ofFullyConnected(node, Array::FullyConnectedBiasGradients);
          },
          "Returns a ParameterReference object to the bias gradients vector.")
      .def("get_hash_table", &FullyConnectedNode::getHashTable)
      .def("set_hash_table", &FullyConnectedNode::setHashTable, py::arg("hash_fn"),
           py::arg("hash_table"));
}

void bindLayerNormalization(py::module_& nn) {
  // Takes either no arguments or an explicit NormalizationLayerConfig.
  py::class_<LayerNormNode, Node, std::shared_ptr<LayerNormNode>>(nn, "LayerNormalization")
      .def(py::init([] { return LayerNormNode::make(); }),
           "Constructs a normalization layer object.")
      .def(py::init([](const NormalizationLayerConfig& config) {
             return LayerNormNode::make(config);
           }),
           py::arg("layer_norm_config"),
           "Constructs a normalization layer objectArguments:\n"
           " * layer_norm_config: NormalizationLayerConfig - configuration parameters required "
           "for normalizing the input. \n")
      .def("__call__", &LayerNormNode::addPredecessor, py::arg("prev_layer").none(false),
           "Tells the graph which layer should act as input to this normalization layer.");
}

// A list of nodes converts None elements to null pointers, which `none(false)` does not reach:
// refuse them here as the other wiring calls refuse a None argument, with a TypeError.
std::shared_ptr<ConcatenateNode> concatenate(
    ConcatenateNode& node, const std::vector<std::shared_ptr<Node>>& input_layers) {
  for (const auto& layer : input_layers) {
    // The whole list is checked before any wiring, so one None leaves the node unchanged.
    if (layer == nullptr) {
      throw py::type_error("Concatenate() input_layers must be nodes, not None.");
    }
  }
  return node.setConcatenatedNodes(input_layers);
}

void bindConcatenate(py::module_& nn) {
  // Unlike the other nodes, __call__ takes a single list of inputs, checked by concatenate above.
  py::class_<ConcatenateNode, Node, std::shared_ptr<ConcatenateNode>>(nn, "Concatenate")
      .def(py::init([] { return ConcatenateNode::make(); }),
           "A layer that concatenates an arbitrary number of layers together.\n")
      .def("__call__", &concatenate, py::arg("input_layers"),
           "Tells the graph which layers will be concatenated. Must be at least one node "
           "(although this is just an identity function, so really should be at least two).");
}

void bindEmbedding(py::module_& nn) {
  // Bound straight to EmbeddingNode::make; num_tokens_per_input defaults to None, which reaches
  // make as std::nullopt.
  py::class_<EmbeddingNode, Node, std::shared_ptr<EmbeddingNode>>(nn, "Embedding")
      .def(py::init(&EmbeddingNode::make), py::arg("num_embedding_lookups"),
           py::arg("lookup_size"), py::arg("log_embedding_block_size"), py::arg("reduction"),
           py::arg("num_tokens_per_input") = std::nullopt,
           "Constructs an Embedding layer that can be used in the graph.\n"
           "Arguments:\n"
           " * num_embedding_lookups: Int (positive) - The number of embedding lookups to perform "
           "for each token.\n"
           " * lookup_size: Int (positive) - How many consutive values to select as part of the "
           "embedding for each embedding lookup.\n"
           " * log_embedding_block_size: Int (positive) The log base 2 of the total size of the "
           "embedding block.\n")
      .def("__call__", &EmbeddingNode::addInput, py::arg("token_input_layer").none(false),
           "Tells the graph which token input to use for this Embedding Node.")
      .def_property_readonly(
          "weights",
          [](const std::shared_ptr<EmbeddingNode>& node) {
            // ofEmbedding checks the node state first, then gives the reference one dimension
            // equal to the embedding block size.
            return ParameterReference::ofEmbedding(node, Array::EmbeddingWeights);
          },
          "Returns a ParameterReference object to the weight matrix.")
      .def_property_readonly(
          "weight_gradients",
          [](const std::shared_ptr<EmbeddingNode>& node) {
            return ParameterReference::ofEmbedding(node, Array::EmbeddingWeightGradients);
          },
          "Returns a ParameterReference object to the weight gradients matrix.");
}

void bindLayerNormConfig(py::module_& nn) {
  // make() returns a default-constructed config; center and scale each replace one regularizer and
  // keep the other fields.
  py::class_<NormalizationLayerConfig>(nn, "LayerNormConfig")
      .def_static("make", [] { return NormalizationLayerConfig(); })
      .def(
          "center",
          [](NormalizationLayerConfig& config, float beta_regularizer) {
            // The config is rebuilt with the same epsilon and gamma regularizer, assigned back to
            // the bound object and returned by value. pybind11 gives Python a new object for the
            // return value, so a chained call acts on that copy rather than on the original.
            config = NormalizationLayerConfig(config.epsilon(), beta_regularizer,
                                              config.gammaRegularizer());
            return config;
          },
          py::arg("beta_regularizer"),
          "Sets the centering factor for the normalization configuration")
      .def(
          "scale",
          [](NormalizationLayerConfig& config, float gamma_regularizer) {
            // Same pattern as center, keeping epsilon and the beta regularizer.
            config = NormalizationLayerConfig(config.epsilon(), config.betaRegularizer(),
                                              gamma_regularizer);
            return config;
          },
          py::arg("gamma_regularizer"),
          "Sets the scaling factor the the normalization configuration.");
}

}  // namespace

// Base classes are registered before their subclasses: Node before every node kind, and
// LossFunction before its losses inside createLossesSubmodule.
void createTarnNnSubmodule(py::module_& module) {
  py::module_ nn = module.def_submodule("nn");

  bindParameterReference(nn);
  bindGradientReference(nn);
  // Returned by evaluation only; no members.
  py::class_<InferenceOutputTracker>(nn, "InferenceOutput");
  bindNode(nn);
  bindHashTable(nn);
  bindFullyConnected(nn);
  bindLayerNormalization(nn);
  bindConcatenate(nn);
  bindEmbedding(nn);

  // DotProduct takes exactly two inputs, and neither may be None.
  py::class_<DotProductNode, Node, std::shared_ptr<DotProductNode>>(nn, "DotProduct")
      .def(py::init([] { return DotProductNode::make(); }))
      .def("__call__", &DotProductNode::setPredecessors, py::arg("lhs").none(false),
           py::arg("rhs").none(false));

  // TokenInput is a function returning an Input node rather than a class; num_tokens_range is a
  // Python pair converted to std::pair.
  nn.def(
      "TokenInput",
      [](uint32_t dim, std::pair<uint32_t, uint32_t> num_tokens_range) {
        return Input::makeTokenInput(dim, num_tokens_range);
      },
      py::arg("dim"), py::arg("num_tokens_range"));

  py::class_<Input, Node, std::shared_ptr<Input>>(nn, "Input")
      .def(py::init([](uint32_t dim) { return Input::make(dim); }), py::arg("dim"),
           "Constructs an input layer node for the graph.");

  bindLayerNormConfig(nn);

  // DlrmAttention takes one fully connected input and one embedding input, in that order.
  py::class_<DlrmAttentionNode, Node, std::shared_ptr<DlrmAttentionNode>>(nn, "DlrmAttention")
      .def(py::init([] { return DlrmAttentionNode::make(); }))
      .def("__call__", &DlrmAttentionNode::setPredecessors, py::arg("fc_layer").none(false),
           py::arg("embedding_layer").none(false));

  bindModel(nn);
  // Takes the parent module because the wrapper class is placed outside nn.
  bindDistributedTrainingWrapper(module);
  createLossesSubmodule(nn);
}

}  // namespace lumora::tarn::python
