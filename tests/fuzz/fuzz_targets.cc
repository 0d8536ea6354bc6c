/*
 * Defines the fuzz harnesses that fuzz_main selects by name. Each takes raw bytes, uses the first
 * one or two to choose a target and a parameter, and feeds the rest to a library loader, parser,
 * tokenizer or model builder. Every call runs inside accepted(), which turns any std::exception
 * into a rejected input, so only crashes and other exceptions escape to the fuzzer. The saved-form
 * harness indexes a static table of loaders by its first byte modulo the table size, and
 * savedFormKinds() lists that table's names in the same order.
 */
#include "fuzz_targets.h"

#include <unistd.h>

#include <algorithm>
#include <cereal/access.hpp>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumora/automl/data/ColdStartMetaData.h"
#include "lumora/automl/data/DataType.h"
#include "lumora/automl/data/GraphDatasetManager.h"
#include "lumora/automl/data/RecurrentDatasetFactory.h"
#include "lumora/automl/data/TabularDatasetFactory.h"
#include "lumora/automl/model/AXM.h"
#include "lumora/automl/model/Classifier.h"
#include "lumora/data/Transformation.h"
#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/GraphInfo.h"
#include "lumora/dataset/blocks/ThreadSafeVocabulary.h"
#include "lumora/dataset/featurizers/Augmentation.h"
#include "lumora/dataset/featurizers/ClickThroughFeaturizer.h"
#include "lumora/dataset/featurizers/Featurizer.h"
#include "lumora/dataset/featurizers/SvmFeaturizer.h"
#include "lumora/dataset/featurizers/TabularFeaturizer.h"
#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/dataset/mach/MachIndex.h"
#include "lumora/dataset/sources/CsvParser.h"
#include "lumora/dataset/sources/FileDataSource.h"
#include "lumora/dataset/temporal/TemporalTrackers.h"
#include "lumora/dataset/text/CharKGramTokenizer.h"
#include "lumora/dataset/text/TextEncoder.h"
#include "lumora/dataset/text/TextTokenizer.h"
#include "lumora/dataset/text/WordPunctTokenizer.h"
#include "lumora/dataset/text/WordpieceTokenizer.h"
#include "lumora/dataset/views/ColumnIdentifier.h"
#include "lumora/engine/compression/CountSketch.h"
#include "lumora/engine/compression/DragonVector.h"
#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/model/ModelConfig.h"
#include "lumora/engine/nn/model/ParameterMap.h"
#include "lumora/engine/train/TrainConfig.h"
#include "lumora/graph/nodes/Node.h"
#include "lumora/graph/nodes/node_archive.h"
#include "lumora/hashing/DWTAHashFunction.h"
#include "lumora/hashing/HashFunction.h"
#include "lumora/hashtable/HashTable.h"
#include "lumora/hashtable/SampledHashTable.h"
#include "lumora/module/TarnVector.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/text.h"
#include "lumora/search/DocSketchArray.h"
#include "lumora/search/LshSearchIndex.h"
#include "lumora/search/SketchTable.h"
#include "lumora/search/python/PyDocSearch.h"

