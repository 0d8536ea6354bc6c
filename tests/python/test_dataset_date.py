import pytest

from _lumora import dataset, dataset_internal


def test_date_describes_itself():
    block = dataset.blocks.Date(col=0)
    assert (block.feature_dim(), block.is_dense()) == (77, False)
    assert isinstance(block, dataset_internal.Block)
    assert not isinstance(block, dataset_internal.AbstractCategoricalBlock)


def test_dense_array_describes_itself():
    block = dataset.blocks.DenseArray(start_col=2, dim=3)
    assert (block.feature_dim(), block.is_dense()) == (3, True)
    assert isinstance(block, dataset_internal.Block)


@pytest.mark.parametrize("start_col, dim", [(0, 0), (2**32 - 1, 2)])
def test_dense_array_rejects_empty_or_overflowing_runs(start_col, dim):
    with pytest.raises(ValueError):
        dataset.blocks.DenseArray(start_col=start_col, dim=dim)


def test_date_and_dense_array_docstrings():
    assert dataset.blocks.Date.__doc__ == "Encodes a date column given in YYYY-MM-DD format."
    assert dataset.blocks.DenseArray.__doc__ == (
        "Parses a contiguous set of columns as a dense vector segment.")
    assert dataset.blocks.DenseArray.is_dense.__doc__.endswith(
        "Returns true since this is a dense encoding.\n")


def test_blocks_take_their_column_as_an_unsigned_number():
    with pytest.raises(TypeError):
        dataset.blocks.Date(col=-1)
    with pytest.raises(TypeError):
        dataset.blocks.Date(col="a")
