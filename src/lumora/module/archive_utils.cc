#include "lumora/module/archive_utils.h"

#include <cereal/types/polymorphic.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumora::archive {

/**
 * Reads a stream buffer that cannot seek one chunk at a time into memory, on demand. Holding at
 * most the unread bytes plus one chunk, it tells how many bytes the input still holds without
 * trusting a count read from it.
 */
class ChunkedReader final : public std::streambuf {
 public:
  static constexpr size_t kChunkBytes = size_t{1} << 20;

  explicit ChunkedReader(std::streambuf* source) : source_(source) {}

  /// Reads chunks until `wanted` bytes are unread or the source has ended; the unread bytes.
  uint64_t ensure(uint64_t wanted) {
    while (unread() < wanted && !is_done_) {
      pullChunk();
    }
    return unread();
  }

 protected:
  int_type underflow() override {
    ensure(1);
    return gptr() == egptr() ? traits_type::eof() : traits_type::to_int_type(*gptr());
  }

 private:
  uint64_t unread() const { return static_cast<uint64_t>(egptr() - gptr()); }

  void pullChunk() {
    const size_t kept = unread();
    if (kept > 0 && gptr() != buffer_.data()) {
      std::memmove(buffer_.data(), gptr(), kept);
    }
    buffer_.resize(kept + kChunkBytes);
    const std::streamsize got =
        source_->sgetn(buffer_.data() + kept, static_cast<std::streamsize>(kChunkBytes));
    // A read of nothing is the end of the input (or a failed read, which ends it the same way).
    is_done_ = got <= 0;
    buffer_.resize(kept + static_cast<size_t>(std::max<std::streamsize>(got, 0)));
    setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
  }

  std::streambuf* source_;
  std::vector<char> buffer_;
  bool is_done_ = false;
};

namespace {

thread_local const InputScope* innermost_scope = nullptr;

/**
 * `text` with every byte outside printable ASCII written as \xNN: names read from a corrupted
 * input end up in messages, which Python can only raise as text when they are valid UTF-8.
 */
std::string printable(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      result.push_back(c);
    } else {
      result += fmt::format("\\x{:02x}", byte);
    }
  }
  return result;
}

}  // namespace

InputScope::InputScope(std::istream& in) : in_(in), end_(-1), previous_(innermost_scope) {
  // The end is found once per scope: seeking a file stream to its end discards its buffer,
  // which would be costly per checked count.
  std::streambuf* buffer = in_.rdbuf();
  if (buffer != nullptr) {
    auto current = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
    if (current != std::streampos(-1)) {
      auto end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
      buffer->pubseekpos(current, std::ios::in);
      if (end != std::streampos(-1)) {
        end_ = static_cast<int64_t>(end);
      }
    }
    // Memory buffers hold all their bytes; a file buffer that cannot seek (a pipe) holds only
    // what it has read so far.
    if (end_ < 0 && dynamic_cast<std::filebuf*>(buffer) != nullptr) {
      reader_ = std::make_unique<ChunkedReader>(buffer);
      source_ = buffer;
      const std::ios_base::iostate state = in_.rdstate();
      in_.rdbuf(reader_.get());
      in_.clear(state);
    }
  }
  innermost_scope = this;
}

InputScope::~InputScope() {
  innermost_scope = previous_;
  if (reader_ != nullptr) {
    const std::ios_base::iostate state = in_.rdstate();
    in_.rdbuf(source_);
    try {
      in_.clear(state);
    } catch (...) {
      // A stream set to throw on its state keeps the state without throwing from here.
    }
  }
}

uint64_t InputScope::bytesLeft() const {
  return bytesAvailable(std::numeric_limits<uint64_t>::max());
}

