// The library side of the extreme-classification benchmark (bench/xc_vs_pytorch.py runs it):
// trains Input(features) → FullyConnected(hidden, ReLU) → FullyConnected(classes, Softmax,
// sparse, autotuned DWTA index) → CategoricalCrossEntropy on the training split of a bench data
// file with trainOnBatch + updateParameters (Adam) in one team of threads, then measures P@1 on the
// held-out split by dense inference, and prints one JSON line on stdout.
//
// Only the training loop is timed: every batch is converted to tensors before the clock starts,
// and the neuron-index rebuilds and redraws that updateParameters triggers are inside it. The
// rebuild periods come from autotuneRehashRebuild(batches per epoch, batch size) on every fully
// connected op, as the trainer sets them. The JSON line splits the time into trainOnBatch (forward
// and backward), the Adam step, index rebuilds and hash-function redraws.
//
// Usage: xc_train --data FILE [--threads T] [--epochs E] [--batch-size B] [--lr LR]
//                 [--hidden H] [--sparsity S] [--max-batches K] [--eval-batch-size B]
//                 [--no-eval] [--seed S] [--warmup-batches W] [--checksum]
// --max-batches stops after K training batches in all (the periods still follow the full epoch),
// so that a thread-scaling run can time part of an epoch of the headline configuration.
// --warmup-batches trains the first W batches (of the K) before the clock starts: the JSON line
// then counts and times only the batches after them ("warmup_batches" says how many).
// --checksum adds "parameter_checksum" to the JSON line: a 64-bit FNV-1a hash of the bytes of
// every parameter array after training. A run on one thread is deterministic, so two builds
// that compute the same results print the same checksum.
//
// Bench data file (little-endian), written by xc_vs_pytorch.py:
//   char[8] "LXCBENCH", u32 format version (1), u32 features, u32 classes, u32 reserved (0),
//   then the training split and the held-out split, each: u64 samples, u64 nonzeros,
//   u64 offsets[samples + 1], u32 feature ids[nonzeros], f32 values[nonzeros], u32 labels[samples].

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/engine/nn/Tensor.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/nn/ops/Input.h"
#include "lumora/module/Random.h"
#include "lumora/module/parallel.h"

namespace {

using lumora::tarn::DWTASamplingConfig;
using lumora::tarn::nn::Tensor;
using lumora::tarn::nn::TensorList;
using lumora::tarn::nn::loss::CategoricalCrossEntropy;
using lumora::tarn::nn::model::Model;
using lumora::tarn::nn::ops::FullyConnected;
using lumora::tarn::nn::ops::Input;

constexpr char kMagic[8] = {'L', 'X', 'C', 'B', 'E', 'N', 'C', 'H'};
constexpr uint32_t kFormatVersion = 1;

struct Options {
  std::string data;
  int threads = 0;
  uint32_t epochs = 1;
  uint32_t batch_size = 256;
  float learning_rate = 0.001F;
  uint32_t hidden = 128;
  float sparsity = 0.01F;
  uint64_t max_batches = 0;
  uint32_t eval_batch_size = 256;
  bool evaluate = true;
  bool checksum = false;
  uint32_t seed = 42;
  uint64_t warmup_batches = 0;
};

/// One split in compressed-row form.
struct Split {
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> ids;
  std::vector<float> values;
  std::vector<uint32_t> labels;

  uint64_t size() const { return labels.size(); }
};

struct BenchData {
  uint32_t features = 0;
  uint32_t classes = 0;
  Split train;
  Split test;
};

[[noreturn]] void usage(const std::string& problem) {
  throw std::invalid_argument(
      problem +
      "\nusage: xc_train --data FILE [--threads T] [--epochs E] [--batch-size B] [--lr LR] "
      "[--hidden H] [--sparsity S] [--max-batches K] [--eval-batch-size B] [--no-eval] "
      "[--seed S] [--warmup-batches W] [--checksum]");
}

uint64_t parseUnsigned(const std::string& name, const std::string& text, uint64_t low,
                       uint64_t high) {
  size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || text[0] == '-' || value < low || value > high) {
    usage(name + " expects an integer in [" + std::to_string(low) + ", " + std::to_string(high) +
          "], got '" + text + "'");
  }
  return value;
}

