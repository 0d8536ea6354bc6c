#pragma once

#include <pybind11/pybind11.h>

namespace lumora::dataset::python {

/**
 * Adds the abstract `TextTokenizer` to `dataset_internal`, then `CharKGramTokenizer`,
 * `NaiveSplitTokenizer`, `WordPunctTokenizer` and `WordpieceTokenizer` to `dataset`.
 */
void createTextTokenizerBindings(pybind11::module_& dataset_internal, pybind11::module_& dataset);

/// Adds the abstract `TextEncoder`, then `NGramEncoder` and `PairGramEncoder`, to `dataset`.
void createTextEncoderBindings(pybind11::module_& dataset);

/**
 * Adds `TextBlock` to `dataset.blocks`; needs `Block`, the tokenizers and the encoders
 * registered first. Its default tokenizer and encoder are made here, once, and shared by every
 * block built without them.
 */
void createTextBlockBindings(pybind11::module_& dataset);

}  // namespace lumora::dataset::python
