#include "lumora/module/archive_utils.h"

#include <cereal/types/polymorphic.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>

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
 * The names of the registered types cereal can cast to `base`. Reading a unique pointer to
 * `base` that names any other type would build the object, fail the cast and lose the object.
 */
const std::unordered_set<std::string>& namesUpcastTo(const std::type_info& base) {
  static std::mutex mutex;
  static std::unordered_map<std::type_index, std::unordered_set<std::string>> names_by_base;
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
          names->second.insert(registeredName(saver->second));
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

std::shared_ptr<void> loadPolymorphicPointerOrNull(cereal::BinaryInputArchive& archive,
                                                   const std::type_info& base,
                                                   std::string_view class_name,
                                                   std::string_view field) {
  uint32_t type_id = 0;
  archive(type_id);
  if (type_id == 0) {
    return nullptr;
  }
  std::shared_ptr<void> object;
  const std::string type_name = polymorphicName(archive, type_id, class_name, field);
  polymorphicBinding(type_name, class_name, field).shared_ptr(&archive, object, base);
  return object;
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
