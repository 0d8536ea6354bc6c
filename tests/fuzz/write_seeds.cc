// lumora_fuzz_seeds <out_dir>
// lumora_fuzz_seeds --kinds      (prints the saved-form loaders in the order of their selector byte)
//
// Writes a seed corpus for every fuzz harness: valid inputs of each kind made from small
// objects, one file per input under <out_dir>/<harness>/, each starting with the harness's
// selector byte, and checks that the library accepts each of them. Exits 0 on success, 1 when an object cannot be built or written, 2 on bad usage.

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_targets.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/CategoricalMetadataConfig.h"
#include "lumora/automl/data/ColdStartMetaData.h"
#include "lumora/automl/data/DataType.h"
#include "lumora/automl/data/DateDataType.h"
#include "lumora/automl/data/GraphDatasetManager.h"
#include "lumora/automl/data/NeighborsDataType.h"
#include "lumora/automl/data/NodeIDDataType.h"
#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/automl/data/RecurrentDatasetFactory.h"
#include "lumora/automl/data/SequenceDataType.h"
#include "lumora/automl/data/TabularDatasetFactory.h"
#include "lumora/automl/data/TabularOptions.h"
#include "lumora/automl/data/TemporalConfig.h"
#include "lumora/automl/data/TextDataType.h"
#include "lumora/automl/model/AXM.h"
#include "lumora/automl/model/AXMGraphClassifier.h"
#include "lumora/automl/model/Classifier.h"
#include "lumora/automl/model/TrainOptions.h"
#include "lumora/data/StringHash.h"
#include "lumora/data/Transformation.h"
#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/DateBlock.h"
#include "lumora/dataset/blocks/GraphInfo.h"
#include "lumora/dataset/blocks/NumericalCategoricalBlock.h"
#include "lumora/dataset/blocks/TextBlock.h"
#include "lumora/dataset/blocks/ThreadSafeVocabulary.h"
#include "lumora/dataset/featurizers/Augmentation.h"
#include "lumora/dataset/featurizers/NoOpAugmentation.h"
#include "lumora/dataset/featurizers/TabularFeaturizer.h"
#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/dataset/mach/MachIndex.h"
#include "lumora/dataset/sources/FileDataSource.h"
#include "lumora/dataset/temporal/TemporalTrackers.h"
#include "lumora/dataset/text/CharKGramTokenizer.h"
#include "lumora/dataset/text/NGramEncoder.h"
#include "lumora/dataset/text/PairGramEncoder.h"
#include "lumora/dataset/text/TextEncoder.h"
#include "lumora/dataset/text/TextTokenizer.h"
#include "lumora/dataset/text/WordPunctTokenizer.h"
#include "lumora/dataset/text/WordpieceTokenizer.h"
#include "lumora/dataset/views/ColumnIdentifier.h"
#include "lumora/engine/compression/CountSketch.h"
#include "lumora/engine/compression/DragonVector.h"
#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/model/ModelConfig.h"
#include "lumora/engine/nn/model/ParameterMap.h"
#include "lumora/engine/nn/ops/Concatenate.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/nn/ops/Input.h"
#include "lumora/engine/nn/ops/RobeZ.h"
#include "lumora/engine/train/TrainConfig.h"
#include "lumora/graph/nodes/EmbeddingNode.h"
#include "lumora/graph/nodes/FullyConnectedNode.h"
#include "lumora/graph/nodes/Input.h"
#include "lumora/graph/nodes/Node.h"
#include "lumora/hashing/DWTAHashFunction.h"
#include "lumora/hashing/FastSRP.h"
#include "lumora/hashing/HashFunction.h"
#include "lumora/hashing/MinHash.h"
#include "lumora/hashtable/HashTable.h"
#include "lumora/hashtable/SampledHashTable.h"
#include "lumora/hashtable/VectorHashTable.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/TarnVector.h"
#include "lumora/module/VersionStamp.h"
#include "lumora/module/archive_utils.h"
#include "lumora/search/DocSketchArray.h"
#include "lumora/search/LshSearchIndex.h"
#include "lumora/search/SketchTable.h"
#include "lumora/search/python/PyDocSearch.h"

namespace {

namespace fs = std::filesystem;
using namespace lumora;

// Finds a harness in the list the fuzz binaries also use, by a linear scan over the names, so seed
// folder names and harness names are the same strings. An unknown name throws, and main turns that
// into exit status 1.
const fuzz::Harness& harnessNamed(const std::string& name) {
  for (const auto& harness : fuzz::harnesses()) {
    if (name == harness.name) {
      return harness;
    }
  }
  throw std::runtime_error("No fuzz harness named " + name);
}

// Writes each seed to disk and then runs the same bytes through the harness in-process, counting
// only seeds the harness accepts. root_ also serves as the scratch folder for the temporary files
// that the writer functions create and remove.
class SeedWriter {
 public:
  explicit SeedWriter(fs::path root) : root_(std::move(root)) {}

