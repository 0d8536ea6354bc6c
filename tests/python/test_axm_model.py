import pytest


def test_train_options_defaults_and_fresh_seeds(lumora):
    options = lumora.tarn.TrainOptions()
    assert (
        options.batch_size,
        options.max_in_memory_batches,
        options.steps_per_validation,
        options.sparse_validation,
        options.verbose,
        options.logging_interval,
    ) == (None, None, None, False, True, None)
    assert isinstance(options.shuffle_config, lumora.dataset.ShuffleConfig)


def test_train_options_properties_round_trip(lumora):
    options = lumora.tarn.TrainOptions()
    options.batch_size = 512
    options.max_in_memory_batches = 4294967295
    options.steps_per_validation = 10
    options.sparse_validation = True
    options.verbose = False
    options.logging_interval = 3
    assert (
        options.batch_size,
        options.max_in_memory_batches,
        options.steps_per_validation,
        options.sparse_validation,
        options.verbose,
        options.logging_interval,
    ) == (512, 4294967295, 10, True, False, 3)
    options.batch_size = None
    assert options.batch_size is None


def test_shuffle_config_takes_only_shuffle_configs(lumora):
    options = lumora.tarn.TrainOptions()
    options.shuffle_config = lumora.dataset.ShuffleConfig(10, 7)
    with pytest.raises(TypeError):
        options.shuffle_config = 3


@pytest.mark.parametrize("field", ["batch_size", "max_in_memory_batches"])
@pytest.mark.parametrize(
    "bad, error", [("x", TypeError), (-1, TypeError), (0, ValueError), (2**32, ValueError)]
)
def test_batch_counts_refuse_what_32_bits_cannot_hold(lumora, field, bad, error):
    options = lumora.tarn.TrainOptions()
    with pytest.raises(error) as raised:
        setattr(options, field, bad)
    if error is ValueError:
        assert str(raised.value) == (
            f"{field} must be between 1 and 4294967295, but received {bad}."
        )
    assert getattr(options, field) is None


def test_validation_is_read_only(lumora):
    validation = lumora.tarn.Validation("f", ["loss"])
    assert (
        validation.filename,
        validation.metrics,
        validation.steps_per_validation,
        validation.sparse_validation,
    ) == ("f", ["loss"], None, False)
    scheduled = lumora.tarn.Validation("f", [], interval=10, use_sparse_inference=True)
    assert (scheduled.steps_per_validation, scheduled.sparse_validation) == (10, True)
    with pytest.raises(AttributeError):
        validation.filename = "g"
    with pytest.raises(TypeError):
        lumora.tarn.Validation("f")
