/*
 * Keeps a bounded list of training pairs per document and draws balancing samples from them with a
 * seeded generator. `addSample` fills each document's list up to `samples_per_doc_` and then
 * overwrites random slots. `balancingSamples` takes whole passes over the documents and fills the
 * remainder by selection sampling over `doc_ids_`. `doc_ids_` mirrors the keys of `samples_`, and
 * every stored list is non-empty; `load` rejects any archive that breaks these rules.
 */
#include "lumora/automl/model/RlhfSampler.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <stdexcept>
#include <string>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::automl::axm {

namespace {

constexpr const char* kClassName = "RlhfSampler";

// A saved vector takes at least its u32 length and two flag bytes.
constexpr uint64_t kMinVectorBytes = 6;

[[noreturn]] void corrupt(const std::string& reason) {
  throw std::runtime_error(fmt::format("Unable to load {}: {}", kClassName, reason));
}

uint64_t uniformBelow(std::mt19937& rng, uint64_t bound) {
  return std::uniform_int_distribution<uint64_t>(0, bound - 1)(rng);
}

}  // namespace

RlhfSampler::RlhfSampler(uint64_t max_docs, uint64_t samples_per_doc)
    : max_docs_(max_docs), samples_per_doc_(samples_per_doc) {
  LUMORA_CHECK_ARG(samples_per_doc > 0, "samples_per_doc must be greater than 0.");
}

void RlhfSampler::addSample(uint32_t doc_id, const TarnVector& input, const TarnVector& label) {
  // This check comes before `samples_[doc_id]` can insert an entry, so a new document never pushes
  // the count past `max_docs_`.
  if (samples_.size() >= max_docs_) {
    return;
  }
  std::vector<Sample>& samples = samples_[doc_id];
  if (samples.size() < samples_per_doc_) {
    samples.emplace_back(input, label);
    // Inserting an id already present does nothing, which keeps `doc_ids_` equal to the keys of
    // `samples_`.
    doc_ids_.insert(doc_id);
    return;
  }
  // The list size equals `samples_per_doc_` here, so any index from 0 to `samples_per_doc_ - 1` is
  // valid.
  samples[uniformBelow(rng_, samples_per_doc_)] = Sample(input, label);
}

std::vector<RlhfSampler::Sample> RlhfSampler::balancingSamples(uint64_t num_samples) {
  std::vector<Sample> result;
  if (num_samples == 0) {
    return result;
  }
  LUMORA_CHECK_STATE(
      !samples_.empty(),
      "Cannot call associate before training, coldstarting, or introducing documents.");
  result.reserve(num_samples);

  const uint64_t num_docs = samples_.size();
  // Example: 3 documents and 7 samples give 2 passes, which yield 6 pairs (one per document each
  // pass) and leave 1 for selection sampling.
  const uint64_t passes = num_samples / num_docs;
  for (uint64_t pass = 0; pass < passes; pass++) {
    for (const auto& [doc, samples] : samples_) {
      result.push_back(samples[uniformBelow(rng_, samples.size())]);
    }
  }

  // Selection sampling: each id is kept with probability (still needed) / (still unseen).
  uint64_t needed = num_samples - passes * num_docs;
  uint64_t unseen = doc_ids_.size();
  for (auto id = doc_ids_.begin(); needed > 0 && id != doc_ids_.end(); ++id, --unseen) {
    // With needed 1 and unseen 3, the first id is kept with probability 1/3. Once unseen falls to
    // needed, every remaining id is kept, so the loop yields exactly needed pairs, each from a
    // distinct document.
    if (uniformBelow(rng_, unseen) < needed) {
      const std::vector<Sample>& samples = samples_.at(*id);
      result.push_back(samples[uniformBelow(rng_, samples.size())]);
      needed--;
    }
  }
  return result;
}

void RlhfSampler::clear() {
  samples_.clear();
  doc_ids_.clear();
}

void RlhfSampler::save(cereal::BinaryOutputArchive& archive) const {
  // The layout must match `load` field by field; the generator state is not written.
  archive(static_cast<uint64_t>(samples_.size()));
  for (const auto& [doc, samples] : samples_) {
    archive(doc, static_cast<uint64_t>(samples.size()));
    for (const auto& [input, label] : samples) {
      input.save(archive);
      label.save(archive);
    }
  }
  archive(static_cast<uint64_t>(doc_ids_.size()));
  for (uint32_t doc : doc_ids_) {
    archive(doc);
  }
  archive(max_docs_, samples_per_doc_);
}

RlhfSampler RlhfSampler::load(cereal::BinaryInputArchive& archive) {
  std::map<uint32_t, std::vector<Sample>> stored;
  uint64_t num_docs = 0;
  archive(num_docs);
  // Each document takes at least a u32 id and a u64 count, so a count too large for the bytes left
  // is refused before the loop.
  archive::checkCount(num_docs, sizeof(uint32_t) + sizeof(uint64_t), kClassName, "documents");
  for (uint64_t i = 0; i < num_docs; i++) {
    uint32_t doc = 0;
    uint64_t num_samples = 0;
    archive(doc, num_samples);
    archive::checkCount(num_samples, 2 * kMinVectorBytes, kClassName, "samples");
    // `try_emplace` refuses a second entry for the same id instead of merging the two.
    auto [entry, inserted] = stored.try_emplace(doc);
    if (!inserted) {
      corrupt(fmt::format("document {} is saved twice.", doc));
    }
    entry->second.resize(num_samples);
    for (auto& [input, label] : entry->second) {
      input.load(archive);
      label.load(archive);
    }
  }
  std::set<uint32_t> doc_ids;
  uint64_t num_ids = 0;
  archive(num_ids);
  archive::checkCount(num_ids, sizeof(uint32_t), kClassName, "document ids");
  for (uint64_t i = 0; i < num_ids; i++) {
    uint32_t doc = 0;
    archive(doc);
    doc_ids.insert(doc);
  }
  uint64_t max_docs = 0;
  uint64_t samples_per_doc = 0;
  archive(max_docs, samples_per_doc);

  // Checking this before the constructor runs makes a zero limit report as corrupt data with
  // `runtime_error` rather than `invalid_argument`.
  if (samples_per_doc == 0) {
    corrupt("samples_per_doc must be greater than 0.");
  }
  if (stored.size() > max_docs) {
    corrupt(
        fmt::format("it holds {} documents but at most {} are allowed.", stored.size(), max_docs));
  }
  // Comparing with `num_ids` catches repeated ids, and comparing with `stored.size()`, together
  // with the per-document check below, forces the ids to equal the stored keys.
  if (doc_ids.size() != num_ids || doc_ids.size() != stored.size()) {
    corrupt("the document set does not match the stored documents.");
  }
  for (const auto& [doc, samples] : stored) {
    if (samples.empty() || samples.size() > samples_per_doc || doc_ids.count(doc) == 0) {
      corrupt(fmt::format("document {} holds {} samples, expected 1 to {}.", doc, samples.size(),
                          samples_per_doc));
    }
  }

  // Constructing from the loaded limits restarts the generator from `kSeed`.
  RlhfSampler sampler(max_docs, samples_per_doc);
  sampler.samples_ = std::move(stored);
  sampler.doc_ids_ = std::move(doc_ids);
  return sampler;
}

}  // namespace lumora::automl::axm