float parsePositiveFloat(const std::string& name, const std::string& text, float high) {
  size_t used = 0;
  float value = 0.0F;
  try {
    value = std::stof(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || !(value > 0.0F) || value > high) {
    usage(name + " expects a number in (0, " + std::to_string(high) + "], got '" + text + "'");
  }
  return value;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i++) {
    const std::string name = argv[i];
    if (name == "--no-eval") {
      options.evaluate = false;
      continue;
    }
    if (name == "--checksum") {
      options.checksum = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage("missing value after " + name);
    }
    const std::string value = argv[++i];
    if (name == "--data") {
      options.data = value;
    } else if (name == "--threads") {
      options.threads = static_cast<int>(parseUnsigned(name, value, 1, 1024));
    } else if (name == "--epochs") {
      options.epochs = static_cast<uint32_t>(parseUnsigned(name, value, 1, 1000));
    } else if (name == "--batch-size") {
      options.batch_size = static_cast<uint32_t>(parseUnsigned(name, value, 1, 1 << 20));
    } else if (name == "--lr") {
      options.learning_rate = parsePositiveFloat(name, value, 10.0F);
    } else if (name == "--hidden") {
      options.hidden = static_cast<uint32_t>(parseUnsigned(name, value, 1, 1 << 16));
    } else if (name == "--sparsity") {
      options.sparsity = parsePositiveFloat(name, value, 1.0F);
    } else if (name == "--max-batches") {
      options.max_batches = parseUnsigned(name, value, 1, UINT32_MAX);
    } else if (name == "--eval-batch-size") {
      options.eval_batch_size = static_cast<uint32_t>(parseUnsigned(name, value, 1, 1 << 16));
    } else if (name == "--warmup-batches") {
      options.warmup_batches = parseUnsigned(name, value, 0, UINT32_MAX);
    } else if (name == "--seed") {
      options.seed = static_cast<uint32_t>(parseUnsigned(name, value, 0, UINT32_MAX));
    } else {
      usage("unknown option " + name);
    }
  }
  if (options.data.empty()) {
    usage("--data is required");
  }
  if (options.max_batches > 0 && options.warmup_batches >= options.max_batches) {
    usage("--warmup-batches must be below --max-batches");
  }
  return options;
}

/// Reads bench data, checking every count against the bytes left before allocating.
class DataReader {
 public:
  explicit DataReader(const std::string& path)
      : path_(path), file_(std::fopen(path.c_str(), "rb"), &std::fclose) {
    if (file_ == nullptr) {
      throw std::runtime_error("cannot open bench data file " + path);
    }
    const long size = std::fseek(file_.get(), 0, SEEK_END) == 0 ? std::ftell(file_.get()) : -1L;
    if (size < 0 || std::fseek(file_.get(), 0, SEEK_SET) != 0) {
      throw std::runtime_error("cannot size bench data file " + path);
    }
    remaining_ = static_cast<uint64_t>(size);
  }

  template <class T>
  T value() {
    T result{};
    read(&result, 1);
    return result;
  }

  template <class T>
  std::vector<T> array(uint64_t count) {
    if (count > remaining_ / sizeof(T)) {
      fail("an array of " + std::to_string(count) + " elements runs past the end");
    }
    std::vector<T> result(count);
    read(result.data(), count);
    return result;
  }

  uint64_t remaining() const { return remaining_; }

  [[noreturn]] void fail(const std::string& problem) const {
    throw std::runtime_error("bad bench data file " + path_ + ": " + problem);
  }

 private:
  template <class T>
  void read(T* target, uint64_t count) {
    if (count > remaining_ / sizeof(T)) {
      fail("truncated");
    }
    if (count > 0 && std::fread(target, sizeof(T), count, file_.get()) != count) {
      fail("read error");
    }
    remaining_ -= count * sizeof(T);
  }

  std::string path_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
  uint64_t remaining_ = 0;
};

