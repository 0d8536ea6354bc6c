import pytest

import _lumora

TT = _lumora.tarn.temporal


def test_functions_return_new_configs():
    first = TT.categorical("item", 5)
    assert isinstance(first, TT.TemporalConfig)
    assert isinstance(TT.categorical("item", 5, column_known_during_inference=True,
                                     use_metadata=True), TT.TemporalConfig)
    assert isinstance(TT.numerical("amount", 7, True), TT.TemporalConfig)
    assert TT.categorical("item", 5) is not first
    assert TT.TemporalConfig.__doc__ == "Base class for temporal feature configs."


def test_submodules_precede_the_model_bindings():
    names = list(vars(_lumora.tarn))
    submodules = ["models", "distributed_preprocessing", "types", "temporal"]
    assert [n for n in names if n in submodules] == submodules
    if "AxmModel" in names:
        assert names.index("temporal") < names.index("AxmModel")


@pytest.mark.parametrize("make", [
    lambda: TT.numerical("a", -1),
    lambda: TT.categorical("a", -1),
    lambda: TT.categorical(1, 5),
    lambda: TT.TemporalConfig(),
])
def test_refusals(make):
    with pytest.raises(TypeError):
        make()
