import re

import pytest

import _lumora

T = _lumora.tarn.types


def tokenizer_message(name):
    return (f"Created text column with invalid tokenizer '{name}', please choose one of 'words', "
            "'words-punct', or 'char-k' (k is a number, e.g. 'char-5').")


def range_message(received):
    return ("A numerical range needs finite bounds with min <= max and a finite width max - min, "
            f"but received range {received}.")


def encoding_message(name):
    return (f"Created text column with invalid contextual_encoding '{name}', please choose one "
            "of 'none', 'local', 'ngram-N', or 'global'.")


def test_texts():
    assert str(T.categorical()) == '{"type": "categorical"}'
    assert repr(T.categorical(delimiter=";")) == '{"type": "categorical", "delimiter": ";"}'
    assert str(T.categorical(delimiter=";")) == repr(T.categorical(delimiter=";"))
    assert (str(T.numerical(range=(0, 100)))
            == '{"type": "numerical", "range": [0, 100], "granularity": "m"}')
    assert (str(T.numerical([0.5, 2.5], "xs"))
            == '{"type": "numerical", "range": [0.5, 2.5], "granularity": "xs"}')
    assert [str(t()) for t in (T.text, T.date, T.sequence, T.neighbors, T.node_id)] == [
        '{"type": "text"}', '{"type": "date"}', '{"type": "sequence"}', '{"type": "neighbors"}',
        '{"type": "node id"}']


def test_classes_and_properties():
    assert T.categorical().delimiter is None
    assert T.categorical(delimiter="|").delimiter == "|"
    for cls in (T.neighbors, T.node_id, T.categorical, T.numerical, T.text, T.date, T.sequence):
        assert issubclass(cls, T.ColumnType)
    assert not issubclass(T.metadata, T.ColumnType)
    assert T.ColumnType.__doc__ == "Base class for tarn types."
    names = [n for n in vars(T) if not n.startswith("__")]
    assert names == ["ColumnType", "neighbors", "node_id", "metadata", "categorical",
                     "numerical", "text", "date", "sequence"]
    doc = T.metadata.__init__.__doc__
    assert "ColumnType" in doc and "lumora::" not in doc


def test_metadata_and_wordpiece(tmp_path):
    meta = T.metadata("users.csv", "user_id", {"age": T.numerical((0, 99)), "t": T.text()},
                      delimiter=";")
    assert str(T.categorical(delimiter="|", metadata=meta)) == (
        '{"type": "categorical", "delimiter": "|"}')
    vocabulary = tmp_path / "vocab.txt"
    vocabulary.write_text("the\nun\n##able\n")
    text = T.text(_lumora.dataset.WordpieceTokenizer(str(vocabulary)), "global")
    assert str(text) == '{"type": "text"}'


@pytest.mark.parametrize("make, error, message", [
    *[(lambda t=t: T.text(t), ValueError, tokenizer_message(t))
      for t in ("char-0", "char-", "Words", "char-99999999999")],
    (lambda: T.text("bad", "bad"), ValueError, tokenizer_message("bad")),
    (lambda: T.text("char-4", "ngram-0"), ValueError,
     "Specified 'ngram-N' option with N = 0. Please use N > 0."),
    *[(lambda e=e: T.text("words", e), ValueError, encoding_message(e))
      for e in ("ngram-01", "ngram-", "Local")],
    (lambda: T.sequence(max_length=0), ValueError, "Sequence max_length cannot be 0."),
    # A reversed range used to put every value in an end bin.
    *[(lambda r=r: T.numerical(range=r), ValueError, range_message(text))
      for r, text in [((10, 0), "(10, 0)"), ((0, float("inf")), "(0, inf)"),
                      ((float("nan"), 1), "(nan, 1)"), ((-1e308, 1e308), "(-1e+308, 1e+308)")]],
])
def test_refusals_with_messages(make, error, message):
    with pytest.raises(error, match=re.escape(message)):
        make()


@pytest.mark.parametrize("make, error", [
    (lambda: T.categorical(delimiter=""), ValueError),
    (lambda: T.categorical(delimiter="ab"), ValueError),
    (lambda: T.sequence(delimiter="ab"), ValueError),
    (lambda: T.metadata("f", "k", {}, delimiter=""), ValueError),
    (lambda: T.numerical(range=(0, 1, 2)), TypeError),
    (lambda: T.sequence(max_length=-1), TypeError),
    (lambda: T.metadata("f", "k", {"a": 1}), TypeError),
    (lambda: T.categorical(metadata=T.date()), TypeError),
    (lambda: T.ColumnType(), TypeError),
])
def test_conversion_refusals(make, error):
    with pytest.raises(error):
        make()


def test_accepted_edge_values():
    assert T.sequence(max_length=None) is not None
    assert str(T.numerical(range=(0, 1))).endswith('"granularity": "m"}')
    assert str(T.numerical(range=(5, 5))).startswith('{"type": "numerical", "range": [5, 5]')
    assert str(T.text("char-4", "ngram-3", lowercase=False)) == '{"type": "text"}'
