import pytest

from _lumora import dataset, dataset_internal


@pytest.mark.parametrize("dense", [True, False])
def test_mock_block_describes_itself(dense):
    block = dataset_internal.MockBlock(column=0, dense=dense)
    assert (block.feature_dim(), block.is_dense()) == (1, dense)
    assert isinstance(block, dataset_internal.Block)
    # The base's methods answer for the concrete block as well.
    assert dataset_internal.Block.feature_dim(block) == 1


def test_mock_block_takes_unsigned_columns_only():
    with pytest.raises(TypeError):
        dataset_internal.MockBlock(column=-1, dense=True)


@pytest.mark.parametrize("cls", [dataset.Explanation, dataset_internal.Block])
def test_classes_without_python_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_submodules_exist():
    assert dataset.blocks.__name__ == "_lumora.dataset.blocks"
    assert "Block abstract class." in dataset_internal.Block.__doc__
    assert dataset.Explanation.keyword.__doc__ == (
        "A brief description of the value in this column.")
