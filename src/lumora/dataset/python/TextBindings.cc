/*
 * Registers the text tokenizers, text encoders and TextBlock with Python, each held by
 * std::shared_ptr so one instance can be shared between Python and native code. The two bases,
 * TextTokenizer and TextEncoder, get no constructor, so Python can only receive them or use them
 * as argument types and as bases of the concrete classes. TextBlock's constructor takes its
 * tokenizer and encoder through those base types, so any registered subclass can be passed in.
 */
#include "lumora/dataset/python/TextBindings.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/blocks/TextBlock.h"
#include "lumora/dataset/text/CharKGramTokenizer.h"
#include "lumora/dataset/text/NGramEncoder.h"
#include "lumora/dataset/text/NaiveSplitTokenizer.h"
#include "lumora/dataset/text/PairGramEncoder.h"
#include "lumora/dataset/text/TextEncoder.h"
#include "lumora/dataset/text/TextTokenizer.h"
#include "lumora/dataset/text/WordPunctTokenizer.h"
#include "lumora/dataset/text/WordpieceTokenizer.h"

namespace py = pybind11;

namespace lumora::dataset::python {

void createTextTokenizerBindings(py::module_& dataset_internal, py::module_& dataset) {
  // Abstract: no constructor; it types arguments and serves as the base of the tokenizers.
  py::class_<TextTokenizer, std::shared_ptr<TextTokenizer>>(dataset_internal, "TextTokenizer");

  // A negative or too-large k fails pybind11's uint32_t conversion with a TypeError before the
  // constructor runs.
  py::class_<CharKGramTokenizer, TextTokenizer, std::shared_ptr<CharKGramTokenizer>>(
      dataset, "CharKGramTokenizer")
      .def(py::init<uint32_t>(), py::arg("k"));

  py::class_<NaiveSplitTokenizer, TextTokenizer, std::shared_ptr<NaiveSplitTokenizer>>(
      dataset, "NaiveSplitTokenizer")
      .def(py::init<char>(), py::arg("delimiter"));

  py::class_<WordPunctTokenizer, TextTokenizer, std::shared_ptr<WordPunctTokenizer>>(
      dataset, "WordPunctTokenizer")
      .def(py::init<>());

  py::class_<WordpieceTokenizer, TextTokenizer, std::shared_ptr<WordpieceTokenizer>>(
      dataset, "WordpieceTokenizer")
      .def(py::init<const std::string&, bool>(), py::arg("vocab_file_path"),
           py::arg("lower_case") = true)
      .def("size", &WordpieceTokenizer::size, "The number of entries of the vocabulary.")
      .def("unk_id", &WordpieceTokenizer::unkId, "The id of [UNK].")
      .def("mask_id", &WordpieceTokenizer::maskId, "The id of [MASK].")
      .def(
          "tokenize",
          [](const WordpieceTokenizer& tokenizer, const std::string& sequence) {
            return tokenizer.tokenize(sequence);
          },
          py::arg("sequence"), "The word-piece ids of the text.")
      .def("decode", &WordpieceTokenizer::decode, py::arg("piece_ids"),
           "The text of the given word-piece ids.")
      .def("id", &WordpieceTokenizer::id, py::arg("token"),
           "The vocabulary id of the token, or the id of [UNK] when it is not in the "
           "vocabulary.");
}

void createTextEncoderBindings(py::module_& dataset) {
  // Like TextTokenizer, the encoder base has no constructor: Python can pass or receive it but not
  // build one.
  py::class_<TextEncoder, std::shared_ptr<TextEncoder>>(dataset, "TextEncoder");

  py::class_<NGramEncoder, TextEncoder, std::shared_ptr<NGramEncoder>>(dataset, "NGramEncoder")
      .def(py::init<uint32_t>(), py::arg("n"));

  py::class_<PairGramEncoder, TextEncoder, std::shared_ptr<PairGramEncoder>>(dataset,
                                                                             "PairGramEncoder")
      .def(py::init<>());
}

void createTextBlockBindings(py::module_& dataset) {
  // attr raises if dataset has no blocks attribute, and the cast fails if that attribute is not a
  // module, so the submodule must exist before this call.
  py::module_ blocks = dataset.attr("blocks").cast<py::module_>();
  // Made once here: every TextBlock built without a tokenizer or encoder shares these two.
  std::shared_ptr<TextTokenizer> default_tokenizer = NaiveSplitTokenizer::make(' ');
  std::shared_ptr<TextEncoder> default_encoder = NGramEncoder::make(1);

  py::class_<TextBlock, Block, std::shared_ptr<TextBlock>>(blocks, "TextBlock")
      .def(py::init([](uint32_t col, std::shared_ptr<TextTokenizer> tokenizer,
                       std::shared_ptr<TextEncoder> encoder, bool lowercase, uint32_t dim) {
             // The factory returns the std::shared_ptr holder declared for TextBlock directly.
             // When the caller omits them, lowercase defaults to false and dim to 100000.
             return TextBlock::make(col, std::move(tokenizer), std::move(encoder), lowercase, dim);
           }),
           py::arg("col"), py::arg("tokenizer") = default_tokenizer,
           py::arg("encoder") = default_encoder, py::arg("lowercase") = false,
           py::arg("dim") = 100000)
      .def("is_dense", &TextBlock::isDense)
      .def("feature_dim", &TextBlock::featureDim);
}

}  // namespace lumora::dataset::python
