import pytest

from _lumora import dataset, dataset_internal


def test_numerical_id_describes_itself():
    block = dataset.blocks.NumericalId(col=0, n_classes=10, delimiter=None)
    assert block.feature_dim() == 10
    assert block.is_dense() is False
    assert isinstance(block, dataset_internal.AbstractCategoricalBlock)
    assert isinstance(block, dataset_internal.Block)
    # The abstract bases answer for the concrete block too.
    assert dataset_internal.AbstractCategoricalBlock.feature_dim(block) == 10
    assert dataset_internal.Block.is_dense(block) is False


@pytest.mark.parametrize("delimiter", [",", " ", "\xff"])
def test_numerical_id_takes_a_one_character_delimiter(delimiter):
    block = dataset.blocks.NumericalId(2, 5, delimiter)
    assert block.feature_dim() == 5


def test_numerical_id_defaults_to_no_delimiter():
    assert dataset.blocks.NumericalId(col=1, n_classes=3).feature_dim() == 3


@pytest.mark.parametrize("delimiter", ["", "ab"])
def test_numerical_id_rejects_bad_delimiters(delimiter):
    with pytest.raises(ValueError):
        dataset.blocks.NumericalId(col=0, n_classes=10, delimiter=delimiter)


def test_numerical_id_rejects_zero_classes():
    with pytest.raises(ValueError, match="at least 1"):
        dataset.blocks.NumericalId(col=0, n_classes=0)


@pytest.mark.parametrize("kwargs", [dict(col=-1, n_classes=3), dict(col=0, n_classes=2**32)])
def test_numerical_id_takes_unsigned_32_bit_integers(kwargs):
    with pytest.raises(TypeError):
        dataset.blocks.NumericalId(**kwargs)


def test_abstract_categorical_block_has_no_constructor():
    with pytest.raises(TypeError):
        dataset_internal.AbstractCategoricalBlock()


def test_categorical_docstrings():
    assert dataset_internal.AbstractCategoricalBlock.__doc__ == (
        "A block that encodes categorical features (e.g. a numerical ID or an identification "
        "string).")
    assert dataset.blocks.NumericalId.__doc__ == (
        "A block that encodes categories represented as numerical IDs.")
    assert "Constructor." in dataset.blocks.NumericalId.__init__.__doc__
