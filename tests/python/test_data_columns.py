import re

import numpy as np
import pytest

import _lumora

C = _lumora.data.columns


def raises(exception, message=None):
    return pytest.raises(exception, match=None if message is None else re.escape(message))


@pytest.mark.parametrize(
    "make, values",
    [
        (lambda d: C.TokenColumn(d), [3, 0, 7]),
        (lambda d: C.TokenColumn(np.array(d, np.uint32)), [3, 0, 7]),
        (lambda d: C.DecimalColumn(d), [0.5, -1.25]),
        (lambda d: C.DecimalColumn(np.array(d, np.float64)), [0.5, -1.25]),
        (lambda d: C.StringColumn(d), ["x", "", "\u00e9t\u00e9"]),
        (lambda d: C.TimestampColumn(d), [-(2**40), 0, 2**62]),
        (lambda d: C.TokenArrayColumn(d, dim=9), [[1, 2], [], [8]]),
        (lambda d: C.DecimalArrayColumn(d), [[0.5], [], [1.0, 2.0]]),
        (lambda d: C.TokenArrayColumn(np.array(d, np.uint32)), [[1, 2], [3, 4]]),
        (lambda d: C.DecimalArrayColumn(np.array(d, np.float32), dim=2), [[1.0, 2.0], [3.0, 4.0]]),
    ],
)
def test_columns_round_trip_and_index(make, values):
    column = make(values)
    assert isinstance(column, C.Column)
    assert len(column) == len(values)
    assert column.data() == values
    got = [column[i] for i in range(len(values))]
    assert [list(g) if isinstance(g, np.ndarray) else g for g in got] == values
    # The sequence protocol ends at the IndexError of the row after the last.
    assert len(list(column)) == len(values)
    with pytest.raises(IndexError):
        column[len(values)]
    with pytest.raises(TypeError):
        column[-1]


@pytest.mark.parametrize(
    "column, dimension",
    [
        (C.TokenColumn([1]), None),
        (C.TokenColumn([1], dim=5), (5, False)),
        (C.DecimalColumn([]), (1, True)),
        (C.StringColumn(["x"]), None),
        (C.TimestampColumn([1]), None),
        (C.TokenArrayColumn([[1]], dim=4), (4, False)),
        (C.DecimalArrayColumn([[1, 2]], dim=2), (2, True)),
        (C.DecimalArrayColumn([[1, 2], [3]]), None),
    ],
)
def test_dimensions(column, dimension):
    d = column.dimension()
    assert (d if d is None else (d.dim, d.is_dense)) == dimension


@pytest.mark.parametrize(
    "make, exception, message",
    [
        (lambda: C.TokenColumn([3, 10], dim=10), ValueError,
         "Invalid index 10 for TokenColumn with dimension 10."),
        (lambda: C.TokenArrayColumn(np.array([[1, 12]], np.uint32), dim=10), ValueError,
         "Invalid index 12 for TokenArrayColumn with dimension 10."),
        (lambda: C.DecimalArrayColumn([[1, 2, 3], [1, 2]], dim=3), ValueError,
         "Not all rows in DecimalArray column match provided dimension."),
        (lambda: C.TokenColumn(np.zeros((2, 2), np.uint32)), ValueError,
         "Expected 1D array when creating ValueColumn."),
        (lambda: C.DecimalColumn(np.float32(2)), ValueError,
         "Expected 1D array when creating ValueColumn."),
        (lambda: C.TokenArrayColumn(np.zeros(3, np.uint32)), ValueError,
         "Expected 2D array when creating ArrayColumn."),
        (lambda: C.DecimalArrayColumn(1.0), ValueError,
         "Expected 2D array when creating ArrayColumn."),
        (lambda: C.TokenColumn([1])[1], IndexError, "ValueColumn::value"),
        (lambda: C.TokenArrayColumn([[1]])[1], IndexError, "ArrayColumn::row"),
        (lambda: C.TokenColumn([1], dim=-1), TypeError, None),
        (lambda: C.StringColumn("abc"), TypeError, None),
        (lambda: C.Column(), TypeError, None),
    ],
)
def test_errors(make, exception, message):
    with raises(exception, message):
        make()


