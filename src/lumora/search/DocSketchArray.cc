/*
 * Builds, scores and stores one sketch per document. The constructor caps the elements per sketch
 * at 255, checks that one sketch's byte size fits 32 bits and precomputes the table from collision
 * count to similarity. addDocument hashes a batch with the owned hash function and appends a
 * DocSketch whose position is the new id. getDocumentScores hashes the query once and then scores
 * the listed sketches in parallel, each thread reusing its own counter buffer. save and load walk
 * the same layout, and load checks every part against the hash function it has just read.
 */
#include "lumora/search/DocSketchArray.h"

#include <fmt/format.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "lumora/module/Check.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::search {

namespace {

// The largest count a u8 holds; max_doc_size_ and each sketch's element count are stored as
// uint8_t, and every scoring thread sizes its counters to this.
constexpr uint64_t kMaxSketchElements = 255;

// Every load failure throws std::runtime_error through here, so all messages share one prefix.
[[noreturn]] void failLoad(const std::string& reason) {
  throw std::runtime_error("Unable to load DocSketchArray: " + reason);
}

/**
 * Reads an exclusively owned polymorphic hash function in the archive's layout (u32 id with the
 * type name at its first occurrence, a presence byte, the object) with the name's length checked
 * and the type checked against the registrations.
 */
std::unique_ptr<hashing::HashFunction> loadHashFunction(cereal::BinaryInputArchive& archive) {
  uint32_t type_id = 0;
  archive(type_id);
  // In cereal's layout an id with the high bit set is followed by a new type name; 0 means a null
  // pointer and other ids refer back to earlier names. The hash function is the first polymorphic
  // object read, so only a new name is accepted.
  if ((type_id & cereal::detail::msb_32bit) == 0) {
    failLoad("the hash function is missing.");
  }
  std::string type_name;
  archive::loadString(archive, type_name, "DocSketchArray", "hash_function");
  // Registers the name under this id, so that later ids in the archive that refer back to it
  // resolve.
  archive.registerPolymorphicName(type_id, type_name);
  // cereal's registry of load bindings by type name, filled by the polymorphic type registrations.
  const auto& bindings =
      cereal::detail::StaticObject<
          cereal::detail::InputBindingMap<cereal::BinaryInputArchive>>::getInstance()
          .map;
  auto binding = bindings.find(type_name);
  if (binding == bindings.end()) {
    failLoad(fmt::format("the hash function names unknown type '{}'.", type_name));
  }
  // Checked before the object is built: a failed cast after building would lose it.
  if (!archive::isRegisteredSubclass(type_name, typeid(hashing::HashFunction))) {
    failLoad(fmt::format("the hash function names type '{}', which is no hash function.",
                         type_name));
  }
  // The empty deleter means this holder never frees the object; the release below hands it to the
  // returned unique_ptr. The binding is asked for the hashing::HashFunction base, so the void
  // pointer it yields is converted to that base.
  std::unique_ptr<void, cereal::detail::EmptyDeleter<void>> object;
  binding->second.unique_ptr(&archive, object, typeid(hashing::HashFunction));
  // A presence byte of 0 leaves the object empty.
  if (!object) {
    failLoad("the hash function is missing.");
  }
  return std::unique_ptr<hashing::HashFunction>(
      static_cast<hashing::HashFunction*>(object.release()));
}

}  // namespace

DocSketchArray::DocSketchArray(std::unique_ptr<hashing::HashFunction> hash_function,
                               uint32_t hashes_per_table, uint64_t max_doc_size)
    : max_doc_size_(static_cast<uint8_t>(std::min(max_doc_size, kMaxSketchElements))),
      hash_function_(std::move(hash_function)) {
  LUMORA_CHECK_ARG(hash_function_ != nullptr, "A DocSketchArray needs a hash function.");
  LUMORA_CHECK_ARG(hashes_per_table > 0, "The hashes per table must be at least 1, was 0.");
  const uint32_t num_tables = hash_function_->numTables();
  // Computed in 64 bits so it cannot wrap. With 16 tables, range 1024 and 255 elements: 16 × (1024
  // + 1 + 255) = 20480 bytes.
  const uint64_t sketch_size =
      uint64_t{num_tables} * (uint64_t{hash_function_->range()} + 1 + max_doc_size_);
  LUMORA_CHECK_ARG(sketch_size <= std::numeric_limits<uint32_t>::max(),
                   fmt::format("A document sketch would take num_tables * (2^hashes_per_table + "
                               "1 + {}) = {} bytes, more than 4294967295; lower num_tables or "
                               "hashes_per_table.",
                               max_doc_size_, sketch_size));
  // Entry c is (c / L)^(1/K), computed as exp(ln(c / L) / K). For c = 0, ln gives −infinity and
  // the entry is 0. With L = 4 and K = 2: c = 1 gives 0.5 and c = 4 gives 1.
  collision_to_similarity_.resize(uint64_t{num_tables} + 1);
  const auto tables = static_cast<float>(num_tables);
  const auto hashes = static_cast<float>(hashes_per_table);
  for (uint32_t c = 0; c <= num_tables; c++) {
    collision_to_similarity_[c] = std::exp(std::log(static_cast<float>(c) / tables) / hashes);
  }
}