Split readSplit(DataReader& reader, const BenchData& data) {
  Split split;
  const auto samples = reader.value<uint64_t>();
  const auto nonzeros = reader.value<uint64_t>();
  if (samples == 0 || samples >= reader.remaining() / sizeof(uint64_t)) {
    reader.fail("bad sample count " + std::to_string(samples));
  }
  split.offsets = reader.array<uint64_t>(samples + 1);
  split.ids = reader.array<uint32_t>(nonzeros);
  split.values = reader.array<float>(nonzeros);
  split.labels = reader.array<uint32_t>(samples);
  if (split.offsets.front() != 0 || split.offsets.back() != nonzeros ||
      !std::is_sorted(split.offsets.begin(), split.offsets.end())) {
    reader.fail("offsets are not a partition of the nonzeros");
  }
  for (uint32_t id : split.ids) {
    if (id >= data.features) {
      reader.fail("feature id " + std::to_string(id) + " is not below " +
                  std::to_string(data.features));
    }
  }
  for (uint32_t label : split.labels) {
    if (label >= data.classes) {
      reader.fail("label " + std::to_string(label) + " is not below " +
                  std::to_string(data.classes));
    }
  }
  return split;
}

BenchData readData(const std::string& path) {
  DataReader reader(path);
  char magic[8];
  for (char& c : magic) {
    c = reader.value<char>();
  }
  if (std::memcmp(magic, kMagic, sizeof(kMagic)) != 0) {
    reader.fail("not a bench data file");
  }
  if (reader.value<uint32_t>() != kFormatVersion) {
    reader.fail("unknown format version");
  }
  BenchData data;
  data.features = reader.value<uint32_t>();
  data.classes = reader.value<uint32_t>();
  reader.value<uint32_t>();
  if (data.features == 0 || data.classes == 0) {
    reader.fail("no features or no classes");
  }
  data.train = readSplit(reader, data);
  data.test = readSplit(reader, data);
  if (reader.remaining() != 0) {
    reader.fail("trailing bytes");
  }
  return data;
}

/// Samples [begin, end) of `split` as an input tensor and a one-hot label tensor.
std::pair<TensorList, TensorList> makeBatch(const Split& split, uint64_t begin, uint64_t end,
                                            const BenchData& data) {
  const uint64_t first = split.offsets[begin];
  const uint64_t last = split.offsets[end];
  std::vector<uint32_t> ids(split.ids.begin() + static_cast<int64_t>(first),
                            split.ids.begin() + static_cast<int64_t>(last));
  std::vector<float> values(split.values.begin() + static_cast<int64_t>(first),
                            split.values.begin() + static_cast<int64_t>(last));
  std::vector<uint64_t> lens;
  lens.reserve(end - begin);
  for (uint64_t s = begin; s < end; s++) {
    lens.push_back(split.offsets[s + 1] - split.offsets[s]);
  }
  std::vector<uint32_t> labels(split.labels.begin() + static_cast<int64_t>(begin),
                               split.labels.begin() + static_cast<int64_t>(end));
  std::vector<float> ones(labels.size(), 1.0F);
  const std::vector<uint64_t> label_lens(labels.size(), 1);
  return {{Tensor::fromArrays(std::move(ids), std::move(values), lens, data.features)},
          {Tensor::fromArrays(std::move(labels), std::move(ones), label_lens, data.classes)}};
}

/// Fraction of held-out samples whose highest output is their label.
double precisionAtOne(Model& model, const BenchData& data, uint32_t eval_batch_size,
                      bool use_sparsity) {
  const Split& test = data.test;
  uint64_t hits = 0;
  for (uint64_t begin = 0; begin < test.size(); begin += eval_batch_size) {
    const uint64_t end = std::min<uint64_t>(begin + eval_batch_size, test.size());
    auto [inputs, labels] = makeBatch(test, begin, end, data);
    TensorList outputs = model.forward(inputs, use_sparsity);
    const Tensor& output = *outputs.front();
    for (uint64_t s = begin; s < end; s++) {
      const auto& row = output.getVector(static_cast<uint32_t>(s - begin));
      const uint32_t best = static_cast<uint32_t>(
          std::max_element(row.activations, row.activations + row.len) - row.activations);
      const uint32_t predicted = row.active_neurons == nullptr ? best : row.active_neurons[best];
      hits += predicted == test.labels[s] ? 1 : 0;
    }
  }
  return static_cast<double>(hits) / static_cast<double>(test.size());
}