uint64_t InputScope::bytesAvailable(uint64_t wanted) const {
  std::streambuf* buffer = in_.rdbuf();
  if (buffer == nullptr) {
    return 0;
  }
  if (auto* reader = dynamic_cast<ChunkedReader*>(buffer)) {
    return reader->ensure(wanted);
  }
  if (end_ >= 0) {
    auto current = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
    if (current != std::streampos(-1)) {
      int64_t position = static_cast<int64_t>(current);
      return end_ > position ? static_cast<uint64_t>(end_ - position) : 0;
    }
  }
  // Memory buffers that cannot seek (the pickle reader) hold everything in their get area.
  std::streamsize available = buffer->in_avail();
  return available > 0 ? static_cast<uint64_t>(available) : 0;
}

uint64_t bytesLeft() {
  if (innermost_scope == nullptr) {
    return std::numeric_limits<uint64_t>::max();
  }
  return innermost_scope->bytesLeft();
}

void checkCount(uint64_t count, uint64_t element_size, std::string_view class_name,
                std::string_view field, uint64_t buffered) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t wanted =
      element_size != 0 && count > max / element_size ? max : count * element_size;
  uint64_t left = innermost_scope == nullptr
                      ? max
                      : innermost_scope->bytesAvailable(wanted > buffered ? wanted - buffered : 0);
  left = left > max - buffered ? max : left + buffered;
  bool fits = element_size == 0 || count <= left / element_size;
  if (!fits) {
    throw std::runtime_error(
        fmt::format("Unable to load {}: field '{}' claims {} elements of {} bytes but only {} "
                    "bytes remain in the input.",
                    class_name, field, count, element_size, left));
  }
}

unsigned char* readStagingBuffer() {
  struct FreeDeleter {
    void operator()(unsigned char* memory) const noexcept { std::free(memory); }
  };
  thread_local std::unique_ptr<unsigned char[], FreeDeleter> buffer;
  if (buffer == nullptr) {
    auto* memory = static_cast<unsigned char*>(std::aligned_alloc(64, kReadChunkBytes));
    if (memory == nullptr) {
      throw std::bad_alloc();
    }
    buffer.reset(memory);
  }
  return buffer.get();
}

bool loadBool(cereal::BinaryInputArchive& archive, std::string_view class_name,
              std::string_view field) {
  uint8_t flag = 0;
  archive(flag);
  if (flag > 1) {
    throw std::runtime_error(fmt::format("Unable to load {}: field '{}' holds {}, not a bool.",
                                         class_name, field, flag));
  }
  return flag == 1;
}

void throwForeignReference(std::string_view class_name, std::string_view field) {
  throw std::runtime_error(fmt::format(
      "Unable to load {}: field '{}' refers to an object of another class.", class_name, field));
}

void throwNullPointer(std::string_view class_name, std::string_view field) {
  throw std::runtime_error(
      fmt::format("Unable to load {}: field '{}' holds a null pointer.", class_name, field));
}

