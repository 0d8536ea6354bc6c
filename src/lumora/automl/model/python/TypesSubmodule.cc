/*
 * Exposes tarn.types, the column types that describe each column of an AutoML model's data. The
 * declare step registers only the ColumnType base, bound to DataType, so that signatures bound
 * earlier can name it. The create step adds __str__ and __repr__ to that base, then registers each
 * concrete type as a Python class deriving from it, whose constructor forwards to the type's make
 * factory. The metadata class stands apart from ColumnType and is registered ahead of categorical,
 * whose constructor accepts it. Every class here is held by shared_ptr.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/CategoricalMetadataConfig.h"
#include "lumora/automl/data/DataType.h"
#include "lumora/automl/data/DateDataType.h"
#include "lumora/automl/data/NeighborsDataType.h"
#include "lumora/automl/data/NodeIDDataType.h"
#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/automl/data/SequenceDataType.h"
#include "lumora/automl/data/TextDataType.h"
#include "lumora/automl/model/python/Bindings.h"
#include "lumora/dataset/text/WordpieceTokenizer.h"

namespace py = pybind11;

namespace lumora::automl::python {

namespace {

using data::CategoricalDataType;
using data::CategoricalMetadataConfig;
using data::DataType;
using data::DateDataType;
using data::NeighborsDataType;
using data::NodeIDDataType;
using data::NumericalDataType;
using data::SequenceDataType;
using data::TextDataType;

using ColumnTypeClass = py::class_<DataType, std::shared_ptr<DataType>>;

// Docstring of tarn.types.metadata; each docstring below is likewise attached at its type's
// constructor.
constexpr const char* kMetadataDoc = R"doc(
A configuration for a metadata file that enriches a categorical column. Rather than repeating
attributes of an entity (say, the age group of a user) as columns of the main table, they are
stored once per key in a CSV file and injected wherever the key occurs in the column.

Args:
    filename (str): Path to the metadata CSV file (with a header row).
    key_column_name (str): The column of the metadata file whose values are the keys, i.e. the
        categories of the column that this metadata enriches. It need not be listed in
        `data_types`.
    data_types (Dict[str, ColumnType]): The types of the other columns of the metadata file:
        tarn.types.categorical(), numerical(), text() or date().
    delimiter (str): The single column delimiter of the metadata file. Defaults to ','.

Example:
    >>> user_metadata = tarn.types.metadata(
    ...     filename="users.csv",
    ...     key_column_name="user_id",
    ...     data_types={"age_group": tarn.types.categorical()},
    ... )
    >>> model = tarn.AxmModel(
    ...     data_types={
    ...         "user_id": tarn.types.categorical(metadata=user_metadata),
    ...         "movie_id": tarn.types.categorical(),
    ...     },
    ...     target="movie_id",
    ...     n_target_classes=500,
    ... )
)doc";

constexpr const char* kCategoricalDoc = R"doc(
A column of categories, such as ids, labels or codes. Its values are matched exactly; nothing
about their text is learnt.

Args:
    delimiter (Optional[str]): A single character that separates several categories within one
        cell, e.g. '|' for "action|comedy". None (the default) means one category per cell.
    metadata (metadata): Optional tarn.types.metadata describing every category by a row of
        features from a file. None (the default) means no metadata.

Example:
    >>> model = tarn.AxmModel(
    ...     data_types={
    ...         "genres": tarn.types.categorical(delimiter="|"),
    ...         "label": tarn.types.categorical(),
    ...     },
    ...     target="label",
    ...     n_target_classes=2,
    ... )
)doc";

constexpr const char* kNumericalDoc = R"doc(
A column of quantities, such as hours watched, sales or population.

Args:
    range (Tuple[float, float]): The expected minimum and maximum of the column. The closer it is
        to the data, the better the model.
    granularity (str): How finely the range is binned: "extrasmall"/"xs", "small"/"s",
        "medium"/"m", "large"/"l" or "extralarge"/"xl". Defaults to "m".

Example:
    >>> model = tarn.AxmModel(
    ...     data_types={
    ...         "hours_watched": tarn.types.numerical(range=(0, 25), granularity="s"),
    ...         "label": tarn.types.categorical(),
    ...     },
    ...     target="label",
    ...     n_target_classes=2,
    ... )
)doc";

constexpr const char* kTextDoc = R"doc(
A column of text whose meaning matters, such as descriptions, search queries or biographies.

Args:
    tokenizer (str): How the text is split: "words" (at blanks), "words-punct" (words and
        punctuation) or "char-k" (character k-grams, k a number, e.g. "char-4"). Defaults to
        "words". A dataset.WordpieceTokenizer may be passed instead; the text is then not
        lower-cased.
    contextual_encoding (str): Which combinations of tokens become features: "none" (single
        tokens), "local" (neighbouring pairs), "ngram-N" (runs of N tokens) or "global" (every
        pair). Defaults to "none".
    lowercase (bool): Lower-case the text first. Defaults to True.

Example:
    >>> model = tarn.AxmModel(
    ...     data_types={
    ...         "query": tarn.types.text(tokenizer="char-4", contextual_encoding="local"),
    ...         "label": tarn.types.categorical(),
    ...     },
    ...     target="label",
    ...     n_target_classes=10,
    ... )
)doc";

constexpr const char* kDateDoc = R"doc(
A column of dates in YYYY-MM-DD form. The single date column of a table also dates its rows for
temporal tracking.

Example:
    >>> model = tarn.AxmModel(
    ...     data_types={
    ...         "timestamp": tarn.types.date(),
    ...         "label": tarn.types.categorical(),
    ...     },
    ...     target="label",
    ...     n_target_classes=2,
    ... )
)doc";

constexpr const char* kSequenceDoc = R"doc(
A column holding an ordered sequence of strings separated by a delimiter, which must differ from
the column delimiter of the table.

Args:
    delimiter (str): The single character between elements. Defaults to a blank.
    max_length (Optional[int]): Required when the column is the target: a sequence target makes
        the model predict recursively, one element at a time, and elements beyond max_length are
        ignored. Must not be 0.

Example:
    >>> model = tarn.AxmModel(
    ...     data_types={
    ...         "source": tarn.types.sequence(),
    ...         "target": tarn.types.sequence(delimiter=" ", max_length=10),
    ...     },
    ...     target="target",
    ... )
)doc";

}  // namespace

// Registering the base alone creates the types submodule if needed and binds DataType under the
// Python name ColumnType, with no methods yet.
void declareTypesSubmodule(py::module_& module) {
  py::module_ types = module.def_submodule("types");
  ColumnTypeClass(types, "ColumnType", "Base class for tarn types.");
}

void createTypesSubmodule(py::module_& module) {
  // Declares on demand; when the declare step already ran, its ColumnType class is reused, and
  // every subclass below needs that class registered as its base.
  if (!py::hasattr(module, "types")) {
    declareTypesSubmodule(module);
  }
  py::module_ types = module.attr("types");

  // Fetched from the submodule because the declare step keeps no handle. Both printing hooks
  // return the same toString text, so str() and repr() of any column type match.
  auto column_type = py::reinterpret_borrow<ColumnTypeClass>(types.attr("ColumnType"));
  column_type.def("__str__", &DataType::toString, "The column type as JSON-like text.");
  column_type.def("__repr__", &DataType::toString, "The column type as JSON-like text.");

  // neighbors and node_id take no arguments; their constructors call make directly.
  py::class_<NeighborsDataType, DataType, std::shared_ptr<NeighborsDataType>>(types, "neighbors")
      .def(py::init(&NeighborsDataType::make));

  py::class_<NodeIDDataType, DataType, std::shared_ptr<NodeIDDataType>>(types, "node_id")
      .def(py::init(&NodeIDDataType::make));

  // metadata is not a subclass of ColumnType. Its delimiter binds to a char, so a one-character
  // string is expected, with ',' as the default.
  py::class_<CategoricalMetadataConfig, std::shared_ptr<CategoricalMetadataConfig>>(types,
                                                                                    "metadata")
      .def(py::init(&CategoricalMetadataConfig::make), py::arg("filename"),
           py::arg("key_column_name"), py::arg("data_types"), py::arg("delimiter") = ',',
           kMetadataDoc);

  // A None delimiter becomes an empty optional, meaning one category per cell, and a None metadata
  // becomes a null shared_ptr; a one-character string becomes the separator.
  py::class_<CategoricalDataType, DataType, std::shared_ptr<CategoricalDataType>>(types,
                                                                                  "categorical")
      .def(py::init([](std::optional<char> delimiter,
                       std::shared_ptr<CategoricalMetadataConfig> metadata) {
             // The metadata pointer is moved into make, so no extra reference is taken here.
             return CategoricalDataType::make(delimiter, std::move(metadata));
           }),
           py::arg("delimiter") = py::none(), py::arg("metadata") = py::none(), kCategoricalDoc)
      .def_property_readonly(
          "delimiter", [](const CategoricalDataType& type) { return type.delimiter(); },
          "The character between the categories of a cell, or None for one per cell.");

  // range is converted from a two-element sequence into a pair of doubles, so (0, 25) gives 0.0
  // and 25.0. granularity arrives as a string, "m" by default, and is moved into make; this
  // binding does not examine its spelling.
  py::class_<NumericalDataType, DataType, std::shared_ptr<NumericalDataType>>(types, "numerical")
      .def(py::init([](std::pair<double, double> range, std::string granularity) {
             return NumericalDataType::make(range, std::move(granularity));
           }),
           py::arg("range"), py::arg("granularity") = "m", kNumericalDoc);

  // Two constructor overloads share one docstring, and pybind11 tries them in the order defined. A
  // str tokenizer matches the first, while a WordpieceTokenizer object fails the string conversion
  // and falls to the second. The second has no lowercase parameter, so passing lowercase together
  // with a WordpieceTokenizer matches neither overload and raises TypeError.
  py::class_<TextDataType, DataType, std::shared_ptr<TextDataType>>(types, "text")
      .def(py::init([](const std::string& tokenizer, const std::string& contextual_encoding,
                       bool lowercase) {
             return TextDataType::make(tokenizer, contextual_encoding, lowercase);
           }),
           py::arg("tokenizer") = "words", py::arg("contextual_encoding") = "none",
           py::arg("lowercase") = true, kTextDoc)
      .def(py::init([](std::shared_ptr<dataset::WordpieceTokenizer> tokenizer,
                       const std::string& contextual_encoding) {
             // The tokenizer's shared_ptr is moved into make, so the column type shares the same
             // tokenizer object that Python holds.
             return TextDataType::make(std::move(tokenizer), contextual_encoding);
           }),
           py::arg("tokenizer"), py::arg("contextual_encoding") = "none", kTextDoc);

  // date takes no arguments; its make factory is bound directly.
  py::class_<DateDataType, DataType, std::shared_ptr<DateDataType>>(types, "date")
      .def(py::init(&DateDataType::make), kDateDoc);

  // The delimiter binds to a single char, a blank by default, and max_length defaults to None;
  // both are passed straight to make.
  py::class_<SequenceDataType, DataType, std::shared_ptr<SequenceDataType>>(types, "sequence")
      .def(py::init(&SequenceDataType::make), py::arg("delimiter") = ' ',
           py::arg("max_length") = py::none(), kSequenceDoc);
}

}  // namespace lumora::automl::python
