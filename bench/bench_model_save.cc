// Model::save + Model::load of a model of about 100M parameters against writing and reading its
// parameter floats raw (fwrite/fread of each array, reading into freshly allocated memory), both
// in one temporary folder, so that both go through the same page cache. Figures are MB/s of
// parameter bytes (1 MB = 10^6 bytes), the best of a few repetitions; the model's file also holds
// its structure and, for a sparse layer, the neuron index, so its own file rate is printed too.
// Target: save + load at least 0.5x the raw rate.
//
// Two models:
//   dense: Input(100,000) → FullyConnected(1,000, ReLU) → FullyConnected(100, Softmax):
//          100.1M parameters, the file is almost only the weights.
//   xc:    Input(100,000) → FullyConnected(384, ReLU) → FullyConnected(160,000, Softmax, sparsity
//          0.01, autotuned DWTA index): 99.9M parameters plus the index's hash tables.
// A loaded model allocates no Adam state until it trains, so both sides allocate the same arrays;
// the model's file is read and checked as it is loaded. Every write makes a new file after a
// sync; on a shared machine the figures still move with the other processes' disk traffic.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_utils.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/nn/ops/Input.h"
#include "lumora/module/Random.h"

namespace {

using lumora::tarn::nn::loss::CategoricalCrossEntropy;
using lumora::tarn::nn::model::Model;
using lumora::tarn::nn::model::ModelPtr;
using lumora::tarn::nn::ops::FullyConnected;
using lumora::tarn::nn::ops::Input;

constexpr uint32_t kInputDim = 100'000;
constexpr int kRepetitions = 3;
constexpr double kTargetRatio = 0.5;

ModelPtr makeModel(uint32_t hidden, uint32_t classes, float sparsity) {
  auto input = Input::make(kInputDim);
  auto hidden_op = FullyConnected::make(hidden, kInputDim, 1.0F, "relu");
  auto output_op = FullyConnected::make(classes, hidden, sparsity, "softmax");
  auto output = output_op->apply(hidden_op->apply(input));
  auto label = Input::make(classes);
  return Model::make({input}, {output}, {CategoricalCrossEntropy::make(output, label)});
}

uint64_t fileBytes(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0) {
    throw std::runtime_error("cannot size " + path);
  }
  const long size = std::ftell(file);
  std::fclose(file);
  return static_cast<uint64_t>(size);
}

void writeRaw(const std::vector<std::vector<float>*>& arrays, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    throw std::runtime_error("cannot write " + path);
  }
  for (const std::vector<float>* array : arrays) {
    if (std::fwrite(array->data(), sizeof(float), array->size(), file) != array->size()) {
      throw std::runtime_error("short write to " + path);
    }
  }
  if (std::fclose(file) != 0) {
    throw std::runtime_error("cannot close " + path);
  }
}

/// Reads every array back into new, uninitialised memory, as a loader must allocate.
std::vector<std::unique_ptr<float[]>> readRaw(const std::vector<std::vector<float>*>& arrays,
                                              const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    throw std::runtime_error("cannot read " + path);
  }
  std::vector<std::unique_ptr<float[]>> copies;
  for (const std::vector<float>* array : arrays) {
    copies.emplace_back(new float[array->size()]);
    if (std::fread(copies.back().get(), sizeof(float), array->size(), file) != array->size()) {
      throw std::runtime_error("short read from " + path);
    }
  }
  std::fclose(file);
  return copies;
}

void benchModel(const char* name, const ModelPtr& model) {
  lumora::bench::TempFolder folder;
  const std::string model_path = folder.file("model");
  const std::string raw_path = folder.file("raw");
  const std::vector<std::vector<float>*> arrays = model->parameters();
  uint64_t parameters = 0;
  for (const std::vector<float>* array : arrays) {
    parameters += array->size();
  }
  const double megabytes = static_cast<double>(parameters) * sizeof(float) / 1e6;

  // Each write makes a new file and starts without dirty pages from the one before: freeing the
  // old file's blocks and throttling on earlier writes are disk costs, not the writer's.
  auto fresh = [&] {
    std::remove(model_path.c_str());
    std::remove(raw_path.c_str());
    ::sync();
  };
  const double save_seconds =
      lumora::bench::bestSeconds(kRepetitions, fresh, [&] { model->save(model_path); });
  ModelPtr loaded;
  const double load_seconds = lumora::bench::bestSeconds(
      kRepetitions, [&] { loaded.reset(); }, [&] { loaded = Model::load(model_path); });
  if (loaded->getFlattenedParameters() != model->getFlattenedParameters()) {
    throw std::runtime_error("the loaded model's parameters differ from the saved ones");
  }
  loaded.reset();
  const uint64_t model_file_bytes = fileBytes(model_path);

  const double write_seconds =
      lumora::bench::bestSeconds(kRepetitions, fresh, [&] { writeRaw(arrays, raw_path); });
  std::vector<std::unique_ptr<float[]>> copies;
  const double read_seconds = lumora::bench::bestSeconds(
      kRepetitions, [&] { copies.clear(); }, [&] { copies = readRaw(arrays, raw_path); });
  copies.clear();

  const double model_rate = megabytes / (save_seconds + load_seconds);
  const double raw_rate = megabytes / (write_seconds + read_seconds);
  std::printf(
      "%s model, %.1fM parameters (%.0f MB of floats, file %.0f MB):\n"
      "  save %8.1f MB/s (%.3f s)  vs fwrite %8.1f MB/s (%.3f s)  ratio %.2fx\n"
      "  load %8.1f MB/s (%.3f s)  vs fread  %8.1f MB/s (%.3f s)  ratio %.2fx\n"
      "  save+load %8.1f MB/s vs raw %8.1f MB/s: ratio %.2fx (target >= %.1fx: %s); "
      "file bytes save+load %.1f MB/s\n",
      name, static_cast<double>(parameters) / 1e6, megabytes,
      static_cast<double>(model_file_bytes) / 1e6, megabytes / save_seconds, save_seconds,
      megabytes / write_seconds, write_seconds, write_seconds / save_seconds,
      megabytes / load_seconds, load_seconds, megabytes / read_seconds, read_seconds,
      read_seconds / load_seconds, model_rate, raw_rate, model_rate / raw_rate, kTargetRatio,
      model_rate / raw_rate >= kTargetRatio ? "met" : "NOT met",
      static_cast<double>(model_file_bytes) / 1e6 / (save_seconds + load_seconds));
}

}  // namespace

int main() {
  try {
    lumora::setGlobalSeed(7);
    benchModel("dense", makeModel(1'000, 100, 1.0F));
    benchModel("xc", makeModel(384, 160'000, 0.01F));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_model_save: %s\n", error.what());
    return 1;
  }
  return 0;
}