namespace {

using InputBindings = cereal::detail::InputBindingMap<cereal::BinaryInputArchive>;

/// The name a polymorphic id `type_id` (not null) stands for: read after it at its first
/// occurrence, registered earlier in the archive otherwise.
std::string polymorphicName(cereal::BinaryInputArchive& archive, uint32_t type_id,
                            std::string_view class_name, std::string_view field) {
  std::string type_name;
  if ((type_id & cereal::detail::msb_32bit) != 0) {
    loadString(archive, type_name, class_name, field);
    archive.registerPolymorphicName(type_id, type_name);
  } else {
    type_name = archive.getPolymorphicName(type_id);
  }
  return type_name;
}

/// The loaders registered for the type named `type_name`.
const InputBindings::Serializers& polymorphicBinding(const std::string& type_name,
                                                     std::string_view class_name,
                                                     std::string_view field) {
  const auto& bindings = cereal::detail::StaticObject<InputBindings>::getInstance().map;
  auto binding = bindings.find(type_name);
  if (binding == bindings.end()) {
    throw std::runtime_error(fmt::format("Unable to load {}: field '{}' names unknown type '{}'.",
                                         class_name, field, printable(type_name)));
  }
  return binding->second;
}

/**
 * The registered name of the type whose saving functions are `serializers`: they write the
 * polymorphic id and the name first, then fail to cast a pointer declared as `void`, before any
 * object is touched.
 */
std::string registeredName(
    const cereal::detail::OutputBindingMap<cereal::BinaryOutputArchive>::Serializers& serializers) {
  std::ostringstream out(std::ios::binary);
  try {
    cereal::BinaryOutputArchive archive(out);
    serializers.unique_ptr(&archive, nullptr, typeid(void));
  } catch (const cereal::Exception&) {
  }
  const std::string bytes = std::move(out).str();
  uint64_t length = 0;
  if (bytes.size() < sizeof(uint32_t) + sizeof(length)) {
    return {};
  }
  std::memcpy(&length, bytes.data() + sizeof(uint32_t), sizeof(length));
  const size_t start = sizeof(uint32_t) + sizeof(length);
  return length <= bytes.size() - start ? bytes.substr(start, length) : std::string();
}

/**
 * The names of the registered types cereal can cast to `base`, with their types. Reading a unique
 * pointer to `base` that names any other type would build the object, fail the cast and lose it.
 */
const std::unordered_map<std::string, std::type_index>& namesUpcastTo(const std::type_info& base) {
  static std::mutex mutex;
  static std::unordered_map<std::type_index, std::unordered_map<std::string, std::type_index>>
      names_by_base;
  std::lock_guard<std::mutex> lock(mutex);
  auto [names, inserted] = names_by_base.try_emplace(std::type_index(base));
  if (inserted) {
    const auto& casters =
        cereal::detail::StaticObject<cereal::detail::PolymorphicCasters>::getInstance().map;
    const auto& savers = cereal::detail::StaticObject<
        cereal::detail::OutputBindingMap<cereal::BinaryOutputArchive>>::getInstance().map;
    auto derived = casters.find(std::type_index(base));
    if (derived != casters.end()) {
      for (const auto& [type, path] : derived->second) {
        auto saver = savers.find(type);
        if (saver != savers.end()) {
          names->second.emplace(registeredName(saver->second), type);
        }
      }
    }
  }
  return names->second;
}

}  // namespace

bool isRegisteredSubclass(const std::string& type_name, const std::type_info& base) {
  return namesUpcastTo(base).count(type_name) != 0;
}

namespace {

/**
 * Hands bytes already taken from a stream back to its next reads: installed as the stream's
 * buffer, it serves them, then gives the stream its own buffer back. Only `sgetn` reads (those of
 * a binary archive) are served in order.
 */
class ReadAheadBuffer final : public std::streambuf {
 public:
  ReadAheadBuffer(std::istream& stream, const char (&bytes)[sizeof(uint32_t)])
      : stream_(stream), source_(stream.rdbuf()) {
    std::memcpy(bytes_, bytes, sizeof(bytes_));
    setg(bytes_, bytes_, bytes_ + sizeof(bytes_));
    swapInto(this);
  }
  ~ReadAheadBuffer() override { giveBack(); }
  ReadAheadBuffer(const ReadAheadBuffer&) = delete;
  ReadAheadBuffer& operator=(const ReadAheadBuffer&) = delete;

  /// Whether every byte handed back has been read.
  bool isConsumed() const { return is_given_back_; }

 protected:
  std::streamsize xsgetn(char* out, std::streamsize count) override {
    std::streamsize served = std::min<std::streamsize>(count, egptr() - gptr());
    std::memcpy(out, gptr(), static_cast<size_t>(served));
    gbump(static_cast<int>(served));
    if (gptr() == egptr()) {
      giveBack();
      if (count > served) {
        served += source_->sgetn(out + served, count - served);
      }
    }
    return served;
  }

  int_type underflow() override {
    giveBack();
    return traits_type::eof();
  }

 private:
  void swapInto(std::streambuf* buffer) {
    const std::ios_base::iostate state = stream_.rdstate();
    stream_.rdbuf(buffer);
    try {
      stream_.clear(state);
    } catch (...) {
      // A stream set to throw on its state keeps the state without throwing from here.
    }
  }

  void giveBack() {
    if (!is_given_back_) {
      is_given_back_ = true;
      swapInto(source_);
    }
  }