namespace lumora::fuzz {

namespace {

/// Runs `body`, swallowing the exceptions a bad input may raise; false when one was raised.
template <class Body>
bool accepted(Body&& body) {
  // Only std::exception and its subclasses are caught; anything else reaches the fuzzer as a
  // failure.
  try {
    body();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

/// A file of this process holding `bytes`, for readers that only take a path.
std::string scratchFile(const uint8_t* data, size_t size, const char* suffix) {
  // The directory is chosen once per process: /dev/shm when it is a directory, otherwise the
  // system temp directory. The error_code overload keeps a missing /dev/shm from throwing.
  static const std::string directory = [] {
    std::error_code error;
    std::filesystem::path shm("/dev/shm");
    return std::filesystem::is_directory(shm, error) ? shm.string()
                                                     : std::filesystem::temp_directory_path().string();
  }();
  // The name depends only on the process id and the suffix, so each call with the same suffix
  // overwrites the previous file.
  std::string path = directory + "/lumora-fuzz-" + std::to_string(getpid()) + suffix;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // out is closed when the function returns, so the bytes are written before the caller opens the
  // path.
  return path;
}

using StreamLoader = std::function<void(std::istream&, const uint8_t*, size_t)>;

/// A loader reading one polymorphic `Base` pointer from a binary archive.
template <class Base>
StreamLoader polymorphic() {
  return [](std::istream& in, const uint8_t*, size_t) {
    // The scope is created before the archive and lives until the load ends, in the same order the
    // tests use.
    archive::InputScope scope(in);
    cereal::BinaryInputArchive archive(in);
    archive::loadPolymorphic<Base>(archive, "fuzz", "object");
  };
}

/// As `polymorphic`, then `use` on the loaded object: a load that passes its checks must leave an
/// object its methods can work with.
template <class Base, class Use>
StreamLoader polymorphicThen(Use use) {
  return [use](std::istream& in, const uint8_t*, size_t) {
    archive::InputScope scope(in);
    cereal::BinaryInputArchive archive(in);
    std::shared_ptr<Base> object = archive::loadPolymorphic<Base>(archive, "fuzz", "object");
    use(*object);
  };
}

void hashOneToken(const hashing::HashFunction& function) {
  if (function.numTables() > 4096) {
    return;  // a valid, if large, function: the output alone would dominate the run
  }
  uint32_t index = 0;
  float value = 1.0F;
  std::vector<uint32_t> hashes(function.numTables());
  // One sparse token, index 0 with weight 1, runs the loaded parameters through every table; the
  // buffer holds one hash per table.
  function.hashSingleSparse(&index, &value, 1, hashes.data());
}

/// A loader reading an object of type `T` (as the library's callers hold it) with `loadBinary`.
template <class T>
StreamLoader binary() {
  return [](std::istream& in, const uint8_t*, size_t) {
    // The object is value-initialized so the archive loads into a default object of the type
    // callers hold.
    T object{};
    archive::loadBinary(object, in);
  };
}

/// A loader reading into an object of `T` made by its loading constructor.
template <class T>
StreamLoader constructed() {
  return [](std::istream& in, const uint8_t*, size_t) {
    // cereal::access::construct reaches T's default constructor even when it is private; the
    // unique_ptr owns the result.
    std::unique_ptr<T> object(cereal::access::construct<T>());
    archive::loadBinary(*object, in);
  };
}

/// A loader that reads its own archive with `load(archive)`.
template <class Load>
StreamLoader withArchive(Load load) {
  return [load](std::istream& in, const uint8_t*, size_t) {
    archive::InputScope scope(in);
    cereal::BinaryInputArchive archive(in);
    load(archive);
  };
}

/**
 * Predicts one row made of the values below for the model's columns (all of them, and the best
 * answer only, for a backend that names none: query reformulation needs a count): they cover the
 * columns of the seeds' AutoML models.
 */
void predictOnce(automl::axm::AXM& model) {
  static const dataset::MapInput kValues = {
      {"x", "a"},     {"y", "3"},  {"s", "a b"}, {"p", "a"},   {"d", "2024-01-01"}, {"q", "red"},
      {"label", "1"}, {"id", "1"}, {"nb", "2"},  {"f", "0.5"}, {"bad", "helo wrld"}};
  // This is a copy, so the column filter below leaves the shared table untouched.
  dataset::MapInput row = kValues;
  std::optional<uint32_t> top_k;
  try {
    // Keeps only cells whose column the backend declares a type for. A backend whose dataTypes()
    // throws runtime_error gets the whole row and a top_k of 1.
    std::erase_if(row, [types = model.backend().dataTypes()](const auto& cell) {
      return !types.contains(cell.first);
    });
  } catch (const std::runtime_error&) {
    top_k = 1;
  }
  model.predict(row, /* sparse_inference= */ false, /* return_predicted_class= */ false, top_k);
}

const std::vector<std::pair<std::string, StreamLoader>>& savedFormLoaders() {
  using namespace lumora::dataset;
  using namespace lumora::automl::data;
  // The table is built once, and an input's first byte picks entry data[0] % size. Adding,
  // removing or reordering entries changes which loader every saved seed reaches.
  static const std::vector<std::pair<std::string, StreamLoader>> loaders = {
      {"dwta_hash_function",
       [](std::istream& in, const uint8_t*, size_t) { hashing::DWTAHashFunction::loadFromStream(in); }},
      {"hash_function", polymorphicThen<hashing::HashFunction>(&hashOneToken)},
      {"sampled_hash_table",
       [](std::istream& in, const uint8_t*, size_t) {
         hashtable::SampledHashTable::loadFromStream(in);
       }},
      {"hash_table_u32", polymorphic<hashtable::HashTable<uint32_t>>()},
      {"hash_table_u64", polymorphic<hashtable::HashTable<uint64_t>>()},
      {"in_memory_dataset",
       [](std::istream&, const uint8_t* data, size_t size) {
         // This dataset only loads from a path, so the raw bytes go through the scratch file.
         InMemoryDataset::load(scratchFile(data, size, ".dataset"));
       }},
      {"mach_index",
       [](std::istream& in, const uint8_t*, size_t) {
         // A 1-by-1 index is made only to have an object to load into; the archive then fills it.
         std::shared_ptr<mach::MachIndex> index = mach::MachIndex::make(1, 1);
         archive::loadBinary(*index, in);
       }},
      {"vocabulary",
       [](std::istream& in, const uint8_t*, size_t) {
         ThreadSafeVocabularyPtr vocabulary;
         archive::loadBinary(vocabulary, in);
         // A null pointer skips the loop; otherwise up to the first 64 ids are looked up.
         for (uint32_t uid = 0; vocabulary != nullptr && uid < std::min(vocabulary->size(), 64U);
              ++uid) {
           vocabulary->getString(uid, "");
         }
       }},
      {"text_tokenizer", polymorphicThen<TextTokenizer>([](const TextTokenizer& tokenizer) {
         // The fixed text has punctuation, an apostrophe and non-ASCII bytes. explainFeature runs
         // only when tokenize produced an id to explain.
         std::vector<uint32_t> ids = tokenizer.tokenize("The quick brown fox's runes, r\xc3\xa9sum\xc3\xa9.");
         if (!ids.empty()) {
           tokenizer.explainFeature("The quick brown fox", ids[0]);
         }
       })},
      {"tabular_featurizer", withArchive([](cereal::BinaryInputArchive& archive) {
         archive::loadSameTypePointerOrNull<TabularFeaturizer>(archive, "fuzz", "featurizer");
       })},
      {"block_group", binary<BlockGroup>()},
      {"block", polymorphic<Block>()},
      {"temporal_trackers", binary<TemporalTrackers>()},
      {"column_identifier", binary<ColumnIdentifier>()},
      {"tarn_vector", binary<TarnVector>()},
      {"model",
       [](std::istream& in, const uint8_t*, size_t) { tarn::nn::model::Model::loadStream(in); }},
      {"train_config",
       [](std::istream& in, const uint8_t*, size_t) { tarn::TrainConfig::load(in); }},
      {"doc_sketch_array",
       withArchive([](cereal::BinaryInputArchive& archive) { search::DocSketchArray::load(archive); })},
      {"lsh_search_index",
       withArchive([](cereal::BinaryInputArchive& archive) { search::LshSearchIndex::load(archive); })},
      {"sketch_table", withArchive([](cereal::BinaryInputArchive& archive) {
         // SketchTable::load takes three numbers besides the archive, and the same ones are passed
         // for every input.
         search::SketchTable::load(archive, 4, 16, 8);
       })},
      {"tabular_dataset_factory",
       [](std::istream& in, const uint8_t*, size_t) { TabularDatasetFactory::load(in); }},
      {"cold_start_metadata",
       [](std::istream& in, const uint8_t*, size_t) {
         automl::cold_start::ColdStartMetaData::load(in);
       }},
      {"data_type", polymorphic<DataType>()},
      {"transformation", polymorphic<data::Transformation>()},
      {"graph_info", constructed<GraphInfo>()},
      {"graph_dataset_manager", constructed<GraphDatasetManager>()},
      {"recurrent_dataset_factory", constructed<RecurrentDatasetFactory>()},
      {"classifier", withArchive([](cereal::BinaryInputArchive& archive) {
         automl::axm::utils::Classifier::loadShared(archive);
       })},
      {"graph_node", withArchive([](cereal::BinaryInputArchive& archive) {
         tarn::loadNodeOrNull(archive, "fuzz", "node");
       })},
      {"text_encoder", polymorphic<TextEncoder>()},
      {"augmentation", polymorphic<Augmentation>()},
      {"sampling_config", polymorphic<tarn::SamplingConfig>()},
      {"doc_search", withArchive([](cereal::BinaryInputArchive& archive) {
         search::python::PyDocSearch::load(archive);
       })},
      {"axm_model",
       [](std::istream& in, const uint8_t*, size_t) {
         std::shared_ptr<automl::axm::AXM> model = automl::axm::AXM::loadStream(in);
         // A shared object read as the wrong class only shows when the model is used; a row the
         // model refuses (an SVM model takes none) leaves the load accepted.
         accepted([&] { predictOnce(*model); });
       }},
  };
  return loaders;
}

std::string_view textOf(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Testing start <= size keeps a final empty line: "a\nb" gives {"a","b"}, "a\n" gives {"a",""},
  // and empty text gives one empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

/// Whether every number in `value` is small enough to build a model from in a few milliseconds.
/// Keys holding a power of two ("range_pow", "log_embedding_block_size") are small below 16.
bool smallNumbers(const nlohmann::json& value, bool exponent = false) {
  if (value.is_number()) {
    double number = value.get<double>();
    // Both bounds are exclusive, so 4095 passes and 4096 fails. Under an exponent key, values must
    // be below 16: {"range_pow": 16} fails while {"dim": 1000} passes.
    return number > -4096 && number < (exponent ? 16 : 4096);
  }
  if (value.is_object()) {
    for (const auto& [key, element] : value.items()) {
      // Strings, booleans and null count as small at any depth.
      if (!smallNumbers(element, key == "range_pow" || key == "log_embedding_block_size")) {
        return false;
      }
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (!smallNumbers(element)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

const std::vector<std::string>& savedFormKinds() {
  // Names are copied once in table order, so entry i here is the loader chosen when data[0] % size
  // equals i.
  static const std::vector<std::string> kinds = [] {
    std::vector<std::string> names;
    for (const auto& [name, loader] : savedFormLoaders()) {
      names.push_back(name);
    }
    return names;
  }();
  return kinds;
}

bool fuzzSavedForms(const uint8_t* data, size_t size) {
  if (size == 0) {
    return false;
  }
  const auto& loaders = savedFormLoaders();
  // The first byte only selects the loader; the stream and the raw pointer both start at the
  // second byte.
  const StreamLoader& load = loaders[data[0] % loaders.size()].second;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                        std::ios::binary);
  return accepted([&] { load(in, data + 1, size - 1); });
}

bool fuzzCompression(const uint8_t* data, size_t size) {
  if (size == 0) {
    return false;
  }
  const char* buffer = reinterpret_cast<const char*>(data + 1);
  uint64_t length = size - 1;
  // Decompressing allocates the whole dense vector, which a valid buffer may declare at up to
  // 2^32 elements: large ones are read element by element only.
  auto use = [](const compression::CompressedVector<float>& vector) {
    // Vectors of up to 2^20 elements are decompressed whole; for larger declared sizes, only the
    // first 64 elements are read through get().
    if (vector.uncompressedSize() <= (1U << 20)) {
      vector.decompress();
    } else {
      for (uint32_t index = 0; index < 64; ++index) {
        vector.get(index);
      }
    }
  };
  return accepted([&] {
    // The first byte's parity selects the format, and the rest of the input is the serialized
    // buffer.
    if (data[0] % 2 == 0) {
      use(compression::DragonVector<float>::deserialize(buffer, length));
    } else {
      use(compression::CountSketch<float>::deserialize(buffer, length));
    }
  });
}

bool fuzzTextParsers(const uint8_t* data, size_t size) {
  if (size < 2) {
    return false;
  }
  uint8_t parameter = data[1];
  std::string_view text = textOf(data + 2, size - 2);
  // data[0] picks the parser and data[1] its parameter; the text is everything after those two
  // bytes.
  switch (data[0] % 4) {
    case 0:
      return accepted([&] { dataset::parseCsvLine(text, static_cast<char>(parameter)); });
    case 1:
      return accepted([&] {
        dataset::FileDataSource source(scratchFile(data + 2, size - 2, ".csv"));
        // Batch sizes run from 1 to 7. After reading to the end, restart() and a line-by-line pass
        // read the same file again.
        size_t batch = parameter % 7 + 1;
        while (source.nextBatch(batch)) {
        }
        source.restart();
        while (source.nextLine()) {
        }
      });
    case 2:
      // An even parameter passes true to the featurizer.
      return accepted([&] { dataset::SvmFeaturizer(parameter % 2 == 0).featurize(linesOf(text)); });
    default: {
      static const char delimiters[] = {'\t', ',', ' ', ';'};
      return accepted([&] {
        // The parameter's low three bits give the first argument, and bits 3-4 pick the delimiter.
        // Parameter 26 gives 26 % 8 = 2 and (26 >> 3) % 4 = 3, a semicolon.
        dataset::ClickThroughFeaturizer(parameter % 8, 4, delimiters[(parameter >> 3) % 4])
            .featurize(linesOf(text));
      });
    }
  }
}

bool fuzzTokenizers(const uint8_t* data, size_t size) {
  if (size < 2) {
    return false;
  }
  uint8_t parameter = data[1];
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  // The tokenizer is built once from a small vocabulary file, and the scratch file is deleted as
  // soon as make() returns.
  static const std::shared_ptr<dataset::WordpieceTokenizer> wordpiece = [] {
    std::string vocabulary =
        "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nthe\nquick\nbrown\nfox\n##es\n##ing\n##s\nrun\n"
        "\xc3\xa9t\xc3\xa9\n\xe4\xb8\xad\n##\xe6\x96\x87\n.\n,\n!\n";
    std::string path = scratchFile(reinterpret_cast<const uint8_t*>(vocabulary.data()),
                                   vocabulary.size(), ".vocab");
    auto tokenizer = dataset::WordpieceTokenizer::make(path, true);
    std::remove(path.c_str());
    return tokenizer;
  }();
  switch (data[0] % 5) {
    case 0:
      return accepted([&] { dataset::WordPunctTokenizer().tokenize(text); });
    case 1:
      // k runs from 0 to 8, so a zero k is among the cases.
      return accepted([&] { dataset::CharKGramTokenizer(parameter % 9).tokenize(text); });
    case 2:
      return accepted([&] {
        std::vector<uint32_t> ids = wordpiece->tokenize(text);
        // The ids from tokenize are decoded back, so both directions run on the same input.
        wordpiece->decode(ids);
      });
    case 3:
      return accepted([&] { text::utf8ToWide(text); });
    default:
      return accepted([&] { dataset::WordpieceTokenizer::basicTokenize(text, parameter % 2 == 0); });
  }
}

bool fuzzModelConfig(const uint8_t* data, size_t size) {
  if (size == 0) {
    return false;
  }
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Bit 0 of the first byte selects the scrambled form, bit 1 the last build argument, and bits
  // 2-7 the input dimension, at least 1. For example, 0x0B is scrambled, sets the flag, and gives
  // dimension 2.
  bool scrambled = data[0] & 1;
  bool built = true;
  bool parsed = accepted([&] {
    nlohmann::json config = nlohmann::json::parse(
        scrambled ? tarn::nn::model::unscrambleModelConfig(text) : text);
    if (!smallNumbers(config)) {
      built = false;  // a large model is a valid request, not a fault
      return;
    }
    // The same fixed options are passed to every build.
    tarn::nn::model::ParameterMap params{{"output_dim", uint32_t{3}},
                                         {"sparsity", 0.5f},
                                         {"activation", std::string("relu")},
                                         {"use_bias", true}};
    // There is one input per element of an "inputs" array, at most 8, or a single input otherwise;
    // each gets the same dimension.
    size_t inputs = config.contains("inputs") && config["inputs"].is_array()
                        ? std::min<size_t>(config["inputs"].size(), 8)
                        : 1;
    std::vector<uint32_t> input_dims(inputs, std::max(1, data[0] >> 2));
    tarn::nn::model::buildModelFromConfig(config, params, input_dims, (data[0] & 2) != 0);
  });
  // A config that parses but is too large counts as rejected, though no exception was raised.
  return parsed && built;
}

const std::vector<Harness>& harnesses() {
  // fuzz_main matches LUMORA_FUZZ_HARNESS against these names.
  static const std::vector<Harness> all = {
      {"saved_forms", &fuzzSavedForms},   {"compression", &fuzzCompression},
      {"text_parsers", &fuzzTextParsers}, {"tokenizers", &fuzzTokenizers},
      {"model_config", &fuzzModelConfig},
  };
  return all;
}

}  // namespace lumora::fuzz
