#pragma once

#include <cereal/archives/binary.hpp>
#include <cereal/access.hpp>
#include <cereal/cereal.hpp>
#include <cereal/details/helpers.hpp>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

/**
 * Helpers for the binary archives of saved files, checkpoints and pickles.
 *
 * Every load goes through `loadBinary` (or holds an `InputScope` itself), which records on the
 * calling thread the stream being read. Loaders then check each count read from the stream
 * against the bytes that remain before allocating (`checkCount`, `loadVector`, `loadString`), so
 * a truncated or corrupted file raises a clear std::runtime_error instead of allocating
 * gigabytes or reading past its end.
 */
namespace lumora::archive {

class ChunkedReader;

/**
 * Marks `in` as the stream being loaded on this thread while the scope lives. Scopes nest; the
 * innermost one counts. Not copyable.
 *
 * A file stream that cannot seek (a pipe) is read through a buffer of the scope's own, filled a
 * chunk at a time as counts are checked, so a count is checked against what the input really
 * delivers; the bytes that buffer read ahead are gone from the stream when the scope ends.
 */
class InputScope {
 public:
  explicit InputScope(std::istream& in);
  ~InputScope();
  InputScope(const InputScope&) = delete;
  InputScope& operator=(const InputScope&) = delete;

  /// Bytes between the read position and the end of the stream.
  uint64_t bytesLeft() const;

  /**
   * The bytes left, or at least `wanted` of them when there are more: a stream that cannot seek
   * is read ahead only as far as needed to tell.
   */
  uint64_t bytesAvailable(uint64_t wanted) const;

  /// The stream the scope reads.
  std::istream& stream() const { return in_; }

 private:
  std::istream& in_;
  int64_t end_;  ///< absolute end position, or -1 when the stream cannot seek
  const InputScope* previous_;
  std::unique_ptr<ChunkedReader> reader_;  ///< stands in for a file buffer that cannot seek
  std::streambuf* source_ = nullptr;       ///< the stream's own buffer while `reader_` reads
};

/// Bytes left in the innermost scope's stream on this thread; UINT64_MAX when there is none.
uint64_t bytesLeft();

/**
 * Throws std::runtime_error naming `class_name` and `field` unless count × element_size bytes
 * remain in the stream being loaded, counting the `buffered` bytes a loader has already taken
 * from the stream but not yet used. The product is computed without overflow.
 */
void checkCount(uint64_t count, uint64_t element_size, std::string_view class_name,
                std::string_view field, uint64_t buffered = 0);

/// Bytes read per step when a large array is loaded in pieces: a piece stays in a core's cache.
inline constexpr uint64_t kReadChunkBytes = uint64_t{1} << 19;

/**
 * A buffer of kReadChunkBytes bytes, 64-byte aligned, owned by the calling thread. A loader uses
 * it only while it calls no other loader.
 */
unsigned char* readStagingBuffer();

/**
 * Reads `count` arithmetic values saved as raw bytes into `dest`, which may be uninitialised, a
 * chunk at a time; `visit(first, n)` sees each chunk right after it is read, while it is still in
 * the cache (for checks over every value). The caller has checked `count` against the input.
 */
template <class Archive, class T, class Visit>
void readArray(Archive& archive, T* dest, uint64_t count, Visit&& visit) {
  static_assert(std::is_arithmetic_v<T>);
  constexpr uint64_t kChunk = kReadChunkBytes / sizeof(T);
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = count - done < kChunk ? count - done : kChunk;
    archive(cereal::binary_data(dest + done, n * sizeof(T)));
    visit(static_cast<const T*>(dest + done), n);
    done += n;
  }
}

/**
 * Reads a cereal vector (u64 count, then the elements) after checking the count. A large
 * arithmetic array is read a chunk at a time through a buffer kept in the cache and appended to
 * reserved storage, so that its memory is written once, not zero-filled first and then read into.
 */
template <class Archive, class T>
void loadVector(Archive& archive, std::vector<T>& vec, std::string_view class_name,
                std::string_view field) {
  uint64_t count = 0;
  archive(cereal::make_size_tag(count));
  // Every element of a non-arithmetic type takes at least one byte of input.
  checkCount(count, std::is_arithmetic_v<T> ? sizeof(T) : 1, class_name, field);
  if constexpr (std::is_arithmetic_v<T>) {
    if (count * sizeof(T) <= kReadChunkBytes) {
      vec.resize(count);
      archive(cereal::binary_data(vec.data(), count * sizeof(T)));
      return;
    }
    vec.clear();
    vec.reserve(count);
    T* staging = reinterpret_cast<T*>(readStagingBuffer());
    constexpr uint64_t kChunk = kReadChunkBytes / sizeof(T);
    for (uint64_t done = 0; done < count;) {
      const uint64_t n = count - done < kChunk ? count - done : kChunk;
      archive(cereal::binary_data(staging, n * sizeof(T)));
      vec.insert(vec.end(), staging, staging + n);
      done += n;
    }
  } else {
    vec.resize(count);
    for (T& element : vec) {
      archive(element);
    }
  }
}