  std::istream& stream_;
  std::streambuf* source_;
  char bytes_[sizeof(uint32_t)];
  bool is_given_back_ = false;
};

/**
 * The classes of the objects built and read in full on this thread by `loadPolymorphicPointerOrNull`
 * and `loadSameTypePointerOrNull`, keyed by their owner: a weak pointer keeps its control block,
 * so an entry never matches a later object. Expired entries are dropped as the map grows.
 */
class BuiltObjects {
 public:
  void add(const std::shared_ptr<void>& object, std::type_index type) {
    if (types_.size() >= prune_at_) {
      for (auto entry = types_.begin(); entry != types_.end();) {
        entry = entry->first.expired() ? types_.erase(entry) : std::next(entry);
      }
      prune_at_ = std::max<size_t>(64, 2 * types_.size());
    }
    types_.insert_or_assign(object, type);
  }

  /// The class `object` was built as, or null when no reader noted it.
  const std::type_index* find(const std::shared_ptr<void>& object) const {
    auto entry = types_.find(object);
    return entry == types_.end() ? nullptr : &entry->second;
  }

 private:
  std::map<std::weak_ptr<void>, std::type_index, std::owner_less<std::weak_ptr<void>>> types_;
  size_t prune_at_ = 64;
};

thread_local BuiltObjects built_objects;

/// The archive and pointer id of each object being read on this thread, innermost last.
thread_local std::vector<std::pair<const void*, uint32_t>> objects_being_read;

/// Marks the object `id` of `archive` as being read while it lives.
class ReadingMark {
 public:
  ReadingMark(const void* archive, uint32_t id) { objects_being_read.emplace_back(archive, id); }
  ~ReadingMark() { objects_being_read.pop_back(); }
  ReadingMark(const ReadingMark&) = delete;
  ReadingMark& operator=(const ReadingMark&) = delete;
};

bool isBeingRead(const void* archive, uint32_t id) {
  return std::find(objects_being_read.begin(), objects_being_read.end(),
                   std::make_pair(archive, id)) != objects_being_read.end();
}

/**
 * Reads the pointer id that follows a polymorphic type name from the stream of `scope` and hands
 * it back in front of the archive's next read, as the loaders cereal registered read it
 * themselves. The archive must read the scope's stream: that is checked by reading the id through
 * the archive once.
 */
uint32_t peekPointerId(cereal::BinaryInputArchive& archive, const InputScope& scope,
                       std::string_view class_name, std::string_view field,
                       std::optional<ReadAheadBuffer>& handed_back) {
  char bytes[sizeof(uint32_t)];
  std::streambuf* source = scope.stream().rdbuf();
  if (source == nullptr ||
      source->sgetn(bytes, sizeof(bytes)) != static_cast<std::streamsize>(sizeof(bytes))) {
    throw std::runtime_error(fmt::format(
        "Unable to load {}: field '{}' ends before its pointer id.", class_name, field));
  }
  uint32_t id = 0;
  {
    ReadAheadBuffer probe(scope.stream(), bytes);
    archive(id);
    if (!probe.isConsumed()) {
      throw std::logic_error("A polymorphic pointer was read outside the input scope of its "
                             "archive's stream.");
    }
  }
  handed_back.emplace(scope.stream(), bytes);
  return id;
}

}  // namespace