  /// Writes `selector` followed by `body` as <harness>/<name>.
  void write(const std::string& harness, const std::string& name, uint8_t selector,
             const std::string& body) {
    // create_directories also succeeds when the folder already exists, so every seed of a harness
    // can call it.
    fs::create_directories(root_ / harness);
    // trunc makes a rerun into the same folder replace an earlier seed of the same name instead of
    // appending to it.
    std::ofstream out(root_ / harness / name, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(selector));
    out << body;
    // The stream state covers the open and both writes. A file that could not be opened leaves the
    // stream failed, so put and << do nothing and this check throws.
    if (!out) {
      throw std::runtime_error("Unable to write seed " + harness + "/" + name);
    }
    // A seed the library refuses would steer the fuzzer away from the valid form.
    std::string bytes = std::string(1, static_cast<char>(selector)) + body;
    // The harness sees exactly the file's contents: the selector byte, then the body. The file is
    // already on disk when this check throws.
    if (!harnessNamed(harness).run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
      throw std::runtime_error("The library refuses seed " + harness + "/" + name);
    }
    // Counts only seeds that were both written and accepted. main prints this total.
    ++written_;
  }

  /// A saved-form seed for the loader named `kind`.
  void saved(const std::string& kind, const std::string& name, const std::string& body) {
    // The selector is the loader's position in savedFormKinds. Because it is always below the
    // list's size, the harness's modulo leaves it unchanged. For example, the loader at position 5
    // gets seeds starting with byte 5.
    const auto& kinds = fuzz::savedFormKinds();
    auto found = std::find(kinds.begin(), kinds.end(), kind);
    if (found == kinds.end()) {
      throw std::runtime_error("No saved-form loader named " + kind);
    }
    // Names the files <kind>-<name>, so the seeds of one loader sort together under saved_forms/.
    write("saved_forms", kind + "-" + name, static_cast<uint8_t>(found - kinds.begin()), body);
  }

  const fs::path& root() const { return root_; }
  size_t written() const { return written_; }

 private:
  fs::path root_;
  size_t written_ = 0;
};

template <class T>
std::string binaryOf(const T& object) {
  // Serialises through the library's own archive::saveBinary, for loaders that read that format.
  std::ostringstream out(std::ios::binary);
  archive::saveBinary(object, out);
  return std::move(out).str();
}

/// A pointer saved as its base class, the way objects holding it save it.
template <class Base>
std::string pointerOf(std::shared_ptr<Base> pointer) {
  std::ostringstream out(std::ios::binary);
  {
    // Archiving a shared_ptr<Base> makes cereal write its polymorphic type information, so the
    // loader can read it back through a base pointer. The archive lives in its own block, so it is
    // destroyed before the bytes are taken.
    cereal::BinaryOutputArchive archive(out);
    archive(pointer);
  }
  return std::move(out).str();
}

template <class Save>
std::string streamOf(Save save) {
  // Runs a caller-given save step over an in-memory binary stream and returns what it wrote. It
  // serves types that save themselves to an std::ostream.
  std::ostringstream out(std::ios::binary);
  save(out);
  return std::move(out).str();
}

// Reads a whole file as raw bytes. The dataset needs this because it saves only to a path.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Holds two sparse vectors, with three and two nonzeros. They fill both batches of the saved
// dataset and are the two entries, ids 0 and 1, added to the LSH index.
TarnBatch smallBatch() {
  std::vector<TarnVector> vectors;
  vectors.push_back(TarnVector::makeSparseVector({1, 5, 9}, {0.5F, 1.0F, 2.0F}));
  vectors.push_back(TarnVector::makeSparseVector({0, 3}, {1.0F, -1.0F}));
  return TarnBatch(std::move(vectors));
}

// Each configuration becomes one saved model and two model_config seeds. Their numbers stay below
// the limits at which fuzzModelConfig skips a configuration: dimensions are far under 4096, and
// range_pow 4 and log_embedding_block_size 6 are under 16.
const char* kFcConfig = R"({
  "inputs": ["features"],
  "nodes": [{"name": "output", "type": "fully_connected", "predecessor": "features", "dim": 3,
             "sparsity": 1.0, "activation": "softmax"}],
  "output": "output",
  "loss": "CategoricalCrossEntropyLoss"
})";

// Covers an embedding node and a fully connected node with sparsity below 1 and its
// sampling_config.
const char* kSparseConfig = R"({
  "inputs": ["tokens"],
  "nodes": [
    {"name": "embed", "type": "embedding", "predecessor": "tokens", "dim": 8,
     "activation": "relu"},
    {"name": "hidden", "type": "fully_connected", "predecessor": "embed", "dim": 16,
     "sparsity": 0.5, "activation": "relu",
     "sampling_config": {"num_tables": 2, "hashes_per_table": 2, "range_pow": 4, "binsize": 4,
                         "reservoir_size": 4, "permutations": 2}},
    {"name": "output", "type": "fully_connected", "predecessor": "hidden", "dim": 4,
     "sparsity": 1.0, "activation": "softmax"}
  ],
  "output": "output",
  "loss": "CategoricalCrossEntropyLoss"
})";