/// Reads a cereal string (u64 length, then the bytes) after checking the length.
template <class Archive>
void loadString(Archive& archive, std::string& str, std::string_view class_name,
                std::string_view field) {
  uint64_t count = 0;
  archive(cereal::make_size_tag(count));
  checkCount(count, 1, class_name, field);
  str.resize(count);
  archive(cereal::binary_data(str.data(), count));
}

/**
 * Reads a bool saved as one byte. Anything but 0 or 1 raises std::runtime_error: storing another
 * value into a bool is undefined behaviour.
 */
bool loadBool(cereal::BinaryInputArchive& archive, std::string_view class_name,
              std::string_view field);

/**
 * Reads a polymorphic std::shared_ptr in cereal's layout (u32 polymorphic id, 0 for null; the
 * registered type name at its first occurrence; then the pointer id, followed by the object at
 * its first occurrence or naming an object read earlier), with the type name's length checked
 * against the bytes left and the type checked against the registrations (cereal itself would
 * allocate whatever name length a corrupted archive claims). Returns the object upcast to `base`,
 * or null for a saved null pointer.
 *
 * Within an `InputScope` on the archive's stream (as every load of a file holds), a reference
 * must name an object this function built as exactly the named class and has finished reading:
 * cereal keeps objects untyped and would cast any other one, or one that refers to itself.
 * @throws std::runtime_error for unknown types, types `base` cannot hold, and references to an
 *         object of another class or to one still being read
 */
std::shared_ptr<void> loadPolymorphicPointerOrNull(cereal::BinaryInputArchive& archive,
                                                   const std::type_info& base,
                                                   std::string_view class_name,
                                                   std::string_view field);

/// As `loadPolymorphicOrNull`, but a null pointer raises std::runtime_error.
template <class Base>
std::shared_ptr<Base> loadPolymorphic(cereal::BinaryInputArchive& archive,
                                      std::string_view class_name, std::string_view field);

/// Reads a polymorphic pointer to `Base` that may be null (see `loadPolymorphicPointerOrNull`).
template <class Base>
std::shared_ptr<Base> loadPolymorphicOrNull(cereal::BinaryInputArchive& archive,
                                            std::string_view class_name, std::string_view field) {
  return std::static_pointer_cast<Base>(
      loadPolymorphicPointerOrNull(archive, typeid(Base), class_name, field));
}

void throwNullPointer(std::string_view class_name, std::string_view field);

template <class Base>
std::shared_ptr<Base> loadPolymorphic(cereal::BinaryInputArchive& archive,
                                      std::string_view class_name, std::string_view field) {
  std::shared_ptr<Base> pointer = loadPolymorphicOrNull<Base>(archive, class_name, field);
  if (pointer == nullptr) {
    throwNullPointer(class_name, field);
  }
  return pointer;
}

/**
 * Whether `type_name` is the registered name of a class cereal can cast to `base` (a subclass
 * registered with its relation). A unique pointer to `base` naming any other class would be
 * built, then fail the cast and be lost: check before loading it.
 */
bool isRegisteredSubclass(const std::string& type_name, const std::type_info& base);

/**
 * The unique-pointer counterpart of `loadPolymorphicPointerOrNull` (cereal's layout: u32 id, the
 * type name at its first occurrence, a presence byte, then the object) for a pointer that is
 * never empty. Returns the object upcast to `base`; the caller takes ownership.
 * @throws std::runtime_error for id 0, an absent object, the exact-type marker 0x40000000 (no
 *         type name follows it) and unknown types
 */
void* loadPolymorphicUniquePointer(cereal::BinaryInputArchive& archive, const std::type_info& base,
                                   std::string_view class_name, std::string_view field);

/// Reads a non-empty polymorphic std::unique_ptr to `Base` (see `loadPolymorphicUniquePointer`).
template <class Base>
std::unique_ptr<Base> loadPolymorphicUnique(cereal::BinaryInputArchive& archive,
                                            std::string_view class_name, std::string_view field) {
  return std::unique_ptr<Base>(
      static_cast<Base*>(loadPolymorphicUniquePointer(archive, typeid(Base), class_name, field)));
}

