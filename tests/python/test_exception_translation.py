import pickle
import re

import pytest

import _lumora as L

D, T = L.data, L.tarn


def load_tokens(path):
    """Loads column "a" of the CSV file at `path` as tokens."""
    iterator = D.ColumnMapIterator(L.dataset.FileDataSource(str(path)), ",")
    return D.Loader(iterator, D.transformations.ToTokens("a", "a", dim=10), None, [("a", None)], [],
                    4).all()


# Messages that quote bytes of the input which are not UTF-8 show them escaped, under the type
# specified for the error; text that is UTF-8 is quoted as it is.
@pytest.mark.parametrize("contents, message", [
    (b"a\n\xff1\n", r"Invalid row '\xff1' in column 'a'."),
    (b"a,b\n\xff\n", r"Expected 2 columns. But received row '\xff' with 1 columns."),
    (b"\xe9\n1\n", r"Unable to find column with name 'a'. ColumnMap contains columns ['\xe9', ]."),
    (b"a\n\xc3\xa91\n", "Invalid row '\u00e91' in column 'a'."),
    (b"a\n\xed\xa0\x80\n", r"Invalid row '\xed\xa0\x80' in column 'a'."),
])
def test_row_errors_escape_bytes_that_are_not_utf8(tmp_path, contents, message):
    path = tmp_path / "rows.csv"
    path.write_bytes(contents)
    with pytest.raises(ValueError) as error:
        load_tokens(path)
    assert str(error.value) == message


def test_damaged_vocabulary_in_a_pickle_is_a_runtime_error(tmp_path):
    (tmp_path / "train.csv").write_text("x,label\n1,zqa\n2,zqb\n")
    model = T.AxmModel(data_types={"x": T.types.categorical(), "label": T.types.categorical()},
                       target="label", n_target_classes=2)
    model.train(L.dataset.FileDataSource(str(tmp_path / "train.csv")), 0.01, 1)
    state = pickle.dumps(model.get_data_processor())
    # The first copy of the label is its key in the text-to-id map, the second its entry in the
    # id-to-text list.
    assert state.count(b"zqa") == 2
    damaged = state.replace(b"zqa", b"\xffqa", 1)
    with pytest.raises(RuntimeError) as error:
        pickle.loads(damaged)
    # Rows are read in parallel, so either label may have taken id 0.
    assert re.fullmatch(r"Unable to load ThreadSafeVocabulary: uid [01] of '\\xffqa' does not "
                        r"match the list of strings\.", str(error.value))