std::vector<uint32_t> DocSketchArray::hashBatch(const TarnBatch& batch) const {
  // One row of numTables() hashes per vector of the batch.
  std::vector<uint32_t> hashes(uint64_t{batch.getBatchSize()} * hash_function_->numTables());
  hash_function_->hashBatchParallel(batch, hashes.data());
  return hashes;
}

uint64_t DocSketchArray::addDocument(const TarnBatch& embeddings) {
  std::vector<uint32_t> hashes = hashBatch(embeddings);
  // Every vector is hashed, but the sketch holds only the first num_elements of them.
  const auto num_elements =
      static_cast<uint8_t>(std::min<uint64_t>(max_doc_size_, embeddings.getBatchSize()));
  sketches_.push_back(std::make_unique<DocSketch>(
      hash_function_->numTables(), hash_function_->range(), num_elements, hashes.data()));
  return sketches_.size() - 1;
}

std::vector<float> DocSketchArray::getDocumentScores(const TarnBatch& query,
                                                     const std::vector<uint32_t>& documents) const {
  // All ids are checked before the query is hashed or any score is computed.
  for (uint32_t id : documents) {
    if (id >= sketches_.size()) {
      throw std::out_of_range(fmt::format("Document {} is not in the sketch array of {} documents.",
                                          id, sketches_.size()));
    }
  }
  const std::vector<uint32_t> hashes = hashBatch(query);
  const uint32_t query_count = query.getBatchSize();
  const auto divisor = static_cast<float>(query_count);
  std::vector<float> scores(documents.size());
  // Sketches differ widely in size, so documents are handed out dynamically.
  parallelFor(
      0, static_cast<int64_t>(documents.size()),
      [&](int64_t i) {
        // Sized once per thread to the largest possible element count, which covers DocSketch's
        // need for numElements() counters for every sketch.
        thread_local std::vector<uint32_t> counters;
        if (counters.size() < kMaxSketchElements) {
          counters.resize(kMaxSketchElements);
        }
        scores[i] = sketches_[documents[i]]->getScore(hashes.data(), query_count, counters.data(),
                                                      collision_to_similarity_.data()) /
                    divisor;
      },
      Schedule::Dynamic);
  return scores;
}

// Each sketch is preceded by the presence byte 1 that load requires.
void DocSketchArray::save(cereal::BinaryOutputArchive& archive) const {
  archive(max_doc_size_, hash_function_);
  archive(cereal::make_size_tag(static_cast<uint64_t>(sketches_.size())));
  for (const auto& sketch : sketches_) {
    archive(uint8_t{1});
    sketch->table().save(archive);
  }
  archive(collision_to_similarity_);
}

std::unique_ptr<DocSketchArray> DocSketchArray::load(cereal::BinaryInputArchive& archive) {
  // Built through the private default constructor; every field is filled from the archive below.
  std::unique_ptr<DocSketchArray> array(new DocSketchArray());
  archive(array->max_doc_size_);
  array->hash_function_ = loadHashFunction(archive);
  const uint32_t num_tables = array->hash_function_->numTables();
  const uint32_t range = array->hash_function_->range();
  // Repeats the constructor's size check and also rejects zero tables, so a hash function read
  // from the archive gets the same limits as one passed in.
  if (num_tables == 0 || uint64_t{num_tables} * (uint64_t{range} + 1 + array->max_doc_size_) >
                             std::numeric_limits<uint32_t>::max()) {
    failLoad("the hash function's tables and range do not fit a sketch.");
  }
  uint64_t num_sketches = 0;
  archive(cereal::make_size_tag(num_sketches));
  // A sketch takes at least its presence byte, scalar fields and storage count.
  archive::checkCount(num_sketches, 26, "DocSketchArray", "sketches");
  array->sketches_.reserve(num_sketches);
  for (uint64_t i = 0; i < num_sketches; i++) {
    if (!archive::loadBool(archive, "DocSketchArray", "sketches")) {
      failLoad(fmt::format("sketch {} is absent.", i));
    }
    // The table count, range and max_doc_size let each sketch be checked against this hash
    // function.
    array->sketches_.push_back(std::make_unique<DocSketch>(
        SketchTable::load(archive, num_tables, range, array->max_doc_size_)));
  }
  archive::loadVector(archive, array->collision_to_similarity_, "DocSketchArray",
                      "collision_to_similarity");
  // Scoring looks up collision counts 0 through num_tables, so the table needs exactly num_tables
  // + 1 entries.
  if (array->collision_to_similarity_.size() != uint64_t{num_tables} + 1) {
    failLoad(fmt::format("it has {} similarity entries for {} tables.",
                         array->collision_to_similarity_.size(), num_tables));
  }
  return array;
}

}  // namespace lumora::search
