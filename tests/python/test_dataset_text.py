import re

import pytest

from _lumora import dataset, dataset_internal


def test_text_block_defaults():
    block = dataset.blocks.TextBlock(col=0)
    assert (block.feature_dim(), block.is_dense()) == (100000, False)
    assert isinstance(block, dataset_internal.Block)


def test_text_block_takes_every_tokenizer_and_encoder():
    tokenizers = [dataset.NaiveSplitTokenizer(","), dataset.WordPunctTokenizer(),
                  dataset.CharKGramTokenizer(k=3)]
    encoders = [dataset.NGramEncoder(n=2), dataset.PairGramEncoder()]
    for tokenizer in tokenizers:
        assert isinstance(tokenizer, dataset_internal.TextTokenizer)
        for encoder in encoders:
            assert isinstance(encoder, dataset.TextEncoder)
            block = dataset.blocks.TextBlock(1, tokenizer, encoder, True, 7)
            assert block.feature_dim() == 7


def test_text_block_keeps_a_tokenizer_python_dropped():
    block = dataset.blocks.TextBlock(col=0, tokenizer=dataset.WordPunctTokenizer(),
                                     encoder=dataset.NGramEncoder(1))
    assert block.feature_dim() == 100000


def test_text_block_refuses_dim_zero():
    with pytest.raises(ValueError):
        dataset.blocks.TextBlock(col=0, dim=0)


@pytest.mark.parametrize("delimiter", ["", "ab", None])
def test_naive_split_tokenizer_needs_one_character(delimiter):
    with pytest.raises(ValueError):
        dataset.NaiveSplitTokenizer(delimiter)


@pytest.mark.parametrize("cls", [dataset_internal.TextTokenizer, dataset.TextEncoder])
def test_abstract_bases_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_char_k_gram_tokenizer_refuses_k_zero():
    with pytest.raises(ValueError):
        dataset.CharKGramTokenizer(0)


def write(path, text, **kwargs):
    with open(path, "w", **kwargs) as f:
        f.write(text)
    return str(path)


def test_wordpiece_empty_vocabulary(tmp_path):
    w = dataset.WordpieceTokenizer(write(tmp_path / "e.txt", ""))
    assert (w.size(), w.unk_id(), w.mask_id(), w.decode([0, 1])) == (2, 0, 1, "[UNK] [MASK]")
    assert isinstance(w, dataset_internal.TextTokenizer)


def test_wordpiece_vocabulary(tmp_path):
    path = write(tmp_path / "v.txt", "[PAD]\nun\n##aff\n##able\nthe\n\nignored\n")
    w = dataset.WordpieceTokenizer(path)
    assert (w.size(), w.unk_id(), w.mask_id()) == (7, 5, 6)
    assert w.tokenize("The Unaffable") == [4, 1, 2, 3]
    assert w.decode([4, 1, 2, 3]) == "the unaffable"
    assert w.tokenize("the xyz") == [4, 5]
    assert (w.id("##aff"), w.id("nope")) == (2, 5)
    with pytest.raises(ValueError, match=re.escape("Attempting to decode invalid token: 7.")):
        w.decode([7])
    # A word-piece tokenizer can serve a text block too.
    assert dataset.blocks.TextBlock(col=0, tokenizer=w, dim=3).feature_dim() == 3


def test_wordpiece_unicode(tmp_path):
    path = write(tmp_path / "u.txt", "cafe\n中\n文\ndon\n'\nt\n", encoding="utf-8")
    w = dataset.WordpieceTokenizer(path, lower_case=False)
    assert w.tokenize("café 中文 don't") == [0, 1, 2, 3, 4, 5]


def test_wordpiece_invalid_utf8(tmp_path):
    path = tmp_path / "bad.txt"
    path.write_bytes(b"ok\n\xff\xfe\n")
    with pytest.raises(ValueError, match=re.escape("Unsupported platform for tokenization.")):
        dataset.WordpieceTokenizer(str(path))


def test_wordpiece_repeated_pieces_leave_special_ids_unique(tmp_path):
    # A repeated line keeps its later line number; [UNK] and [MASK] follow the last id in use.
    w = dataset.WordpieceTokenizer(write(tmp_path / "r.txt", "a\na\nb\n"))
    assert (w.size(), w.id("a"), w.id("b"), w.unk_id(), w.mask_id()) == (4, 1, 2, 3, 4)
    assert w.tokenize("b xyz a") == [2, 3, 1]
    assert w.decode([2, 3, 4]) == "b [UNK] [MASK]"


@pytest.mark.parametrize("call", [
    lambda w: w.tokenize(b"b \xff"),
    lambda w: w.id(b"\xc3"),
])
def test_wordpiece_text_that_is_not_utf8_is_refused(tmp_path, call):
    w = dataset.WordpieceTokenizer(write(tmp_path / "v.txt", "b\n"))
    with pytest.raises(ValueError, match=re.escape("Unsupported platform for tokenization.")):
        call(w)


def test_wordpiece_missing_file(tmp_path):
    with pytest.raises(RuntimeError, match="Unable to open input file"):
        dataset.WordpieceTokenizer(str(tmp_path / "missing.txt"))