// Covers the robez node type and a loss name that differs from the other two configurations.
const char* kRobeZConfig = R"({
  "inputs": ["tokens"],
  "nodes": [
    {"name": "embed", "type": "robez", "predecessor": "tokens", "num_embedding_lookups": 2,
     "lookup_size": 4, "log_embedding_block_size": 6, "reduction": "sum"},
    {"name": "output", "type": "fully_connected", "predecessor": "embed", "dim": 4,
     "sparsity": 1.0, "activation": "softmax"}
  ],
  "output": "output",
  "loss": "BinaryCrossEntropyLoss"
})";

// Builds small objects for the saved-form loaders and stores each in the format its loader reads:
// saveToStream, a base-class pointer through cereal, archive::saveBinary or a class's own save.
// Every kind passed to saved must appear in savedFormKinds, or the run stops.
void writeSavedForms(SeedWriter& seeds) {
  using namespace lumora::dataset;
  using namespace lumora::automl::data;
  namespace model = lumora::tarn::nn::model;

  // Saved through its own saveToStream under one kind. The same class appears again below under
  // "hash_function" as a polymorphic pointer, a different byte layout.
  hashing::DWTAHashFunction dwta(20, 2, 4, 4, 4, std::nullopt, 7);
  seeds.saved("dwta_hash_function", "small", streamOf([&](std::ostream& out) {
                dwta.saveToStream(out);
              }));
  seeds.saved("hash_function", "dwta",
              pointerOf<hashing::HashFunction>(
                  std::make_shared<hashing::DWTAHashFunction>(10, 2, 3, 4, 4, 2, 5)));
  seeds.saved("hash_function", "fastsrp",
              pointerOf<hashing::HashFunction>(std::make_shared<hashing::FastSRP>(8, 3, 2, 16, 3)));
  seeds.saved("hash_function", "minhash",
              pointerOf<hashing::HashFunction>(std::make_shared<hashing::MinHash>(2, 3, 50, 9)));

  auto sampled = hashtable::SampledHashTable::make(2, 4, 8, 3, 100);
  seeds.saved("sampled_hash_table", "small", streamOf([&](std::ostream& out) {
                sampled->saveToStream(out);
              }));
  // The two VectorHashTable variants of the bool parameter are both saved as HashTable<uint32_t>
  // pointers. One loader therefore reads either, told apart by cereal's type information. The
  // uint64_t table has its own kind.
  auto vector_table = hashtable::VectorHashTable<uint32_t, false>::make(2, 8);
  seeds.saved("hash_table_u32", "plain",
              pointerOf<hashtable::HashTable<uint32_t>>(vector_table));
  seeds.saved("hash_table_u32", "reservoir",
              pointerOf<hashtable::HashTable<uint32_t>>(
                  hashtable::VectorHashTable<uint32_t, true>::make(2, 3, 8, 1, 100)));
  seeds.saved("hash_table_u64", "plain",
              pointerOf<hashtable::HashTable<uint64_t>>(
                  hashtable::VectorHashTable<uint64_t, false>::make(2, 8)));

  // InMemoryDataset saves only to a path, so the bytes go through a temporary file in the output
  // root. The file is read back and then removed. Passing two copies of the same batch makes the
  // dataset hold two batches.
  fs::path dataset_file = seeds.root() / "dataset.tmp";
  InMemoryDataset(std::vector<TarnBatch>{smallBatch(), smallBatch()}).save(dataset_file.string());
  seeds.saved("in_memory_dataset", "two_batches", fileBytes(dataset_file));
  fs::remove(dataset_file);

  // The keys 0, 1 and 7 are not contiguous.
  auto index = mach::MachIndex::make({{0, {1, 2}}, {1, {2, 3}}, {7, {0, 3}}}, 4, 2);
  seeds.saved("mach_index", "three_entities", binaryOf(*index));

  auto vocabulary = ThreadSafeVocabulary::make(10);
  for (const char* word : {"apple", "pear", "fig"}) {
    vocabulary->getUid(word);
  }
  // Passes the shared_ptr itself, unlike the MachIndex above, which is passed dereferenced.
  // Because write checks acceptance, this seed stands only if the pointer form is what the
  // vocabulary loader reads.
  seeds.saved("vocabulary", "three_words", binaryOf(vocabulary));

  seeds.saved("text_tokenizer", "word_punct",
              pointerOf<TextTokenizer>(WordPunctTokenizer::make()));
  seeds.saved("text_tokenizer", "char_k_gram", pointerOf<TextTokenizer>(CharKGramTokenizer::make(3)));
  {
    // The wordpiece tokenizer is made from a vocabulary file. The file is removed only after saved
    // returns; the make call runs first, while the seed arguments are evaluated.
    fs::path vocab_file = seeds.root() / "vocab.tmp";
    std::ofstream(vocab_file) << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nthe\nfox\n##es\n";
    seeds.saved("text_tokenizer", "wordpiece",
                pointerOf<TextTokenizer>(WordpieceTokenizer::make(vocab_file.string(), true)));
    fs::remove(vocab_file);
  }

  // The blocks are shared. text_block and date_block go into the block_group seed and again into
  // the featurizer's first group, and category_block into its second. Column numbers 0, 1 and 2
  // give each block its own column.
  auto text_block = TextBlock::make(0U, WordPunctTokenizer::make(), NGramEncoder::make(2), true, 97);
  auto category_block = NumericalCategoricalBlock::make(1U, 10, ';');
  auto date_block = DateBlock::make(2U);
  seeds.saved("block", "text", pointerOf<Block>(text_block));
  seeds.saved("block", "numerical_categorical", pointerOf<Block>(category_block));
  seeds.saved("block", "date", pointerOf<Block>(date_block));
  BlockGroup group({text_block, date_block});
  seeds.saved("block_group", "text_and_date", binaryOf(group));

  auto featurizer = TabularFeaturizer::make(
      {BlockGroup({text_block, date_block}), BlockGroup({category_block})});
  // The featurizer's shared_ptr is archived in a fresh binary archive, without a base class.
  seeds.saved("tabular_featurizer", "two_groups", streamOf([&](std::ostream& out) {
                cereal::BinaryOutputArchive archive(out);
                archive(featurizer);
              }));

  // A default-constructed tracker set, saved while empty.
  TemporalTrackers trackers;
  seeds.saved("temporal_trackers", "empty", binaryOf(trackers));
  // One ColumnIdentifier by number and one by name, the two ways it can be built here.
  seeds.saved("column_identifier", "number", binaryOf(ColumnIdentifier(3U)));
  seeds.saved("column_identifier", "name", binaryOf(ColumnIdentifier(std::string("query"))));
  seeds.saved("tarn_vector", "sparse",
              binaryOf(TarnVector::makeSparseVector({1, 4}, {0.25F, 2.0F})));
  seeds.saved("tarn_vector", "dense", binaryOf(TarnVector::makeDenseVector({1.0F, 2.0F, 3.0F})));

  // dims holds each model's single input dimension, which the selector byte stores in bits 2-7. fc
  // gives 4<<2 = 16, sparse gives 20<<2 = 80 and robez gives 30<<2 = 120; the scrambled seeds add
  // bit 0, giving 17, 81 and 121. Bit 1, the extra label input, stays clear. A dimension above 63
  // would not fit the six bits.
  tarn::nn::model::ParameterMap no_params;
  for (const auto& [name, config, dims] :
       {std::tuple{"fc", kFcConfig, std::vector<uint32_t>{4}},
        std::tuple{"sparse", kSparseConfig, std::vector<uint32_t>{20}},
        std::tuple{"robez", kRobeZConfig, std::vector<uint32_t>{30}}}) {
    // Builds the saved model from the same dims that the config seeds encode, so the model and
    // config seeds describe the same network.
    auto built = model::buildModelFromConfig(nlohmann::json::parse(config), no_params, dims, false);
    seeds.saved("model", name, streamOf([&](std::ostream& out) { built->saveStream(out); }));
    // Uses write rather than saved because model_config is its own harness, whose byte 0 holds
    // options rather than a loader index.
    seeds.write("model_config", std::string("plain-") + name, static_cast<uint8_t>(dims[0] << 2),
                config);
    // The body is the text returned by unscrambleModelConfig, paired with bit 0, which the harness
    // treats as scrambled.
    seeds.write("model_config", std::string("scrambled-") + name,
                static_cast<uint8_t>((dims[0] << 2) | 1),
                model::unscrambleModelConfig(config));
  }

  // TrainConfig is saved through its own save.
  auto train_config = tarn::TrainConfig::makeConfig(0.01F, 2);
  seeds.saved("train_config", "plain",
              streamOf([&](std::ostream& out) { train_config.save(out); }));

  // addBatch pairs the two vectors of smallBatch with ids 0 and 1, so the saved index is not
  // empty. The archive is created here and passed to lsh.save, the same way archiveOf does below.
  search::LshSearchIndex lsh(search::LshSearchIndex::makeHashFunction("minhash", 4, 2, 100), 8);
  lsh.addBatch(smallBatch(), {0, 1});
  seeds.saved("lsh_search_index", "two", streamOf([&](std::ostream& out) {
                cereal::BinaryOutputArchive archive(out);
                lsh.save(archive);
              }));

  ColumnDataTypes data_types{{"id", CategoricalDataType::make()},
                             {"query", TextDataType::make()},
                             {"amount", NumericalDataType::make({0.0, 10.0})}};
  // Saves each column type as a DataType pointer, with its column name ("id", "query" or "amount")
  // as the seed name.
  for (const auto& [name, type] : data_types) {
    seeds.saved("data_type", name, pointerOf<DataType>(type));
  }
  // The factory gets one label group, a NumericalCategoricalBlock over the "id" column, and "id"
  // is also passed in the list after it.
  std::vector<BlockGroup> label_groups;
  label_groups.emplace_back(std::vector<std::shared_ptr<Block>>{
      NumericalCategoricalBlock::make(std::string("id"), 10)});
  auto factory = TabularDatasetFactory::make(data_types, {}, std::move(label_groups), {"id"},
                                             TabularOptions(), false);
  seeds.saved("tabular_dataset_factory", "small",
              streamOf([&](std::ostream& out) { factory->save(out); }));

  // ColdStartMetaData is saved through its own save.
  auto metadata = automl::cold_start::ColdStartMetaData::make(';', "labels");
  seeds.saved("cold_start_metadata", "delimited",
              streamOf([&](std::ostream& out) { metadata->save(out); }));

  // Each of these is saved as a pointer to its base, the form that the loaders of these kinds
  // accept.
  seeds.saved("transformation", "string_hash",
              pointerOf<data::Transformation>(
                  std::make_shared<data::StringHash>("a", "h", 100, 341)));
  seeds.saved("text_encoder", "ngram", pointerOf<TextEncoder>(NGramEncoder::make(2)));
  seeds.saved("text_encoder", "pairgram", pointerOf<TextEncoder>(PairGramEncoder::make()));
  seeds.saved("augmentation", "noop", pointerOf<Augmentation>(NoOpAugmentation::make()));
}

