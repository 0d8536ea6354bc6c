import re

import pytest

import _lumora

tarn = _lumora.tarn
cb = tarn.callbacks


def test_classes_in_order_with_their_bases():
    names = ["Callback", "LRSchedule", "MultiplicativeLR", "ExponentialLR", "MultiStepLR",
             "LambdaSchedule", "LearningRateScheduler", "Overfitting", "ReduceLROnPlateau",
             "EarlyStopCheckpoint"]
    assert [n for n in vars(cb) if not n.startswith("_")] == names
    for schedule in ("MultiplicativeLR", "ExponentialLR", "MultiStepLR", "LambdaSchedule"):
        assert issubclass(getattr(cb, schedule), cb.LRSchedule)
    for callback in ("LearningRateScheduler", "Overfitting", "ReduceLROnPlateau",
                     "EarlyStopCheckpoint"):
        assert issubclass(getattr(cb, callback), cb.Callback)


def test_nothing_abstract_can_be_made():
    class Mine(cb.Callback):
        pass

    for bad in (cb.Callback, Mine, cb.LRSchedule, lambda: cb.LambdaSchedule(3)):
        with pytest.raises(TypeError):
            bad()


def test_config_carries_callbacks_but_does_not_pickle_them(tmp_path):
    callbacks = [
        cb.LearningRateScheduler(cb.MultiStepLR(0.1, [2, 4])),
        cb.LearningRateScheduler(cb.LambdaSchedule(lambda lr, e: lr), batch_level_steps=True),
        cb.LearningRateScheduler(cb.MultiplicativeLR(0.5)),
        cb.LearningRateScheduler(cb.ExponentialLR(0.1)),
        cb.Overfitting("categorical_accuracy"),
        cb.ReduceLROnPlateau("categorical_accuracy", factor=0.5, patience=2, verbose=True),
        cb.EarlyStopCheckpoint(str(tmp_path / "m.tarn"), "categorical_accuracy", time_out=3.5),
    ]
    c = tarn.TrainConfig(0.1, 1).with_callbacks(callbacks)
    with pytest.raises(RuntimeError, match="^Cannot serialize a training config that has "
                                           "callbacks.$"):
        c.__getstate__()


def _arguments(cls):
    """The keyword names and the defaults of the first signature of cls.__init__."""
    signature = cls.__init__.__doc__.splitlines()[0]
    return re.findall(r"(\w+): ", signature)[1:], re.findall(r" = ([^,)]+)", signature)


def test_keywords_defaults_and_docstrings():
    assert "changesthe learning rate" in cb.MultiStepLR.__init__.__doc__
    assert "milestonespecified" in cb.MultiStepLR.__init__.__doc__
    assert "decays the learningrate by" in cb.ExponentialLR.__init__.__doc__
    assert "The Lambda scheduler changes the learning rate depending on a custom lambda " \
           "function." in cb.LambdaSchedule.__init__.__doc__
    assert "\nThis callback overfits the specified training metric to a threshold and\n" \
        in cb.Overfitting.__init__.__doc__
    assert "\nThis callback monitors a validation metric and gives users a means to configure \n" \
        in cb.EarlyStopCheckpoint.__init__.__doc__
    early = cb.EarlyStopCheckpoint.__init__.__doc__
    for argument in ("model_save_path", "monitored_metric", "patience", "max_lr_adjustments",
                     "lr_multiplier", "min_delta", "compare_against", "time_out"):
        assert f" * {argument}:" in early
    assert _arguments(cb.ReduceLROnPlateau) == (
        ["monitored_metric", "factor", "patience", "n_total_lr_updates", "min_delta", "cooldown",
         "verbose"], ["0.2", "10", "10", "0.0", "0", "False"])
    assert _arguments(cb.EarlyStopCheckpoint) == (
        ["model_save_path", "monitored_metric", "patience", "max_lr_adjustments", "lr_multiplier",
         "min_delta", "compare_against", "time_out"],
        ["None", "2", "2", "0.5", "0.0", "'prev'", "None"])
    assert _arguments(cb.LearningRateScheduler) == (["schedule", "batch_level_steps"], ["False"])
    assert _arguments(cb.Overfitting) == (["monitored_metric", "threshold"], ["0.97"])


@pytest.mark.parametrize("make, message", [
    (lambda: cb.EarlyStopCheckpoint("m", patience=0), "Patience should be greater than 0."),
    (lambda: cb.EarlyStopCheckpoint("m", compare_against="Best"),
     "'compare_against' should be one of 'best' or 'prev'."),
    (lambda: cb.EarlyStopCheckpoint("m", lr_multiplier=0), "'lr_multiplier' should be > 0."),
    (lambda: cb.EarlyStopCheckpoint("m", time_out=-1), "'time_out' cannot be negative."),
    (lambda: cb.Overfitting("categorical_accuracy", threshold=-0.5),
     "Invalid threshold -0.500000 for metric categorical_accuracy."),
    (lambda: cb.ReduceLROnPlateau("categorical_accuracy", factor=0), "factor should be > 0."),
    (lambda: cb.ReduceLROnPlateau("categorical_accuracy", min_delta=-0.1),
     "min_delta should be >= 0."),
    (lambda: cb.Overfitting("accuracy"), "'accuracy' is not a valid metric."),
])
def test_construction_errors(make, message):
    with pytest.raises(ValueError) as error:
        make()
    assert str(error.value) == message
