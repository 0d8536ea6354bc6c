import re

import pytest

from _lumora import dataset


def write(path, data):
    path.write_bytes(data)
    return str(path)


def test_file_source_batches_lines_and_restarts(tmp_path):
    source = dataset.FileDataSource(write(tmp_path / "t.csv", b"a\n\n\nb"))
    assert source.next_batch(10) == ["a", "b"]
    assert source.next_batch(10) is None
    source.restart()
    assert [source.next_line() for _ in range(5)] == ["a", "", "", "b", None]
    assert source.resource_name() == str(tmp_path / "t.csv")


def test_file_source_keeps_carriage_returns(tmp_path):
    source = dataset.FileDataSource(write(tmp_path / "c.csv", b"x\r\ny\r\n"))
    assert source.next_batch(5) == ["x\r", "y\r"]


def test_file_source_batch_size_is_positional(tmp_path):
    source = dataset.FileDataSource(write(tmp_path / "t.csv", b"1\n2\n3\n"))
    assert source.next_batch(2) == ["1", "2"]
    assert source.next_batch(2**40) == ["3"]
    with pytest.raises(TypeError):
        source.next_batch(-1)
    with pytest.raises(TypeError):
        source.next_batch(target_batch_size=2)


def test_missing_file(tmp_path):
    path = str(tmp_path / "nope.csv")
    with pytest.raises(RuntimeError, match=re.escape(f"Unable to open input file '{path}'")):
        dataset.FileDataSource(path)


@pytest.mark.parametrize("open_folder", [
    lambda path: dataset.FileDataSource(path),
    lambda path: dataset.load_tarn_svm_dataset(path, 4),
    lambda path: dataset.MachIndex.load(path),
])
def test_a_folder_is_not_an_empty_file(open_folder, tmp_path):
    with pytest.raises(RuntimeError, match=re.escape(f"Unable to open input file '{tmp_path}'")):
        open_folder(str(tmp_path))


def test_file_source_keyword(tmp_path):
    source = dataset.FileDataSource(filename=write(tmp_path / "k.csv", b"z"))
    assert source.next_line() == "z"
    assert isinstance(source, dataset.DataSource)


class Lines(dataset.DataSource):
    def __init__(self, lines):
        super().__init__()
        self.lines = lines
        self.position = 0

    def next_line(self):
        if self.position == len(self.lines):
            return None
        self.position += 1
        return self.lines[self.position - 1]


@pytest.mark.parametrize("method, name", [
    ("next_line", "next_line"),
    ("next_batch", "next_batch"),
    ("resource_name", "resource_name"),
    ("restart", "restart"),
])
def test_missing_override_names_the_pure_virtual(method, name):
    class Empty(dataset.DataSource):
        def __init__(self):
            super().__init__()

    args = (3,) if method == "next_batch" else ()
    message = f'Tried to call pure virtual function "DataSource::{name}"'
    with pytest.raises(RuntimeError, match=re.escape(message)):
        getattr(Empty(), method)(*args)


def test_python_subclass_overrides_are_used():
    source = Lines(["a", "b"])
    assert source.next_line() == "a"
    # Methods the subclass does not define reach the trampoline.
    with pytest.raises(RuntimeError, match=re.escape('"DataSource::next_batch"')):
        source.next_batch(1)


def test_subclass_without_base_init_is_refused():
    class NoInit(dataset.DataSource):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        NoInit()


def test_cold_start_source_is_a_data_source_without_constructor():
    assert issubclass(dataset.ColdStartDataSource, dataset.DataSource)
    assert "next_line" not in vars(dataset.ColdStartDataSource)
    with pytest.raises(TypeError):
        dataset.ColdStartDataSource()


def test_registration_order():
    names = [n for n in vars(dataset) if n.endswith("DataSource")]
    assert names == ["DataSource", "ColdStartDataSource", "FileDataSource"]
