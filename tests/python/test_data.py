import re

import pytest

import _lumora

C, D = _lumora.data.columns, _lumora.data


def raises(exception, message=None):
    return pytest.raises(exception, match=None if message is None else re.escape(message))


class Lines(_lumora.dataset.DataSource):
    def __init__(self, lines, end=None):
        super().__init__()
        self.lines, self.next, self.end = lines, 0, end

    def next_batch(self, n):
        batch = self.lines[self.next:self.next + n]
        self.next += len(batch)
        return batch or self.end

    def next_line(self):
        if self.next == len(self.lines):
            return None
        self.next += 1
        return self.lines[self.next - 1]

    def resource_name(self):
        return "lines"

    def restart(self):
        self.next = 0


def test_submodules_and_classes():
    assert D.columns.__name__ == "_lumora.data.columns"
    assert D.transformations.__name__ == "_lumora.data.transformations"
    names = {"ColumnMap", "ColumnMapIterator", "columns", "transformations"}
    assert names <= set(vars(D))


@pytest.mark.parametrize("argument", [{}, []])
def test_empty_maps(argument):
    m = D.ColumnMap(argument)
    assert (m.num_rows(), len(m), m.columns(), list(m)) == (0, 0, [], [])


def test_maps_from_dictionaries():
    m = D.ColumnMap({"a": "1", "b": "x"})
    assert len(m) == 1 and sorted(m.columns()) == ["a", "b"]
    assert isinstance(m["b"], C.StringColumn) and m["b"].data() == ["x"]

    batch = D.ColumnMap([{"a": "1", "b": "2"}, {"a": "3", "b": "4"}])
    assert batch["a"].data() == ["1", "3"] and batch.num_rows() == 2
    for samples in ([{"a": "1", "b": "2"}, {"a": "3"}], [{"a": "1"}, {"b": "2"}]):
        with raises(ValueError, "All columns must have the same number of rows."):
            D.ColumnMap(samples)


def test_map_of_columns_shares_and_iterates():
    t, s = C.TokenColumn([1, 2], dim=3), C.StringColumn(["p", "q"])
    m = D.ColumnMap({"t": t, "s": s})
    assert m["t"] is t and m["s"] is s
    assert [n for n, _ in m] == m.columns()
    assert {n: c for n, c in m} == {"t": t, "s": s}
    it = iter(m)
    assert iter(it) is it
    with raises(ValueError, "Unable to find column with name 'x'. ColumnMap contains columns ["):
        m["x"]


@pytest.mark.parametrize(
    "argument, exception, message",
    [
        ({"a": C.TokenColumn([1]), "b": C.TokenColumn([1, 2])}, ValueError,
         "All columns must have the same number of rows."),
        ({"a": C.TokenColumn([1]), "b": "x"}, TypeError, None),
        ({"a": None}, ValueError, "Column 'a' must be a column, not None."),
        ({"a": 1}, TypeError, None),
    ],
)
def test_construction_errors(argument, exception, message):
    with raises(exception, message):
        D.ColumnMap(argument)


def test_one_column_under_two_names_is_refused():
    c = C.TokenColumn([1])
    with raises(ValueError, "is the same object as column"):
        D.ColumnMap({"a": c, "b": c})


def test_shuffle_by_seed_and_default_seed():
    c = C.TokenColumn(list(range(10)))
    s = C.StringColumn([str(i) for i in range(10)])
    m = D.ColumnMap({"t": c, "s": s})
    m.shuffle(42)
    assert c.data() == [9, 0, 2, 6, 7, 8, 1, 4, 3, 5]
    assert s.data() == [str(i) for i in c.data()]

    first = D.ColumnMap({"t": C.TokenColumn(list(range(100)))})
    first.shuffle()
    _lumora.set_seed(1)
    second = D.ColumnMap({"t": C.TokenColumn(list(range(100)))})
    second.shuffle()
    assert first["t"].data() == second["t"].data() != list(range(100))
    with raises(TypeError):
        m.shuffle(-1)


def test_split():
    m = D.ColumnMap({"t": C.TokenColumn(list(range(10))), "s": C.StringColumn(["x"] * 10)})
    with raises(ValueError, "invalid split offset 10 for ColumnMap with 10 rows."):
        m.split(10)
    with raises(TypeError):
        m.split(-1)
    front, back = m.split(0)
    assert (len(front), len(back), len(m), m.columns()) == (0, 10, 0, [])
    assert sorted(front.columns()) == ["s", "t"]
    a, b = back.split(4)
    assert a["t"].data() == [0, 1, 2, 3] and b["t"].data() == [4, 5, 6, 7, 8, 9]


