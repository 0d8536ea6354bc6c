import re

import numpy as np
import pytest

import _lumora

C, T, D = _lumora.data.columns, _lumora.data.transformations, _lumora.data


def raises(exception, message=None):
    return pytest.raises(exception, match=None if message is None else re.escape(message))


def strings(*values):
    return D.ColumnMap({"a": C.StringColumn(list(values))})


def test_classes_and_bases():
    for name in ["ToTokens", "ToTokenArrays", "ToDecimals", "ToDecimalArrays", "ToTimestamps",
                 "TransformationList"]:
        assert issubclass(getattr(T, name), T.Transformation)
    with raises(TypeError):
        T.Transformation()
    for hidden in ["StringHash", "BinningTransformation", "TabularHashedFeatures",
                   "ColdStartTextAugmentation"]:
        assert not hasattr(T, hidden)


def test_tokens_work_on_a_copy():
    m = strings("12", " 7", "12abc", "-1")
    result = T.ToTokens("a", "t")(m)
    assert result["t"].data() == [12, 7, 12, 4294967295]
    assert result["t"].dimension() is None
    assert sorted(result.columns()) == ["a", "t"]
    assert m.columns() == ["a"]


@pytest.mark.parametrize("cast, cell", [
    (T.ToTokens("a", "t"), "abc"),
    (T.ToTokens("a", "t"), ""),
    (T.ToTokens("a", "t"), "4294967296"),
    (T.ToTokens("a", "t"), "18446744073709551617"),
    (T.ToTokenArrays("a", "t", " "), "1 x"),
    (T.ToDecimals("a", "t"), "x1"),
    (T.ToDecimals("a", "t"), "1e39"),
    (T.ToTimestamps("a", "t"), "2000/03/01"),
])
def test_invalid_rows_are_named(cast, cell):
    m = strings("1", cell)
    with raises(ValueError, f"Invalid row '{cell}' in column 'a'."):
        cast(m)
    assert m.columns() == ["a"]


def test_dims():
    result = T.ToTokens("a", "a", dim=10)(strings("9"))
    assert result.columns() == ["a"] and result["a"].dimension().dim == 10
    with raises(ValueError, "Invalid index 10 for TokenColumn with dimension 10."):
        T.ToTokens("a", "a", dim=10)(strings("9", "10"))
    assert T.ToDecimalArrays("a", "d", ",", 2)(strings("1.5,2"))["d"].dimension().is_dense
    with raises(ValueError, "Not all rows in DecimalArray column match provided dimension."):
        T.ToDecimalArrays("a", "d", ",", 2)(strings("1.5"))
    # Token dims are 32-bit, decimal-array dims 64-bit.
    T.ToDecimalArrays("a", "d", ",", 4294967296)
    for cast in [lambda: T.ToTokens("a", "t", 4294967296),
                 lambda: T.ToTokenArrays("a", "t", ",", 4294967296)]:
        with raises(TypeError):
            cast()


def test_arrays_decimals_and_timestamps():
    arrays = T.ToTokenArrays("a", "t", ",")(strings("1,,2", ",1", ""))
    assert arrays["t"].data() == [[1, 2], [1], []]
    decimals = T.ToDecimals("a", "d")(strings("1.5", " -2e3x", "0x10"))
    assert decimals["d"].data() == [1.5, -2000.0, 16.0]
    # Below the smallest normal float: the nearest subnormal, or zero past the smallest one.
    tiny = T.ToDecimals("a", "d")(strings("1e-40", "-1e-45", "1e-50"))
    assert tiny["d"].data() == [float(np.float32(1e-40)), float(np.float32(-1e-45)), 0.0]
    ts = T.ToTimestamps("a", "s")(
        strings("1970-01-01", "1970-01-02", "2000-02-29", "2000-03-01", "1968-12-31"))
    assert ts["s"].data() == [0, 86400, 951782400, 951868800, -31622400]
    assert T.ToTimestamps("a", "s", format="%d/%m/%Y")(strings("02/01/1970"))["s"].data() == [86400]


@pytest.mark.parametrize("delimiter", [None, "", ",;"])
def test_delimiter_must_be_one_character(delimiter):
    with raises((ValueError, TypeError)):
        T.ToTokenArrays("a", "t", delimiter)


def test_missing_input_column():
    with raises(ValueError, "Unable to find column with name 'b'."):
        T.ToTokens("b", "t")(strings("1"))


def test_lists_chain_and_share_state():
    to_tokens = T.ToTokens("a", "t")
    chain = T.TransformationList([T.ToDecimals("a", "d"), to_tokens, to_tokens])
    result = chain(strings("3"), T.State())
    assert sorted(result.columns()) == ["a", "d", "t"]
    m = strings("1")
    assert T.TransformationList([])(m).columns() == ["a"]
    with raises(ValueError):
        T.TransformationList([None])
    with raises(ValueError):
        T.TransformationList([to_tokens, None])


def test_every_state_form_reaches_calls_and_loaders(tmp_path):
    index = _lumora.dataset.MachIndex(10, 1)
    chain = T.TransformationList([T.ToDecimals("a", "d"), T.ToTokens("a", "t", dim=10)])
    path = tmp_path / "a.csv"
    path.write_text("a\n3\n5\n")
    for state in [T.State(), T.State(None), T.State(index)]:
        result = chain(strings("3", "5"), state)
        assert (result["d"].data(), result["t"].data()) == ([3.0, 5.0], [3, 5])
        iterator = D.ColumnMapIterator(_lumora.dataset.FileDataSource(str(path)), ",")
        inputs, _ = D.Loader(iterator, chain, state, [("t", None)], [], 4, shuffle=False).all()
        assert inputs[0][0].to_csr()[1].tolist() == [3, 5]
    # The State shares the index: the caller's object stays whole.
    assert (index.num_hashes(), index.output_range()) == (1, 10)