/**
 * The updates of a run sorted by the index work they did. An update's Adam step is taken to cost
 * what a plain update costs on average; the rest of an update that rebuilt or redrew the index is
 * that work's share.
 */
struct UpdatePhases {
  uint64_t plain_updates = 0;
  uint64_t rebuild_updates = 0;
  uint64_t redraw_updates = 0;
  double plain_update_seconds = 0.0;
  double rebuild_update_seconds = 0.0;
  double redraw_update_seconds = 0.0;

  double adamMean() const {
    return plain_updates == 0 ? 0.0 : plain_update_seconds / static_cast<double>(plain_updates);
  }
  double rebuildSeconds() const {
    return std::max(0.0,
                    rebuild_update_seconds - static_cast<double>(rebuild_updates) * adamMean());
  }
  double redrawSeconds() const {
    return std::max(0.0, redraw_update_seconds - static_cast<double>(redraw_updates) * adamMean());
  }
  double adamSeconds() const {
    return std::max(0.0, plain_update_seconds + rebuild_update_seconds + redraw_update_seconds -
                             rebuildSeconds() - redrawSeconds());
  }
};

/// FNV-1a over the bytes of every parameter array of the model, in op order.
uint64_t parameterChecksum(Model& model) {
  uint64_t hash = 14695981039346656037ULL;
  for (const std::vector<float>* array : model.parameters()) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(array->data());
    for (uint64_t i = 0; i < array->size() * sizeof(float); i++) {
      hash = (hash ^ bytes[i]) * 1099511628211ULL;
    }
  }
  return hash;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run(const Options& options) {
  if (options.threads > 0) {
    omp_set_num_threads(options.threads);
  }
  const int threads = omp_get_max_threads();
  lumora::setGlobalSeed(options.seed);

  auto load_start = std::chrono::steady_clock::now();
  const BenchData data = readData(options.data);
  std::vector<std::pair<TensorList, TensorList>> batches;
  for (uint64_t begin = 0; begin < data.train.size(); begin += options.batch_size) {
    const uint64_t end = std::min<uint64_t>(begin + options.batch_size, data.train.size());
    batches.push_back(makeBatch(data.train, begin, end, data));
  }
  const double load_seconds = secondsSince(load_start);

  auto input = Input::make(data.features);
  auto hidden_op = FullyConnected::make(options.hidden, data.features, 1.0F, "relu");
  auto hidden = hidden_op->apply(input);
  auto output_op =
      FullyConnected::make(data.classes, options.hidden, options.sparsity, "softmax",
                           DWTASamplingConfig::autotune(data.classes, options.sparsity, false));
  auto output = output_op->apply(hidden);
  auto label = Input::make(data.classes);
  auto model = Model::make({input}, {output}, {CategoricalCrossEntropy::make(output, label)});
  const auto num_batches = static_cast<uint32_t>(batches.size());
  for (const auto& op : model->ops()) {
    if (auto fc = std::dynamic_pointer_cast<FullyConnected>(op)) {
      fc->autotuneRehashRebuild(num_batches, options.batch_size);
    }
  }

  UpdatePhases phases;
  uint64_t trained_batches = 0;  // warm-up included
  uint64_t timed_batches = 0;
  uint64_t trained_samples = 0;  // after the warm-up
  double train_on_batch_seconds = 0.0;
  double update_seconds = 0.0;
  auto train_start = std::chrono::steady_clock::now();
  // One team for the loop, as the library's trainer runs its epochs: the steps' parallel loops
  // hand out their work as tasks of it.
  lumora::runWithTeam([&] {
    for (uint32_t epoch = 0; epoch < options.epochs; epoch++) {
      for (const auto& [inputs, labels] : batches) {
        if (options.max_batches > 0 && trained_batches == options.max_batches) {
          break;
        }
        if (options.warmup_batches > 0 && trained_batches == options.warmup_batches) {
          // The warm-up is over: start counting and timing from here.
          phases = UpdatePhases();
          timed_batches = 0;
          trained_samples = 0;
          train_on_batch_seconds = 0.0;
          update_seconds = 0.0;
          train_start = std::chrono::steady_clock::now();
        }
        auto step_start = std::chrono::steady_clock::now();
        model->trainOnBatch(inputs, labels);
        auto update_start = std::chrono::steady_clock::now();
        model->updateParameters(options.learning_rate);
        const double update = secondsSince(update_start);
        update_seconds += update;
        train_on_batch_seconds += std::chrono::duration<double>(update_start - step_start).count();
        // Which index work this update did, told by the output op's counters after it.
        if (output_op->reconstructHashFunctionsPeriod() > 0 &&
            output_op->updatesSinceReconstruct() == 0) {
          phases.redraw_updates++;
          phases.redraw_update_seconds += update;
        } else if (output_op->rebuildHashTablesPeriod() > 0 &&
                   output_op->updatesSinceRebuild() == 0) {
          phases.rebuild_updates++;
          phases.rebuild_update_seconds += update;
        } else {
          phases.plain_updates++;
          phases.plain_update_seconds += update;
        }
        trained_batches++;
        timed_batches++;
        trained_samples += inputs.front()->batchSize();
      }
    }
  });
  const double train_seconds = secondsSince(train_start);
  batches.clear();
  const std::string checksum =
      options.checksum
          ? ", \"parameter_checksum\": \"" + std::to_string(parameterChecksum(*model)) + "\""
          : std::string();

  double p_at_1 = -1.0;
  double p_at_1_sparse = -1.0;
  double eval_seconds = 0.0;
  if (options.evaluate) {
    auto eval_start = std::chrono::steady_clock::now();
    p_at_1 = precisionAtOne(*model, data, options.eval_batch_size, /* use_sparsity= */ false);
    eval_seconds = secondsSince(eval_start);
    p_at_1_sparse = precisionAtOne(*model, data, options.eval_batch_size, /* use_sparsity= */ true);
  }

  std::printf(
      "{\"side\": \"lumora\", \"threads\": %d, \"epochs\": %u, \"batch_size\": %u, "
      "\"learning_rate\": %g, \"hidden\": %u, \"sparsity\": %g, \"features\": %u, "
      "\"classes\": %u, \"train_samples\": %llu, \"batches\": %llu, \"rebuild_period\": %u, "
      "\"redraw_period\": %u, \"train_seconds\": %.3f, \"train_on_batch_seconds\": %.3f, "
      "\"update_seconds\": %.3f, \"adam_seconds\": %.3f, \"rebuild_seconds\": %.3f, "
      "\"rebuilds\": %llu, \"redraw_seconds\": %.3f, \"redraws\": %llu, "
      "\"samples_per_second\": %.1f, \"p_at_1\": %.4f, "
      "\"p_at_1_sparse_inference\": %.4f, \"eval_seconds\": %.3f, \"load_seconds\": %.3f, "
      "\"warmup_batches\": %llu%s}\n",
      threads, options.epochs, options.batch_size, static_cast<double>(options.learning_rate),
      options.hidden, static_cast<double>(options.sparsity), data.features, data.classes,
      static_cast<unsigned long long>(trained_samples),
      static_cast<unsigned long long>(timed_batches), output_op->rebuildHashTablesPeriod(),
      output_op->reconstructHashFunctionsPeriod(), train_seconds, train_on_batch_seconds,
      update_seconds, phases.adamSeconds(), phases.rebuildSeconds(),
      static_cast<unsigned long long>(phases.rebuild_updates), phases.redrawSeconds(),
      static_cast<unsigned long long>(phases.redraw_updates),
      static_cast<double>(trained_samples) / train_seconds, p_at_1, p_at_1_sparse, eval_seconds,
      load_seconds,
      static_cast<unsigned long long>(std::min(options.warmup_batches, trained_batches)),
      checksum.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parseOptions(argc, argv));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "xc_train: %s\n", error.what());
    return 1;
  }
}