def test_concat_consumes_both_maps():
    s1 = C.StringColumn(["p"])
    left = D.ColumnMap({"s": s1, "t": C.TokenColumn([1], dim=5)})
    right = D.ColumnMap({"s": C.StringColumn(["q"]), "t": C.TokenColumn([2], dim=5)})
    r = left.concat(right)
    assert r["s"].data() == ["p", "q"] and r["t"].data() == [1, 2]
    assert r["t"].dimension().dim == 5
    assert s1.data() == [""]
    assert (len(left), len(right), left.columns(), right.columns()) == (0, 0, [], [])
    with raises(ValueError, "Cannot concatenate a ColumnMap with itself."):
        r.concat(r)


def test_failing_concat_leaves_both_maps_whole():
    a = D.ColumnMap({"x": C.TokenColumn([1]), "y": C.StringColumn(["p"])})
    b = D.ColumnMap({"x": C.TokenColumn([2]), "y": C.DecimalColumn([1.0])})
    with raises(ValueError, "Can only concatenate columns with the same dimension."):
        a.concat(b)
    c = D.ColumnMap({"x": C.TokenColumn([2]), "z": C.StringColumn(["q"])})
    with raises(ValueError, "Cannot call concat on ColumnMaps with different columns. One "
                            "ColumnMap has columns "):
        a.concat(c)
    assert (a["x"].data(), a["y"].data(), b["x"].data(), b["y"].data()) == ([1], ["p"], [2], [1.0])


def test_iteration_ends_once_the_map_is_emptied():
    m = D.ColumnMap({"a": C.TokenColumn([1, 2]), "b": C.TokenColumn([3, 4])})
    it = iter(m)
    next(it)
    m.split(0)
    with pytest.raises(StopIteration):
        next(it)


def test_column_map_iterator_arguments():
    D.ColumnMapIterator(Lines(["a,b", "1,2"]), ",")
    D.ColumnMapIterator(data_source=Lines(["a"]), delimiter=";", rows_per_load=5)
    with raises(ValueError, "DataSource was found to be empty."):
        D.ColumnMapIterator(Lines([]), ",")
    with raises(ValueError, "rows_per_load must be positive."):
        D.ColumnMapIterator(Lines(["a"]), ",", rows_per_load=0)
    with raises(ValueError):
        D.ColumnMapIterator(None, ",")
    for delimiter in ("", ",,", None):
        with raises(ValueError):
            D.ColumnMapIterator(Lines(["a"]), delimiter)
    with raises(TypeError):
        D.ColumnMapIterator(Lines(["a"]), ",", rows_per_load=-1)


T = _lumora.data.transformations


@pytest.fixture
def numbers_csv(tmp_path):
    path = tmp_path / "numbers.csv"
    path.write_text("a\n" + "".join(f"{i}\n" for i in range(25)))
    return path


def number_loader(path, batch_size=10, **kwargs):
    iterator = D.ColumnMapIterator(_lumora.dataset.FileDataSource(str(path)), ",")
    return D.Loader(iterator, T.ToTokens("a", "a", dim=100), None, [("a", None)], [("a", None)],
                    batch_size, **kwargs)


def ids(batches):
    return [tensors[0].to_csr()[1].tolist() for tensors in batches]


def test_loader_batches_in_source_order(numbers_csv):
    loader = number_loader(numbers_csv, shuffle=False, shuffle_buffer_size=0)
    batches = [loader.next(1)[0][0][0] for _ in range(3)]
    assert [tensor.batch_size for tensor in batches] == [10, 10, 5]
    assert loader.next(1) is None
    values, indices, offsets = batches[2].to_csr()
    assert (values.dtype, indices.dtype, offsets.dtype) == ("float32", "uint32", "uint64")
    assert [values.tolist(), indices.tolist(), offsets.tolist()] == [
        [1.0] * 5, [20, 21, 22, 23, 24], [0, 1, 2, 3, 4, 5]]
    with raises(ValueError, f"Could not load data from '{numbers_csv}'."):
        loader.all()
    assert loader.next() is None


