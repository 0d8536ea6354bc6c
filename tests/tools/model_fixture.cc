// lumora_model_fixture [options] <config.json> <out.model> [name=value ...]
//
// Builds a model from a JSON model configuration and writes it with Model::checkpoint (optimizer
// state included, no ".metadata" file), then reads the file back and prints
// "<out.model>: read back <n> parameters" and the model summary.
//
//   --input-dims D[,D...]  required: the dimension of each entry of "inputs", in order
//   --extra-label-input    add the extra label input of dimension 4294967295
//   --scrambled            <config.json> is a stored (scrambled) configuration file
//   --seed N               seed of the global generator before building (default 42), so that
//                          the same arguments give the same weights
//   name=value             user options of the configuration's {"param_name": ...} references:
//                          digits only -> integer (u32); containing '.' -> float; true/false ->
//                          bool; anything else -> string
//
// Example (the dense fixture of the Python tests):
//   build/tests/tools/lumora_model_fixture --input-dims 4 tests/tools/configs/fc.json fc.model
//
// Exits 0 on success, 1 when building or writing fails, 2 on bad usage.

#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/model/ModelConfig.h"
#include "lumora/engine/nn/model/ParameterMap.h"
#include "lumora/module/Random.h"
#include "lumora/module/file_utils.h"

namespace {

namespace model = lumora::tarn::nn::model;

constexpr const char* kUsage =
    "usage: lumora_model_fixture --input-dims D[,D...] [--extra-label-input] [--scrambled]\n"
    "                            [--seed N] <config.json> <out.model> [name=value ...]\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool isDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

uint32_t parseU32(const std::string& text, const std::string& what) {
  if (!isDigits(text) || text.size() > 10 ||
      std::stoull(text) > std::numeric_limits<uint32_t>::max()) {
    throw UsageError(what + " must be an integer from 0 to 4294967295, got '" + text + "'");
  }
  return static_cast<uint32_t>(std::stoull(text));
}

std::vector<uint32_t> parseDims(const std::string& text) {
  std::vector<uint32_t> dims;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    dims.push_back(parseU32(text.substr(start, comma - start), "an input dimension"));
    if (comma == std::string::npos) {
      return dims;
    }
    start = comma + 1;
  }
}

std::optional<float> parseFloat(const std::string& text) {
  try {
    size_t used = 0;
    float value = std::stof(text, &used);
    if (used == text.size()) {
      return value;
    }
  } catch (const std::logic_error&) {
    // not a number: the caller keeps the text as a string
  }
  return std::nullopt;
}

lumora::tarn::nn::model::ParameterMap::Value parseValue(const std::string& name,
                                                        const std::string& text) {
  if (text == "true" || text == "false") {
    return text == "true";
  }
  if (isDigits(text)) {
    return parseU32(text, "option '" + name + "'");
  }
  if (text.find('.') != std::string::npos) {
    if (std::optional<float> value = parseFloat(text)) {
      return *value;
    }
  }
  return text;
}

std::string readFile(const std::string& path) {
  std::ifstream file = lumora::openInputFile(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

struct Arguments {
  std::optional<std::vector<uint32_t>> input_dims;
  bool extra_label_input = false;
  bool scrambled = false;
  uint32_t seed = 42;
  std::vector<std::string> positional;
  lumora::tarn::nn::model::ParameterMap params;
};

Arguments parseArguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        throw UsageError(arg + " needs a value");
      }
      return argv[++i];
    };
    if (arg == "--input-dims") {
      args.input_dims = parseDims(next());
    } else if (arg == "--extra-label-input") {
      args.extra_label_input = true;
    } else if (arg == "--scrambled") {
      args.scrambled = true;
    } else if (arg == "--seed") {
      args.seed = parseU32(next(), "--seed");
    } else if (arg.starts_with("--")) {
      throw UsageError("unknown option " + arg);
    } else if (args.positional.size() < 2) {
      args.positional.push_back(arg);
    } else {
      size_t equals = arg.find('=');
      if (equals == std::string::npos || equals == 0) {
        throw UsageError("expected name=value, got '" + arg + "'");
      }
      std::string name = arg.substr(0, equals);
      args.params.set(name, parseValue(name, arg.substr(equals + 1)));
    }
  }
  if (!args.input_dims.has_value()) {
    throw UsageError("--input-dims is required");
  }
  if (args.positional.size() != 2) {
    throw UsageError("expected <config.json> and <out.model>");
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  try {
    args = parseArguments(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "lumora_model_fixture: " << e.what() << "\n" << kUsage;
    return 2;
  }
  try {
    const std::string& config_path = args.positional[0];
    const std::string& model_path = args.positional[1];
    std::string text =
        args.scrambled ? model::loadModelConfigFile(config_path) : readFile(config_path);
    nlohmann::json config = nlohmann::json::parse(text);

    lumora::setGlobalSeed(args.seed);
    model::ModelPtr built =
        model::buildModelFromConfig(config, args.params, *args.input_dims, args.extra_label_input);
    built->checkpoint(model_path, /* save_metadata= */ false);

    model::ModelPtr loaded = model::Model::load(model_path);
    std::cout << model_path << ": read back " << loaded->getFlattenedParameters().size()
              << " parameters\n"
              << loaded->summary();
  } catch (const std::exception& e) {
    std::cerr << "lumora_model_fixture: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
