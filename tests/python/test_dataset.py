import gc
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _lumora
from _lumora import dataset, dataset_internal


def write(path, text):
    path.write_text(text)
    return str(path)


def batch(n, value=1.0):
    return dataset.TarnBatch([dataset.make_dense_vector([value])] * n)


def strings(tarn_dataset):
    return [[vector.to_string() for vector in b] for b in tarn_dataset]


# Vectors and batches


def test_vectors_print_and_convert_to_numpy():
    dense = dataset.make_dense_vector([1.5, 0.0])
    assert dense.to_string() == str(dense) == repr(dense) == "[1.5, 0]"
    array = dense.to_numpy()
    assert array.dtype == np.float32 and array.tolist() == [1.5, 0.0]

    ids, values = dataset.make_sparse_vector([4, 2], [0.5, 1.0]).to_numpy()
    assert ids.dtype == np.uint32 and ids.tolist() == [4, 2]
    assert values.dtype == np.float32 and values.tolist() == [0.5, 1.0]

    ids, values = dataset.make_sparse_vector([], []).to_numpy()
    assert len(ids) == 0 and len(values) == 0


def test_make_sparse_vector_rejects_unequal_lengths():
    with pytest.raises(ValueError):
        dataset.make_sparse_vector([1, 2], [1.0])


def test_batch_copies_its_vectors_and_indexes_like_a_sequence():
    vector = dataset.make_dense_vector([1.0])
    b = dataset.TarnBatch([vector, dataset.make_sparse_vector([3], [2.0])])
    assert len(b) == b.batch_size() == 2
    assert [v.to_string() for v in b] == ["[1]", "[(3, 2)]"]
    assert b.get(i=1).to_string() == "[(3, 2)]"
    with pytest.raises(IndexError):
        b[2]
    with pytest.raises(TypeError):
        b[-1]
    assert len(dataset.TarnBatch([])) == 0


@pytest.mark.parametrize("bad", [iter([]), "ab", [1.0]])
def test_batch_needs_a_sequence_of_vectors(bad):
    with pytest.raises(RuntimeError):
        dataset.TarnBatch(bad)


def test_batch_constructor_needs_an_iterable():
    with pytest.raises(TypeError):
        dataset.TarnBatch(3)


def test_vector_keeps_its_batch_alive():
    b = dataset.TarnBatch([dataset.make_dense_vector([4.0])])
    v = b[0]
    del b
    gc.collect()
    assert v.to_string() == "[4]"


# Datasets