std::shared_ptr<void> loadPolymorphicPointerOrNull(cereal::BinaryInputArchive& archive,
                                                   const std::type_info& base,
                                                   std::string_view class_name,
                                                   std::string_view field) {
  uint32_t type_id = 0;
  archive(type_id);
  if (type_id == 0) {
    return nullptr;
  }
  const std::string type_name = polymorphicName(archive, type_id, class_name, field);
  const InputBindings::Serializers& binding = polymorphicBinding(type_name, class_name, field);
  const auto& subclasses = namesUpcastTo(base);
  auto subclass = subclasses.find(type_name);
  if (subclass == subclasses.end()) {
    throw std::runtime_error(fmt::format("Unable to load {}: field '{}' names type '{}', which it "
                                         "cannot hold.",
                                         class_name, field, printable(type_name)));
  }
  const std::type_index type = subclass->second;
  std::shared_ptr<void> object;
  if (innermost_scope == nullptr) {
    // No stream to read the pointer id from ahead of cereal: a reference goes unchecked.
    binding.shared_ptr(&archive, object, base);
    return object;
  }
  std::optional<ReadAheadBuffer> handed_back;
  const uint32_t id = peekPointerId(archive, *innermost_scope, class_name, field, handed_back);
  const bool is_first = (id & cereal::detail::msb_32bit) != 0;
  const uint32_t plain_id = id & ~cereal::detail::msb_32bit;
  if (!is_first) {
    if (isBeingRead(&archive, plain_id)) {
      throw std::runtime_error(
          fmt::format("Unable to load {}: field '{}' refers to an object that is still being read.",
                      class_name, field));
    }
    const std::type_index* built_as =
        built_objects.find(loadSharedPointerReference(archive, id, class_name, field, nullptr));
    if (built_as == nullptr || *built_as != type) {
      throwForeignReference(class_name, field);
    }
    binding.shared_ptr(&archive, object, base);
    return object;
  }
  {
    ReadingMark mark(&archive, plain_id);
    binding.shared_ptr(&archive, object, base);
  }
  // Keyed by the object itself: a corrupted archive may register another object under its id.
  built_objects.add(object, type);
  return object;
}

void noteBuiltObject(const std::shared_ptr<void>& object, const std::type_info& type) {
  built_objects.add(object, std::type_index(type));
}

void* loadPolymorphicUniquePointer(cereal::BinaryInputArchive& archive, const std::type_info& base,
                                   std::string_view class_name, std::string_view field) {
  uint32_t type_id = 0;
  archive(type_id);
  if (type_id == 0) {
    throwNullPointer(class_name, field);
  }
  // The exact-type marker carries no type name, which an abstract base cannot be built without.
  if ((type_id & cereal::detail::msb2_32bit) != 0) {
    throw std::runtime_error(
        "Cannot load a polymorphic type that is not default constructable and does not have a "
        "load_and_construct function");
  }
  const std::string type_name = polymorphicName(archive, type_id, class_name, field);
  const InputBindings::Serializers& binding = polymorphicBinding(type_name, class_name, field);
  if (!isRegisteredSubclass(type_name, base)) {
    throw std::runtime_error(fmt::format("Unable to load {}: field '{}' names type '{}', which it "
                                         "cannot hold.",
                                         class_name, field, printable(type_name)));
  }
  std::unique_ptr<void, cereal::detail::EmptyDeleter<void>> object;
  binding.unique_ptr(&archive, object, base);
  if (object == nullptr) {
    throwNullPointer(class_name, field);
  }
  return object.release();
}

bool loadSameTypeTag(cereal::BinaryInputArchive& archive, std::string_view class_name,
                     std::string_view field) {
  uint32_t tag = 0;
  archive(tag);
  if (tag == 0) {
    return false;
  }
  if (tag != cereal::detail::msb2_32bit) {
    throw std::runtime_error(
        fmt::format("Unable to load {}: field '{}' holds pointer tag {:#x} where an object of its "
                    "declared class was expected.",
                    class_name, field, tag));
  }
  return true;
}

std::shared_ptr<void> loadSharedPointerReference(cereal::BinaryInputArchive& archive, uint32_t id,
                                                 std::string_view class_name,
                                                 std::string_view field,
                                                 bool (*is_object_of_type)(const void*)) {
  std::shared_ptr<void> object;
  try {
    object = archive.getSharedPointer(id);
  } catch (const cereal::Exception&) {
    throw std::runtime_error(
        fmt::format("Unable to load {}: field '{}' refers to object {} that was never read.",
                    class_name, field, id));
  }
  if (object == nullptr || (is_object_of_type != nullptr && !is_object_of_type(object.get()))) {
    throw std::runtime_error(fmt::format(
        "Unable to load {}: field '{}' refers to an object of another class.", class_name, field));
  }
  return object;
}

}  // namespace lumora::archive