/// Writes what `save(archive)` of `object` writes.
template <class T>
std::string archiveOf(const T& object) {
  // For classes whose save takes a cereal archive, such as DocSketchArray, SketchTable and
  // PyDocSearch. The archive is destroyed when the lambda returns, before streamOf takes the
  // bytes.
  return streamOf([&](std::ostream& out) {
    cereal::BinaryOutputArchive archive(out);
    object.save(archive);
  });
}

// Makes one dense TarnVector per row, in order. An empty list gives an empty batch.
TarnBatch denseRows(const std::vector<std::vector<float>>& rows) {
  std::vector<TarnVector> vectors;
  for (const auto& row : rows) {
    vectors.push_back(TarnVector::makeDenseVector(row));
  }
  return TarnBatch(std::move(vectors));
}

/**
 * A graph model indexed over four nodes whose network is a small one of the same inputs and
 * outputs (the library's own takes megabytes whatever the features).
 */
std::shared_ptr<automl::axm::AXM> smallGraphModel(const fs::path& folder) {
  using namespace lumora::automl::data;
  namespace ops = lumora::tarn::nn::ops;
  // The column names must match the header of the node file written below (id, nb, f, y). The
  // values of f there lie in the [0, 1] range given here.
  ColumnDataTypes types{{"id", NodeIDDataType::make()},
                        {"nb", NeighborsDataType::make()},
                        {"f", NumericalDataType::make({0.0, 1.0})},
                        {"y", CategoricalDataType::make()}};
  TabularOptions options;
  // The input_dim of 64 keeps the dimensions the manager reports small.
  options.input_dim = 64;
  auto manager = GraphDatasetManager::make(types, "y", 2, options);
  // inferenceDims must have at least two entries, for the node and its neighbours. Otherwise .at
  // throws, which ends the run with status 1.
  const std::vector<uint32_t> dims = manager->inferenceDims();
  auto node_input = ops::Input::make(dims.at(0));
  auto neighbour_input = ops::Input::make(dims.at(1));
  // Hashed embeddings of a few floats stand in for the wide layers over both inputs.
  auto node = ops::RobeZ::make(2, 4, 6, "sum", std::nullopt, 4, 5)->apply(node_input);
  auto neighbours =
      ops::RobeZ::make(2, 4, 6, "average", std::nullopt, 4, 7)->apply(neighbour_input);
  // The output layer is sized from the concatenated width. It has 2 outputs with softmax, matched
  // by a label input of dimension 2 in the loss.
  auto joined = ops::Concatenate::make()->apply({node, neighbours});
  auto output = ops::FullyConnected::make(2, joined->dim(), 1.0F, "softmax")->apply(joined);
  auto loss = tarn::nn::loss::CategoricalCrossEntropy::make(output, ops::Input::make(2));
  auto network = tarn::nn::model::Model::make({node_input, neighbour_input}, {output}, {loss});
  auto classifier = automl::axm::utils::Classifier::make(network, false);

  // Lays the bytes out as the backend's load reads them: a version stamp with kVersion and
  // "AXM_GRAPH_CLASSIFIER", then the classifier and the manager. Loading them into an empty
  // AXMGraphClassifier gives a backend carrying this small network.
  std::string body = streamOf([&](std::ostream& out) {
    cereal::BinaryOutputArchive archive(out);
    versionStamp(archive, automl::axm::AXMGraphClassifier::kVersion,
                 automl::axm::AXMGraphClassifier::kVersion, "AXM_GRAPH_CLASSIFIER");
    archive(classifier, manager);
  });
  std::unique_ptr<automl::axm::AXMGraphClassifier> backend(
      cereal::access::construct<automl::axm::AXMGraphClassifier>());
  std::istringstream in(body);
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  // Passes the same kVersion that the stamp above wrote.
  backend->load(archive, automl::axm::AXMGraphClassifier::kVersion);

  // Each row holds a node id, its space-separated neighbour ids, a feature and a label of 0 or 1.
  // For example, node 3 links to nodes 1 and 4. indexNodes reads the file before it is removed.
  fs::path nodes = folder / "nodes.tmp";
  std::ofstream(nodes) << "id,nb,f,y\n1,2 3,0.5,0\n2,1,0.25,1\n3,1 4,1,0\n4,3,0,1\n";
  backend->indexNodes(dataset::FileDataSource::make(nodes.string()));
  fs::remove(nodes);
  // The AXM takes ownership of the backend.
  return std::make_shared<automl::axm::AXM>(std::move(backend));
}