# A float was truncated into a token and a negative or too large value wrapped into another one,
# through the numpy conversion that lists fell back to.
@pytest.mark.parametrize(
    "make, value",
    [
        (lambda: C.TokenColumn([1.5, 2.9]), "1.5"),
        (lambda: C.TokenColumn([1, 2.0]), "2.0"),
        (lambda: C.TokenColumn([-1]), "-1"),
        (lambda: C.TokenColumn([2**32]), "4294967296"),
        (lambda: C.TokenColumn([2**70]), str(2**70)),
        (lambda: C.TokenColumn([np.float32(1.5)]), "np.float32(1.5)"),
        (lambda: C.TokenColumn(np.array([-1])), "-1"),
        (lambda: C.TokenColumn(np.array([2**32], np.uint64)), "4294967296"),
        (lambda: C.TokenColumn(np.array([1.0, 2.0])), "dtype float64"),
        (lambda: C.TokenColumn(np.array(["1"])), "dtype <U1"),
        (lambda: C.TokenArrayColumn([[1.5, 7.9]]), "1.5"),
        (lambda: C.TokenArrayColumn([[1], [-3]]), "-3"),
        (lambda: C.TokenArrayColumn([np.array([1.0])]), "np.float64(1.0)"),
        (lambda: C.TokenArrayColumn(np.array([[5, -2]], np.int8)), "-2"),
        (lambda: C.TokenArrayColumn(np.array([[0.5]], np.float32)), "dtype float32"),
    ],
)
def test_tokens_must_be_integers_in_range(make, value):
    with raises(ValueError, f"Invalid token {value}: tokens are integers from 0 to 4294967295."):
        make()


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16,
                                   np.uint32, np.uint64])
def test_tokens_from_any_integer_dtype(dtype):
    values = [[1, 0], [0, 1]]
    assert C.TokenColumn(np.array(values[0], dtype)).data() == values[0]
    assert C.TokenArrayColumn(np.array(values, dtype)).data() == values
    assert C.TokenArrayColumn(np.array(values, dtype)[:, ::-1]).data() == [[0, 1], [1, 0]]
    assert C.TokenColumn([dtype(1), 0]).data() == [1, 0]
    assert C.TokenArrayColumn([np.array(values[0], dtype)]).data() == [values[0]]


def test_token_extremes_and_the_dimension_bound():
    assert C.TokenColumn([4294967295, True]).data() == [4294967295, 1]
    assert C.TokenColumn(np.array([4294967295], np.int64)).data() == [4294967295]
    with raises(ValueError, "Invalid index 10 for TokenColumn with dimension 10."):
        C.TokenColumn(np.array([3, 10], np.int64), dim=10)
    with raises(ValueError, "Invalid index 9 for TokenArrayColumn with dimension 9."):
        C.TokenArrayColumn([[1, 9]], dim=9)
    with raises(TypeError):
        C.TokenColumn(["1"])


def test_arrays_are_read_by_shape_and_logical_order():
    assert len(C.TokenArrayColumn(np.zeros((3, 0), np.uint32))) == 3
    assert C.TokenArrayColumn(np.zeros((3, 0), np.uint32)).data() == [[], [], []]
    assert len(C.DecimalArrayColumn(np.zeros((0, 5), np.float32))) == 0
    assert C.TokenColumn(np.arange(6, dtype=np.uint32)[::2]).data() == [0, 2, 4]
    matrix = np.arange(12, dtype=np.uint32).reshape(3, 4)
    assert C.TokenArrayColumn(matrix.T).data() == matrix.T.tolist()
    assert C.DecimalColumn([]).data() == []


def test_array_rows_are_copies():
    r = C.TokenArrayColumn([[1, 2]])
    row = r[0]
    assert row.dtype == np.uint32
    row[0] = 9
    assert r.data() == [[1, 2]]
    assert C.DecimalArrayColumn([[0.5]])[0].dtype == np.float32