def test_loader_all_and_tensor_surface(numbers_csv):
    inputs, labels = number_loader(numbers_csv).all()
    assert len(inputs) == len(labels) == 3
    tensor = inputs[0][0]
    assert isinstance(tensor, _lumora.tarn_v2.nn.Tensor) and tensor.dim == 100
    not_fixed = "Cannot convert tensor to numpy if the number of nonzeros is not fixed."
    with raises(RuntimeError, not_fixed):
        tensor.to_numpy()
    with raises(TypeError):
        _lumora.tarn_v2.nn.Tensor()
    assert sorted(sum(ids(inputs), [])) == list(range(25))
    assert ids(inputs) == ids(labels)


def test_next_zero_keeps_rows_and_to_tensors_without_pairs(numbers_csv):
    loader = number_loader(numbers_csv)
    assert loader.next(0) == ([], [])
    assert len(loader.next()[0]) == 3
    assert number_loader(numbers_csv, shuffle_buffer_size=0).next(0) is None
    five = D.ColumnMap({"a": C.StringColumn(list("12345"))})
    assert D.to_tensors(five, [], 2) == [[], [], []]


def test_equal_shuffle_seeds_give_equal_batches(numbers_csv):
    first = ids(number_loader(numbers_csv, shuffle_seed=7).all()[0])
    assert first == ids(number_loader(numbers_csv, shuffle_seed=7).all()[0])
    assert sorted(sum(first, [])) == list(range(25))
    assert sum(first, []) != list(range(25))
    # The default seed is drawn once, at import.
    _lumora.set_seed(1)
    default = ids(number_loader(numbers_csv).all()[0])
    _lumora.set_seed(2)
    assert default == ids(number_loader(numbers_csv).all()[0])


def test_to_tensors_with_values_and_mismatched_rows():
    m = D.ColumnMap({"i": C.TokenArrayColumn([[1, 2]] * 3, dim=10),
                     "v": C.DecimalArrayColumn([[0.5, 1.5]] * 3)})
    batches = D.to_tensors(m, [("i", "v"), ("i", None)], 2)
    assert [len(batch) for batch in batches] == [2, 2]
    assert batches[1][0].to_csr()[0].tolist() == [0.5, 1.5]
    assert batches[1][1].to_csr()[0].tolist() == [1.0, 1.0]

    bad = D.ColumnMap({"i": C.TokenArrayColumn([[1, 2, 3]] * 8, dim=10),
                       "v": C.DecimalArrayColumn([[1.0, 2.0, 3.0]] * 7 + [[1.0, 2.0]])})
    with raises(ValueError, "Indices size does not batch values size in row 7."):
        D.to_tensors(bad, [("i", "v")], 3)


@pytest.mark.parametrize("column", [
    C.TokenColumn([1, 2]),
    C.TokenColumn([1, 2], dim=2**32 + 5),
    C.TokenArrayColumn([[1], [2]]),
])
def test_to_tensors_needs_a_32_bit_dimension(column):
    with raises(ValueError):
        D.to_tensors(D.ColumnMap({"i": column}), [("i", None)], 1)


def test_loader_hardening(numbers_csv):
    with raises(ValueError):
        number_loader(numbers_csv, batch_size=0)
    with raises(ValueError):
        D.to_tensors(D.ColumnMap({"i": C.TokenColumn([1], dim=5)}), [("i", None)], 0)
    iterator = D.ColumnMapIterator(_lumora.dataset.FileDataSource(str(numbers_csv)), ",")
    with raises(ValueError):
        D.Loader(iterator, None, None, [("a", None)], [("a", None)], 10)
    # Without a pair the loader used to read the whole source and return nothing.
    with raises(ValueError, "The Loader needs at least one column pair in input_columns or "
                            "output_columns."):
        D.Loader(iterator, T.ToTokens("a", "a", dim=100), None, [], [], 10)
    missing = D.Loader(iterator, T.ToTokens("a", "a", dim=100), T.State(), [("b", None)], [], 10)
    with raises(ValueError, "Unable to find column with name 'b'."):
        missing.next()


def test_loader_refuses_a_source_that_ends_with_an_empty_list():
    # Taken for the end, an empty list would drop every line after it.
    source = Lines(["a", "1", "2"], end=[])
    loader = D.Loader(D.ColumnMapIterator(source, ","), T.ToTokens("a", "a", dim=5), None,
                      [("a", None)], [], 4)
    with raises(ValueError, "next_batch returned an empty list: a DataSource returns None at the "
                            "end of its data, never an empty list."):
        loader.next()