/// A query reformulation model over an index of 8 tables, trained on three phrases.
std::shared_ptr<automl::axm::AXM> smallQueryReformulation(const fs::path& folder) {
  fs::path index = folder / "index.tmp";
  // The index configuration reaches the AXM constructor only as a file path. The file is removed
  // right after construction, so the constructor must have read it by then.
  std::ofstream(index, std::ios::binary) << tarn::nn::model::unscrambleModelConfig(
      R"({"num_tables": 8, "hashes_per_table": 1, "range": 64, "hash_fn": "minhash",
          "reservoir_size": 8})");
  auto model = std::make_shared<automl::axm::AXM>(
      std::optional<std::string>("bad"), "good", "small", ';', index.string(),
      tarn::nn::model::ParameterMap{{"n_grams", std::vector<int32_t>{3, 4}}});
  fs::remove(index);
  fs::path data = folder / "phrases.tmp";
  // The header "bad;good" names the two columns given to the constructor, with ';' matching its
  // delimiter. Each of the three rows pairs a misspelt phrase with its correct form.
  std::ofstream(data) << "bad;good\nhelo wrld;hello world\nbig cta;big cat\nrde car;red car\n";
  automl::axm::TrainOptions options;
  options.verbose = false;
  // The phrase file is removed only after train returns.
  model->train(dataset::FileDataSource::make(data.string()), 0.1F, 1, {}, nullptr, {}, {}, options,
               nullptr, nullptr);
  fs::remove(data);
  return model;
}