@pytest.mark.parametrize(
    "sizes, message",
    [
        ([], "Must pass in at least one batch to the dataset constructor but found 0."),
        ([4, 3, 2], "All batches but the last batch must have the same size."),
        ([0], "The first batch was found to have an invalid length of 0."),
        ([4, 5], "The last batch in the dataset is larger than the others, when it should be "
                 "equal to or smaller than them in length."),
        ([4, 0], "The last batch was found to have an invalid length of 0."),
    ],
)
def test_dataset_constructor_checks_batch_sizes(sizes, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        dataset.TarnDataset([batch(n) for n in sizes])


def test_dataset_indexing_and_lifetime():
    t = dataset.TarnDataset([batch(4), batch(4), batch(2)])
    assert len(t) == 3 and [len(b) for b in t] == [4, 4, 2]
    assert len(t.get(i=2)) == 2
    with pytest.raises(IndexError):
        t[3]
    with pytest.raises(TypeError):
        t[-1]
    bt = t[0]
    del t
    gc.collect()
    assert len(bt) == 4


def test_dataset_save_and_load(tmp_path):
    t = dataset.TarnDataset([batch(4, 1.0), batch(4, 2.0), batch(2, 3.0)])
    path = str(tmp_path / "t.bin")
    t.save(path)
    loaded = dataset.TarnDataset.load(path)
    assert dataset_internal.dense_tarn_datasets_are_equal(t, loaded)
    assert strings(loaded) == strings(t)


def test_dataset_load_rejects_corrupted_files(tmp_path):
    path = tmp_path / "t.bin"
    dataset.TarnDataset([batch(2), batch(1)]).save(str(path))
    good = path.read_bytes()
    bad = tmp_path / "bad.bin"
    for length in range(len(good)):
        bad.write_bytes(good[:length])
        with pytest.raises((RuntimeError, ValueError)):
            dataset.TarnDataset.load(str(bad))
    bad.write_bytes((2**40).to_bytes(8, "little") + good[8:])
    with pytest.raises(RuntimeError):
        dataset.TarnDataset.load(str(bad))


def test_comparators():
    t = dataset.TarnDataset([batch(2, 1.0), batch(1, 2.0)])
    assert dataset_internal.dense_tarn_dataset_matches_dense_matrix(t, [[1.0], [1.0], [2.0]])
    assert not dataset_internal.dense_tarn_dataset_matches_dense_matrix(t, [[1.0], [1.0], [3.0]])
    assert dataset_internal.dense_tarn_dataset_is_permutation_of_dense_matrix(
        t, [[2.0], [1.0], [1.0]])
    assert not dataset_internal.dense_tarn_dataset_is_permutation_of_dense_matrix(
        t, [[2.0], [2.0], [1.0]])
    # Smaller matrices or datasets are never read past their end.
    assert not dataset_internal.dense_tarn_dataset_matches_dense_matrix(t, [[1.0]])
    assert not dataset_internal.dense_tarn_dataset_matches_dense_matrix(t, [[1.0], [], [2.0]])
    assert not dataset_internal.dense_tarn_dataset_is_permutation_of_dense_matrix(t, [[1.0]])
    assert not dataset_internal.dense_tarn_datasets_are_equal(
        t, dataset.TarnDataset([batch(2, 1.0)]))


# File loaders


def test_svm_loader(tmp_path, capfd):
    path = write(tmp_path / "t.svm", "1,5 3:0.5 10:1.0\n" * 10)
    d, l = dataset.load_tarn_svm_dataset(path, 4)
    out = capfd.readouterr().out
    assert out == f"loaded data | source '{path}' | vectors 10 | batches 3 | time 0s | complete\n\n"
    assert len(d) == 3 and len(d[2]) == 2
    assert d[0][0].to_string() == "[(3, 0.5), (10, 1)]"
    assert l[0][0].to_string() == "[(1, 0.5), (5, 0.5)]"

    _, l = dataset.load_tarn_svm_dataset(path, 4, softmax_for_multiclass=False)
    assert l[0][0].to_string() == "[(1, 1), (5, 1)]"


def test_svm_loader_hardening(tmp_path):
    d, _ = dataset.load_tarn_svm_dataset(write(tmp_path / "cr.svm", "1 3:0.5\r\n"), 4)
    assert d[0][0].to_string() == "[(3, 0.5)]"
    with pytest.raises(ValueError, match=re.escape("has the feature '3', which is not an index")):
        dataset.load_tarn_svm_dataset(write(tmp_path / "short.svm", "1 3"), 4)
    with pytest.raises(ValueError,
                       match="Passed in batch size was 0, but must be greater than 0"):
        dataset.load_tarn_svm_dataset(write(tmp_path / "t.svm", "1 3:1\n"), 0)
    with pytest.raises(ValueError,
                       match="Did not find any data to load from the data source."):
        dataset.load_tarn_svm_dataset(write(tmp_path / "empty.svm", ""), 4)


@pytest.mark.parametrize("text, record, message", [
    ("1\t-3:0.5\n", 1, "The SVM line '1\t-3:0.5' has the feature index '-3'"),
    ("1 2:1\n4294967297\t3:0.5\n", 2, "The SVM line '4294967297\t3:0.5' has the label '4294967297'"),
    ("1 2:1\n-4294967295 1:1\n", 2, "The SVM line '-4294967295 1:1' has the label '-4294967295'"),
    ("1 2:1\n1,-1 1:1\n", 2, "The SVM line '1,-1 1:1' has the label '-1'"),
])
def test_svm_ids_that_would_wrap_are_refused(tmp_path, text, record, message):
    path = write(tmp_path / "bad.svm", text)
    full = f"Record {record} of '{path}': {message}, which is not an unsigned 32-bit integer."
    with pytest.raises(ValueError, match=re.escape(full)):
        dataset.load_tarn_svm_dataset(path, 4)


def test_svm_blank_crlf_lines_make_no_sample(tmp_path):
    lf = dataset.load_tarn_svm_dataset(write(tmp_path / "lf.svm", "1 3:0.5\n\n2 4:1\n"), 4)
    crlf = dataset.load_tarn_svm_dataset(write(tmp_path / "crlf.svm", "1 3:0.5\r\n\r\n2 4:1\r\n"), 4)
    assert [strings(d) for d in crlf] == [strings(d) for d in lf]
    assert strings(crlf[1]) == [["[(1, 1)]", "[(2, 1)]"]]


@pytest.mark.parametrize("text, record, field, value", [
    ("-5\t1\t2\n", 1, "label", "-5"),
    ("1\t1\t2\n4294967296\t1\t2\n", 2, "label", "4294967296"),
    ("1\t1\t2\t-7\n", 1, "categorical id", "-7"),
    ("1\t1\t99999999999999999999\n", 1, "categorical id", "99999999999999999999"),
])
def test_click_through_ids_that_would_wrap_are_refused(tmp_path, text, record, field, value):
    path = write(tmp_path / "bad.tsv", text)
    line = text.splitlines()[record - 1]
    full = (f"Record {record} of '{path}': The click-through line '{line}' has the {field} "
            f"'{value}', which is not an integer from 0 to 4294967295.")
    with pytest.raises(ValueError, match=re.escape(full)):
        dataset.load_click_through_dataset(path, 4, 1, 2)


def write_bytes(path, data):
    path.write_bytes(data)
    return str(path)


# Every one of these lines once loaded as data: unreadable text as 0, a cut-off pair as (3, 0), a
# NUL or a stray byte ending a field anywhere, NaN or an overflow to infinity as a feature value.
@pytest.mark.parametrize("data, record, field, text, expected", [
    (b"1\t3:abc\n", 1, "feature value", "abc", "a finite number"),
    (b"1 2:1\n1\t3:\n", 2, "feature value", "", "a finite number"),
    (b"x\t3:0.5\n", 1, "label", "x", "an unsigned 32-bit integer"),
    (b"1\t3 0.5\n", 1, "feature", "3", "an index:value pair"),
    (b"1\t3:0.5\x004:1\n", 1, "feature value", "0.5\\x004:1", "a finite number"),
    (b"1\t3:nan\n", 1, "feature value", "nan", "a finite number"),
    (b"1\t3:1e39\n", 1, "feature value", "1e39", "a finite number"),
])
def test_svm_text_that_is_no_number_is_refused(tmp_path, data, record, field, text, expected):
    path = write_bytes(tmp_path / "bad.svm", data)
    line = data.decode().splitlines()[record - 1].replace("\0", "\\x00")
    full = (f"Record {record} of '{path}': The SVM line '{line}' has the {field} '{text}', "
            f"which is not {expected}.")
    with pytest.raises(ValueError, match=re.escape(full)):
        dataset.load_tarn_svm_dataset(path, 4)


@pytest.mark.parametrize("data, record, field, cell", [
    (b"x\t2\t7\n", 1, "label", "x"),
    (b"label\tnum\tcat\n1\t2\t7\n", 1, "label", "label"),
    (b"1\t2\t7\n1\tabc\t7\n", 2, "dense feature", "abc"),
    (b"1\t2\tabc\n", 1, "categorical id", "abc"),
    (b'1\t"2\t7\n', 1, "dense feature", '"2'),
    (b"1\tnan\t7\n", 1, "dense feature", "nan"),
    (b"1\t2\t7\x00\n", 1, "categorical id", "7\\x00"),
])
def test_click_through_text_that_is_no_number_is_refused(tmp_path, data, record, field, cell):
    path = write_bytes(tmp_path / "bad.tsv", data)
    line = data.decode().splitlines()[record - 1].replace("\0", "\\x00")
    expected = ("a finite number greater than -1" if field == "dense feature"
                else "an integer from 0 to 4294967295")
    full = (f"Record {record} of '{path}': The click-through line '{line}' has the {field} "
            f"'{cell}', which is not {expected}.")
    with pytest.raises(ValueError, match=re.escape(full)):
        dataset.load_click_through_dataset(path, 4, 1, 2)


# A byte that is not UTF-8 is refused like any other text; how the message shows it is the
# binding layer's concern.
@pytest.mark.parametrize("load, data", [
    (lambda path: dataset.load_tarn_svm_dataset(path, 4), b"1\t3:0.5 \xff:1\n"),
    (lambda path: dataset.load_click_through_dataset(path, 4, 1, 2), b"1\t2\t\xff\n"),
])
def test_a_field_that_is_not_utf8_is_refused(tmp_path, load, data):
    with pytest.raises(ValueError):
        load(write_bytes(tmp_path / "bad.txt", data))


class ListSource(dataset.DataSource):
    """A source that defines only next_batch, resource_name and restart."""

    def __init__(self, lines):
        super().__init__()
        self.lines = lines
        self.done = False

    def next_batch(self, target_batch_size):
        if self.done:
            return None
        self.done = True
        return self.lines

    def resource_name(self):
        return "list"

    def restart(self):
        self.done = False


def test_svm_loader_over_a_python_source(capfd):
    d, l = dataset.load_tarn_svm_dataset(ListSource(["1 2:1.0", "3 4:2.0", "5 6:3.0"]), 4)
    assert strings(d) == [["[(2, 1)]", "[(4, 2)]", "[(6, 3)]"]]
    assert strings(l) == [["[(1, 1)]", "[(3, 1)]", "[(5, 1)]"]]
    assert "source 'list' | vectors 3 | batches 1" in capfd.readouterr().out
    with pytest.raises(ValueError):
        dataset.load_tarn_svm_dataset(ListSource(["1 2:1.0"]), 0)


class BatchSource(ListSource):
    """A source that answers next_batch with the given answers in turn, then None."""

    def next_batch(self, target_batch_size):
        return self.lines.pop(0) if self.lines else None


EMPTY_BATCH = ("next_batch returned an empty list: a DataSource returns None at the end of its "
               "data, never an empty list.")


def test_an_empty_batch_between_two_is_refused_not_taken_for_the_end():
    source = BatchSource([["1 2:1.0"], [], ["3 4:2.0"]])
    with pytest.raises(ValueError, match=f"^{re.escape(EMPTY_BATCH)}$"):
        dataset.load_tarn_svm_dataset(source, 4)
    d, _ = dataset.load_tarn_svm_dataset(BatchSource([["1 2:1.0"], ["3 4:2.0"]]), 4)
    assert strings(d) == [["[(2, 1)]", "[(4, 2)]"]]


def test_click_through_loader(tmp_path):
    path = write(tmp_path / "c.txt", "1\t0\t\t7\t\n")
    result = dataset.load_click_through_dataset(path, 4, 2, 2)
    assert [v[0][0].to_string() for v in result] == ["[0, 0]", "[(7, 1), (0, 0)]", "[(1, 1)]"]

    path = write(tmp_path / "comma.txt", "0,1,2,3\n")
    dense, categorical, label = dataset.load_click_through_dataset(path, 4, 1, 2, delimiter=",")
    assert categorical[0][0].to_string() == "[(2, 1), (3, 1)]"


@pytest.mark.parametrize("delimiter", ["", "ab", "\u0100"])
def test_click_through_loader_checks_the_delimiter_before_reading(delimiter):
    with pytest.raises(ValueError):
        dataset.load_click_through_dataset("nope", 4, 2, 2, delimiter)


# Loader and shuffle settings


def test_default_seeds_are_fixed_when_the_module_is_built():
    shuffle_doc = dataset.ShuffleConfig.__init__.__doc__
    loader_doc = dataset.DatasetLoader.__init__.__doc__
    assert re.search(r"seed: .*= \d+", shuffle_doc)
    assert re.search(r"ShuffleConfig\(min_vecs_in_buffer=64000, seed=\d+\)", loader_doc)
    _lumora.set_seed(7)
    assert dataset.ShuffleConfig.__init__.__doc__ == shuffle_doc
    assert dataset.DatasetLoader.__init__.__doc__ == loader_doc
    dataset.ShuffleConfig(min_vecs_in_buffer=10, seed=1)


def test_loader_constructor_takes_no_python_featurizer():
    with pytest.raises(TypeError):
        dataset.DatasetLoader(ListSource([]), None, False)


# from_numpy


def test_from_numpy_dense_rows_are_views():
    a = np.zeros((5, 3), np.float32)
    ds = dataset.from_numpy(a, 5)
    assert type(ds) is dataset.TarnDataset
    a[0, 0] = 7
    assert ds[0][0].to_string() == "[7, 0, 0]"
    assert dataset_internal.dense_tarn_dataset_matches_dense_matrix(ds, a.tolist())


def test_from_numpy_one_dimensional_rows():
    ds = dataset.from_numpy(np.arange(10, dtype=np.float32), 4)
    assert [len(b) for b in ds] == [4, 4, 2]
    assert ds[2][1].to_string() == "[9]"


def test_from_numpy_fortran_order_equals_c_order():
    a = np.arange(12, dtype=np.float32).reshape(4, 3)
    c = dataset.from_numpy(a, 3)
    f = dataset.from_numpy(np.asfortranarray(a), 3)
    assert strings(c) == strings(f)


def test_from_numpy_keeps_the_array_alive():
    ds = dataset.from_numpy(np.full((3, 2), 2.5, np.float32), 2)
    gc.collect()
    assert ds[1][0].to_string() == "[2.5, 2.5]"


def test_from_numpy_read_only_arrays():
    a = np.ones((2, 2), np.float32)
    a.flags.writeable = False
    assert dataset.from_numpy(a, 2)[0][1].to_string() == "[1, 1]"


def test_from_numpy_tokens_are_copied():
    a = np.array([[1, 2, 2], [7, 8, 9]], np.uint32)
    ds = dataset.from_numpy(a, 2)
    a[1, 0] = 0
    assert ds[0][0].to_string() == "[(1, 1), (2, 1), (2, 1)]"
    assert ds[0][1].to_string() == "[(7, 1), (8, 1), (9, 1)]"
    assert dataset.from_numpy(np.array([4, 5], np.uint32), 1)[1][0].to_string() == "[(5, 1)]"


def test_from_numpy_sparse_tuple():
    indices = np.array([1, 5, 2], np.uint32)
    values = np.array([0.5, 1, 2], np.float32)
    ds = dataset.from_numpy((indices, values, np.array([0, 2, 3], np.uint32)), 8)
    assert strings(ds) == [["[(1, 0.5), (5, 1)]", "[(2, 2)]"]]
    values[2] = 4
    assert ds[0][1].to_string() == "[(2, 4)]"


def sparse(offsets, indices=(1, 5, 2)):
    return (np.array(indices, np.uint32), np.ones(len(indices), np.float32),
            np.array(offsets, np.uint32))


@pytest.mark.parametrize(
    "data, message",
    [
        (np.zeros((2, 2)), "Expected a numpy array of type uint32 or float32 but instead recieved "
                           "a numpy array of type float64"),
        ([1.0], "Expected a numpy array or a tuple of numpy arrays, but instead received an "
                "object of type <class 'list'>"),
        (np.zeros((2, 2, 2), np.float32), "For now, Numpy dense data must be 2D (each row is a "
                                          "dense data vector) or 1D (each element is treated as "
                                          "a row)."),
        (np.zeros((2, 2, 2), np.uint32), "Expected 1D or 2D array of tokens."),
        (sparse([0, 4]), "According to the offsets array, the flattened indices array should be "
                         "of length 4, but it is actually of length 3"),
        ((np.zeros(3, np.uint32), np.zeros(2, np.float32), np.array([0, 3], np.uint32)),
         "According to the offsets array, the flattened values array should be of length 3, but "
         "it is actually of length 2"),
        (sparse([]), "Offsets array must be at least of size 1"),
        (sparse([0], indices=()), "Must pass in at least one batch to the dataset constructor but found 0."),
        (sparse([0, 2, 1]), "the flattened indices array should be of length 1"),
        (sparse([0, 5, 3]), "Offsets must not decrease"),
        (sparse([2, 1, 3]), "Offsets must not decrease"),
        # Entries before the first offset would be dropped unseen.
        (sparse([1, 3]), "The first offset must be 0, but it is 1."),
        (sparse([3, 3], indices=(1, 5, 2)), "The first offset must be 0, but it is 3."),
        ((np.zeros(1, np.uint32), np.zeros(1, np.float32)), "tuple of length: 2"),
        (([1], np.zeros(1, np.float32), np.zeros(1, np.uint32)), "non numpy array for one of"),
        ((np.zeros(1, np.int32), np.zeros(1, np.float32), np.zeros(1, np.uint32)),
         "The first element of a tuple for conversion must be a uint32 numpy array"),
        ((np.zeros(1, np.uint32), np.zeros(1, np.float64), np.zeros(1, np.uint32)),
         "The second element of a tuple for conversion must be a float32 numpy array"),
        ((np.zeros(1, np.uint32), np.zeros(1, np.float32), np.zeros(1, np.int64)),
         "The third element of a tuple for conversion must be a uint32 numpy array"),
        (np.zeros(0, np.float32), "found 0."),
    ],
)
def test_from_numpy_rejects_bad_input(data, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        dataset.from_numpy(data, 4)


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_from_numpy_refuses_array_subclasses_and_zero_dimensions():
    with pytest.raises(ValueError, match=re.escape("<class 'numpy.matrix'>")):
        dataset.from_numpy(np.matrix([[1.0]], np.float32), 1)
    with pytest.raises(IndexError):
        dataset.from_numpy(np.ones((), np.float32), 1)


def test_from_numpy_batch_size():
    with pytest.raises(ValueError,
                       match="Passed in batch size was 0, but must be greater than 0"):
        dataset.from_numpy(np.zeros(3, np.float32), 0)
    with pytest.raises(ValueError, match="Passed in batch size was 0"):
        dataset.from_numpy("not even an array", 0)
    with pytest.raises(TypeError):
        dataset.from_numpy(np.zeros(3, np.float32))
    assert len(dataset.from_numpy(np.zeros(3, np.float32), 2**64 - 1)) == 1


def test_process_exits_cleanly_with_a_dataset_alive():
    script = textwrap.dedent("""
        import numpy as np
        from _lumora import dataset
        kept = dataset.from_numpy(np.ones((4, 2), np.float32), 3)
        sparse = dataset.from_numpy((np.array([1], np.uint32), np.array([1], np.float32),
                                     np.array([0, 1], np.uint32)), 1)
        batch = kept[0]
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True)
    assert result.returncode == 0, result.stderr