/**
 * Reads a std::shared_ptr declared as the concrete polymorphic class `T` and saved holding an
 * object of exactly that class: u32 0 for null, otherwise cereal's same-type tag 0x40000000, then
 * the pointer id (high bit set at the first occurrence, followed by the object) or a reference to
 * an object read earlier. `loadPolymorphic` refuses this tag, as it carries no type name. Any
 * other tag, and a reference to an unknown id, raise std::runtime_error. When given,
 * `is_object_of_type` vets the address a reference resolves to (cereal records objects untyped,
 * so a corrupted id could otherwise name an object of another class).
 */
template <class T>
std::shared_ptr<T> loadSameTypePointerOrNull(cereal::BinaryInputArchive& archive,
                                             std::string_view class_name, std::string_view field,
                                             bool (*is_object_of_type)(const void*) = nullptr);

/// Reads the same-type tag or null of `loadSameTypePointerOrNull`; true when an object follows.
bool loadSameTypeTag(cereal::BinaryInputArchive& archive, std::string_view class_name,
                     std::string_view field);

/// The object registered under a back-reference `id`, vetted by `is_object_of_type` when given.
std::shared_ptr<void> loadSharedPointerReference(cereal::BinaryInputArchive& archive, uint32_t id,
                                                 std::string_view class_name,
                                                 std::string_view field,
                                                 bool (*is_object_of_type)(const void*));

/**
 * Records that `object`, read in full from an archive on this thread, was built as exactly the
 * class `type`: a polymorphic pointer read later (`loadPolymorphicPointerOrNull`) may refer to it
 * under that class's registered name.
 */
void noteBuiltObject(const std::shared_ptr<void>& object, const std::type_info& type);

template <class T>
std::shared_ptr<T> loadSameTypePointerOrNull(cereal::BinaryInputArchive& archive,
                                             std::string_view class_name, std::string_view field,
                                             bool (*is_object_of_type)(const void*)) {
  if (!loadSameTypeTag(archive, class_name, field)) {
    return nullptr;
  }
  uint32_t id = 0;
  archive(id);
  if ((id & cereal::detail::msb_32bit) == 0) {
    return std::static_pointer_cast<T>(
        loadSharedPointerReference(archive, id, class_name, field, is_object_of_type));
  }
  std::shared_ptr<T> object(cereal::access::construct<T>());
  // Registered before reading, as cereal does, so that the object's own fields may refer to it.
  archive.registerSharedPointer(id, object);
  archive(*object);
  noteBuiltObject(object, typeid(T));
  return object;
}

/**
 * The deleter of objects built by `makeLoadedObject`: it marks them, through their shared
 * pointer's control block, as objects of class `T`, which a back reference can then be checked
 * against (cereal keeps the objects of an archive untyped).
 */
template <class T>
struct LoadedObjectDeleter {
  void operator()(T* object) const { delete object; }
};

/// A default-constructed `T` for a loader to fill, marked as built for `loadSharedOrNull<T>`.
template <class T>
std::shared_ptr<T> makeLoadedObject() {
  return std::shared_ptr<T>(cereal::access::construct<T>(), LoadedObjectDeleter<T>());
}

/// Throws std::runtime_error "Unable to load <class_name>: field '<field>' refers to an object
/// of another class."
[[noreturn]] void throwForeignReference(std::string_view class_name, std::string_view field);

/**
 * Reads a std::shared_ptr to the concrete, non-polymorphic class `T` in cereal's layout: u32 id,
 * 0 for null, the high bit and the object at its first occurrence, otherwise a reference to an
 * object read earlier. A reference must name an object built by `makeLoadedObject<T>` (as this
 * function builds them): any other object, of another class or none, raises std::runtime_error.
 * Every loader of a `T` that may be referred to later must build it with `makeLoadedObject`.
 */
template <class T>
std::shared_ptr<T> loadSharedOrNull(cereal::BinaryInputArchive& archive,
                                    std::string_view class_name, std::string_view field) {
  uint32_t id = 0;
  archive(id);
  if (id == 0) {
    return nullptr;
  }
  if ((id & cereal::detail::msb_32bit) == 0) {
    std::shared_ptr<void> object =
        loadSharedPointerReference(archive, id, class_name, field, nullptr);
    if (std::get_deleter<LoadedObjectDeleter<T>>(object) == nullptr) {
      throwForeignReference(class_name, field);
    }
    return std::static_pointer_cast<T>(object);
  }
  std::shared_ptr<T> object = makeLoadedObject<T>();
  // Registered before reading, as cereal does.
  archive.registerSharedPointer(id, object);
  archive(*object);
  return object;
}

/// Writes `object` to `out` as one binary archive.
template <class T>
void saveBinary(const T& object, std::ostream& out) {
  cereal::BinaryOutputArchive archive(out);
  archive(object);
}

/// Reads `object` from `in` as one binary archive, with the stream's bounds known to loaders.
template <class T>
void loadBinary(T& object, std::istream& in) {
  InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  archive(object);
}

}  // namespace lumora::archive