/// The search indexes, the AutoML data factories and backends, graph nodes and sampling configs.
void writeModelParts(SeedWriter& seeds) {
  using namespace lumora::automl::data;
  namespace model = lumora::tarn::nn::model;

  // Adds two documents, of three rows and of one row, each row holding three values.
  search::DocSketchArray sketches(std::make_unique<hashing::FastSRP>(3, 2, 4, UINT32_MAX, 42), 2, 8);
  sketches.addDocument(denseRows({{1, 0, 0}, {0, 1, 0.5F}, {-1, 0.25F, 0}}));
  sketches.addDocument(denseRows({{0.5F, 0.5F, 0.5F}}));
  seeds.saved("doc_sketch_array", "two_documents", archiveOf(sketches));

  // The loader reads a sketch of 4 tables over a range of 16.
  std::vector<uint32_t> hashes = {1, 5, 15, 0, 2, 5, 9, 3, 7, 7, 7, 7};
  // The 12 hashes are 4 tables times 3 elements, and every value is below the range of 16.
  seeds.saved("sketch_table", "three_elements",
              archiveOf(search::SketchTable(4, 16, 3, hashes.data())));

  // Adds two documents whose rows hold two values each. The second document has empty text.
  search::python::PyDocSearch doc_search(2, 4, 2, {{1, 0}, {0, 1}});
  doc_search.addDocument(denseRows({{1, 0.1F}, {0.2F, 1}}), {0, 1}, "first", "text one");
  doc_search.addDocument(denseRows({{-1, 0}}), {0}, "second", "");
  seeds.saved("doc_search", "two_documents", archiveOf(doc_search));

  // Inserts two nodes with two feature values each.
  auto graph = dataset::GraphInfo::make(2);
  graph->insertNode(1, {0.5F, 1.0F}, {2, 3});
  graph->insertNode(2, {0.0F, -1.0F}, {1});
  seeds.saved("graph_info", "two_nodes", binaryOf(*graph));

  ColumnDataTypes graph_types{{"id", NodeIDDataType::make()},
                              {"nb", NeighborsDataType::make()},
                              {"f", NumericalDataType::make({0.0, 1.0})},
                              {"y", CategoricalDataType::make()}};
  // Uses default TabularOptions here, unlike the input_dim of 64 in smallGraphModel.
  auto manager = GraphDatasetManager::make(graph_types, "y", 2, TabularOptions());
  seeds.saved("graph_dataset_manager", "small", binaryOf(*manager));

  TabularOptions small_input;
  small_input.input_dim = 64;
  // The same SequenceDataType object serves as the type of column "s" and as the separate argument
  // next to the "s" target.
  auto sequence = SequenceDataType::make(' ', 3);
  ColumnDataTypes recurrent_types{{"x", CategoricalDataType::make()}, {"s", sequence}};
  auto recurrent = RecurrentDatasetFactory::make(recurrent_types, "s", sequence, 3, small_input);
  seeds.saved("recurrent_dataset_factory", "small", binaryOf(*recurrent));

  tarn::nn::model::ParameterMap no_params;
  auto classifier = automl::axm::utils::Classifier::make(
      model::buildModelFromConfig(nlohmann::json::parse(kFcConfig), no_params, {4}, false), false);
  // pointerOf deduces Base from the shared_ptr's own type, so this seed is archived as a
  // Classifier pointer.
  seeds.saved("classifier", "fc", pointerOf(classifier));

  seeds.saved("graph_node", "fully_connected",
              pointerOf<tarn::Node>(tarn::FullyConnectedNode::make(5, 0.5F, "tanh")));
  seeds.saved("graph_node", "embedding",
              pointerOf<tarn::Node>(tarn::EmbeddingNode::make(2, 8, 6, "sum")));
  seeds.saved("graph_node", "input", pointerOf<tarn::Node>(tarn::Input::make(7)));

  // The three sampling configs are saved under one kind as SamplingConfig pointers, so a single
  // loader reads each.
  seeds.saved("sampling_config", "dwta",
              pointerOf<tarn::SamplingConfig>(
                  std::make_shared<tarn::DWTASamplingConfig>(2, 2, 4, 4, 4, 2)));
  seeds.saved("sampling_config", "fast_srp",
              pointerOf<tarn::SamplingConfig>(
                  std::make_shared<tarn::FastSRPSamplingConfig>(2, 2, 4)));
  seeds.saved("sampling_config", "random",
              pointerOf<tarn::SamplingConfig>(std::make_shared<tarn::RandomSamplingConfig>()));

  // AutoML models with small networks.
  tarn::nn::model::ParameterMap small{{"input_dim", uint32_t{64}},
                                      {"embedding_dimension", uint32_t{4}}};
  // Every AutoML model is saved through its own saveStream.
  auto axmBytes = [](const automl::axm::AXM& axm) {
    return streamOf([&](std::ostream& out) { axm.saveStream(out); });
  };
  // The regression target "y" is numerical over the range 0 to 100.
  automl::axm::AXM regression(
      {{"x", CategoricalDataType::make()}, {"y", NumericalDataType::make({0.0, 100.0})}}, {}, "y",
      std::nullopt, false, "d", 0, ',', std::nullopt, small);
  seeds.saved("axm_model", "regression", axmBytes(regression));
  automl::axm::AXM svm("svm", 3, 64, std::nullopt, small);
  seeds.saved("axm_model", "svm", axmBytes(svm));
  automl::axm::AXM sequence_model({{"x", CategoricalDataType::make()}, {"s", sequence}}, {}, "s",
                                  3, false, "d", 0, ',', std::nullopt, small);
  seeds.saved("axm_model", "recurrent", axmBytes(sequence_model));
  automl::axm::AXM categorical({{"x", TextDataType::make()}, {"y", CategoricalDataType::make()}},
                               {}, "y", 3, false, "d", 0, ',', std::nullopt, small);
  seeds.saved("axm_model", "classifier", axmBytes(categorical));

  // Item histories shared by the blocks of both featurizers and the trackers, over a tracked
  // column with metadata vectors shared by its blocks and the factory.
  fs::path metadata_file = seeds.root() / "metadata.tmp";
  // The metadata file has a key column and one feature column. Its key "red" is the value of "q"
  // in the prediction below.
  std::ofstream(metadata_file) << "key,f\nred,1\nblue,2\n";
  auto with_metadata = CategoricalDataType::make(
      std::nullopt,
      CategoricalMetadataConfig::make(metadata_file.string(), "key",
                                      {{"f", CategoricalDataType::make()}}));
  // The temporal setting tracks column "q" for each "p", with "label" as the target.
  automl::axm::AXM temporal(
      {{"p", CategoricalDataType::make()},
       {"d", DateDataType::make()},
       {"q", with_metadata},
       {"label", CategoricalDataType::make()}},
      {{"p", {std::string("label"), TemporalConfig::categorical("q", 2, false, true)}}}, "label",
      3, false, "d", 0, ',', std::nullopt, small);
  // One prediction on a single row runs before the save. The row's "q" value "red" is a key in the
  // metadata file.
  temporal.predict({{"p", "a"}, {"d", "2024-01-01"}, {"q", "red"}}, false, false, std::nullopt);
  seeds.saved("axm_model", "temporal", axmBytes(temporal));
  // The metadata file is removed only after the model has been saved.
  fs::remove(metadata_file);

  // Both helpers use the output root as their scratch folder and remove their temporary files
  // before returning.
  seeds.saved("axm_model", "graph", axmBytes(*smallGraphModel(seeds.root())));
  seeds.saved("axm_model", "query_reformulation",
              axmBytes(*smallQueryReformulation(seeds.root())));
}

