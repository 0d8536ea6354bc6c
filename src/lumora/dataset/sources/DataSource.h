#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumora::dataset {

/**
 * A resettable source of text lines: the only input of the dataset loader. Files, Python
 * subclasses (`PyDataSource`) and prepared in-memory data implement it.
 *
 * End of data is an empty optional, never an empty list or an exception. Sources are shared
 * (loader, factories and Python hold the same object) and used from one thread at a time.
 */
class DataSource {
 public:
  /**
   * Up to `target_batch_size` lines, in order; the bulk path of the loader, which asks for 2048
   * at a time. Empty optional when no line is left (or `target_batch_size` is 0).
   */
  virtual std::optional<std::vector<std::string>> nextBatch(size_t target_batch_size) = 0;

  /// The next line, or an empty optional at the end.
  virtual std::optional<std::string> nextLine() = 0;

  /// A name for messages: the file name for files.
  virtual std::string resourceName() const = 0;

  /// Starts over from the first line (header included).
  virtual void restart() = 0;

  virtual ~DataSource() = default;
};

using DataSourcePtr = std::shared_ptr<DataSource>;

}  // namespace lumora::dataset