void writeCompression(SeedWriter& seeds) {
  // Cycles the 64 values through -3 to 3 as i % 7 - 3. For example, i = 0 gives -3, i = 10 gives 0
  // and i = 13 gives 3.
  std::vector<float> values(64);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<float>(i % 7) - 3.0F;
  }
  compression::DragonVector<float> dragon(values.data(), values.size(), 0.25F, 11, 32);
  // The buffer is sized by serializedSize before serialize fills it. std::string keeps any zero
  // bytes inside it.
  std::string dragon_bytes(dragon.serializedSize(), '\0');
  dragon.serialize(dragon_bytes.data());
  // Selector 0 picks the dragon loader and selector 1 the count sketch.
  seeds.write("compression", "dragon", 0, dragon_bytes);
  compression::CountSketch<float> sketch(values.data(), values.size(), 0.25F, 2, {3, 5}, {7, 9});
  std::string sketch_bytes(sketch.serializedSize(), '\0');
  sketch.serialize(sketch_bytes.data());
  seeds.write("compression", "count_sketch", 1, sketch_bytes);
}

void writeText(SeedWriter& seeds) {
  // csv is the file_source body below: a header row, then a row with a quoted comma and doubled
  // quotes.
  std::string csv = "id,query,\"quoted, cell\",date\n1,hello world,\"a \"\"b\"\"\",2023-01-05\n";
  // The parameter byte is ','. The line covers quoted cells, doubled quotes inside a quoted cell
  // and a comma inside quotes.
  seeds.write("text_parsers", "csv_comma", 0,
              std::string(1, ',') + "1,hello world,\"a \"\"b\"\"\",\"x, y\",2023-01-05");
  // The tab-delimited seed, with a tab inside a quoted cell.
  seeds.write("text_parsers", "csv_tab", 0, std::string("\t") + "a\tb\t\"c\td\"\te");
  // The file source gets parameter byte 2 and a body of several lines, whose last row has no final
  // newline.
  seeds.write("text_parsers", "file_source", 1, std::string(1, 2) + csv + "3,x,y,z");
  // The SVM reader gets parameter byte 0. Its first line starts with "1,2" before the index:value
  // pairs, and the last line uses an exponent.
  seeds.write("text_parsers", "svm", 2,
              std::string(1, 0) + "1,2 3:0.5 7:1.25 9:2\n0 1:1\n4 2:0.5 10:3e-2");
  // The click-through reader gets parameter byte 2 and tab-separated lines.
  seeds.write("text_parsers", "click_through", 3,
              std::string(1, 2) + "1\t0.5\t3\t12\t34\n0\t1\t2\t56");

  // The text mixes an apostrophe, quotes, a decimal number, punctuation and multi-byte UTF-8
  // sequences.
  std::string text = "The quick brown fox's \"runes\" ran 3.5 km, \xc3\xa9t\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87!";
  // Writes one seed for each tokenizer selector from 0 to 4, each with k byte 3 and the same text.
  for (uint8_t selector = 0; selector < 5; ++selector) {
    seeds.write("tokenizers", "text-" + std::to_string(selector), selector,
                std::string(1, 3) + text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is required, either the output folder or --kinds.
  if (argc != 2) {
    std::cerr << "usage: lumora_fuzz_seeds <out_dir>\n";
    return 2;
  }
  // --kinds prints the loader names in selector order and returns before anything is written.
  if (std::string(argv[1]) == "--kinds") {
    for (const std::string& kind : fuzz::savedFormKinds()) {
      std::cout << kind << "\n";
    }
    return 0;
  }
  // The writer functions run in order, and the first exception stops the run with status 1. Seeds
  // written before it stay on disk.
  try {
    SeedWriter seeds{fs::path(argv[1])};
    writeSavedForms(seeds);
    writeModelParts(seeds);
    writeCompression(seeds);
    writeText(seeds);
    std::cout << "wrote " << seeds.written() << " seeds under " << argv[1] << "\n";
  } catch (const std::exception& e) {
    std::cerr << "lumora_fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
