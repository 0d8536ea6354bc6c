import re

import pytest

import _lumora as L

nn = L.tarn_v2.nn
tr = L.tarn_v2.train
cb = L.tarn_v2.train.callbacks


@pytest.fixture
def model(make_model_file):
    """Dense input 4 → dense fully connected 3, softmax → categorical cross-entropy."""
    return nn.Model.load(make_model_file("fc.json", "4"))


def keyword_defaults(function):
    """Keyword → default text (None when required) from a bound function's signature line."""
    signature = function.__doc__.splitlines()[0]
    params = signature[signature.index("(") + 1:signature.rindex(")")].split(", ")[1:]
    defaults = {}
    for param in params:
        name, _, rest = param.partition(": ")
        defaults[name] = rest.split(" = ")[1] if " = " in rest else None
    return defaults


def pure_virtual(name):
    return re.escape(f'Tried to call pure virtual function "DistributedComm::{name}"')


# --- Trainer -------------------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs", [{}, {"freeze_hash_tables_epoch": None},
                                    {"freeze_hash_tables_epoch": 0},
                                    {"freeze_hash_tables_epoch": 2**32 - 1}])
def test_trainer_constructs_with_an_optional_freeze_epoch(model, kwargs):
    assert isinstance(tr.Trainer(model=model, **kwargs), tr.Trainer)


@pytest.mark.parametrize("args", [(-1,), (2**32,), (1.5,), ("1",)])
def test_trainer_refuses_a_freeze_epoch_that_is_not_a_u32(model, args):
    with pytest.raises(TypeError):
        tr.Trainer(model, *args)


@pytest.mark.parametrize("not_a_model", [None, 3, cb.Callback()])
def test_trainer_refuses_anything_but_a_model(not_a_model):
    with pytest.raises(TypeError):
        tr.Trainer(not_a_model)


def test_trainer_offers_nothing_but_construction(model):
    assert [name for name in dir(tr.Trainer) if not name.startswith("_")] == []
    assert tr.Trainer.__doc__ is None
    assert tr.Communication.__doc__ is None
    assert tr.TrainState.__doc__ is None


# --- Communication -------------------------------------------------------------------------------
# Calling an operation through the base class goes through the native virtual call, so it reaches
# the trampoline exactly as the trainer does.


def test_bare_communication_reports_both_operations_as_pure_virtual(model):
    comm = tr.Communication()
    with pytest.raises(RuntimeError, match=pure_virtual("communicate")):
        comm.communicate(model)
    with pytest.raises(RuntimeError, match=pure_virtual("min_num_batches")):
        comm.min_num_batches(5)


def test_subclass_defining_only_communicate_receives_the_shared_model(model):
    class Exchange(tr.Communication):
        def __init__(self):
            super().__init__()
            self.received = []

        def communicate(self, model):
            self.received.append(model)
            return "ignored"

    comm = Exchange()
    assert tr.Communication.communicate(comm, model) is None
    assert len(comm.received) == 1 and comm.received[0] is model
    with pytest.raises(RuntimeError, match=pure_virtual("min_num_batches")):
        tr.Communication.min_num_batches(comm, 5)


def test_min_num_batches_answers_pass_as_u64():
    class Agree(tr.Communication):
        def min_num_batches(self, num_batches):
            self.asked = num_batches
            return num_batches - 2 if num_batches < 2**40 else 2**64 - 1

    comm = Agree()
    assert tr.Communication.min_num_batches(comm, 5) == 3
    assert comm.asked == 5 and type(comm.asked) is int
    assert tr.Communication.min_num_batches(comm, 2**63) == 2**64 - 1


@pytest.mark.parametrize("answer", [-1, 2.0, "3", None, 2**64])
def test_min_num_batches_answer_that_is_not_a_u64_is_a_cast_error(answer):
    class Bad(tr.Communication):
        def min_num_batches(self, num_batches):
            return answer

    with pytest.raises(RuntimeError, match="Unable to cast"):
        tr.Communication.min_num_batches(Bad(), 5)


def test_python_exception_of_a_communicator_passes_through(model):
    class Failing(tr.Communication):
        def communicate(self, model):
            raise KeyError("peer lost")

    with pytest.raises(KeyError, match="peer lost"):
        tr.Communication.communicate(Failing(), model)


def test_communication_refuses_wrong_argument_types(model):
    comm = tr.Communication()
    with pytest.raises(TypeError):
        comm.communicate(None)
    with pytest.raises(TypeError):
        comm.min_num_batches(-1)


# --- TrainState ----------------------------------------------------------------------------------


def test_train_state_comes_only_from_a_run():
    with pytest.raises(TypeError, match="No constructor defined"):
        tr.TrainState()
    assert isinstance(tr.TrainState.learning_rate, property)
    assert tr.TrainState.learning_rate.fset is not None
    assert callable(tr.TrainState.stop_training) and callable(tr.TrainState.batches_in_dataset)


# --- Callback ------------------------------------------------------------------------------------


def test_unbound_callback_has_no_model_state_or_history():
    c = cb.Callback()
    assert c.model is None and c.train_state is None and c.history == {}
    # A fresh dictionary at every read.
    c.history["loss"] = [1.0]
    assert c.history == {}


def test_callback_properties_are_read_only():
    c = cb.Callback()
    for name in ("model", "train_state", "history"):
        with pytest.raises(AttributeError):
            setattr(c, name, None)


def test_python_subclasses_are_callbacks_with_the_same_properties():
    class OnlyEpochEnd(cb.Callback):
        def on_epoch_end(self):
            self.train_state.stop_training()

    class WithInit(cb.Callback):
        def __init__(self, metric):
            super().__init__()
            self.metric = metric

    for c in (OnlyEpochEnd(), WithInit("val_loss")):
        assert isinstance(c, cb.Callback)
        assert c.model is None and c.train_state is None and c.history == {}


def test_subclass_that_skips_base_init_is_refused():
    class NoInit(cb.Callback):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="__init__"):
        NoInit()


# --- Ready-made callbacks ------------------------------------------------------------------------

KEYWORD_DEFAULTS = {
    cb.ReduceLROnPlateau: {"metric": None, "patience": "10", "cooldown": "0",
                           "decay_factor": "0.1", "threshold": "0.001",
                           "relative_threshold": "True", "maximize": "True", "min_lr": "0"},
    cb.Overfitting: {"metric": None, "threshold": "0.97", "maximize": "True"},
    cb.LinearLR: {"start_factor": "1.0", "end_factor": "0.3333333333333333", "total_iters": "5",
                  "batch_level_steps": "False"},
    cb.MultiStepLR: {"gamma": None, "milestones": None, "batch_level_steps": "False"},
    cb.CosineAnnealingWarmRestart: {"initial_restart_iter": "4",
                                    "iter_restart_multiplicative_factor": "1", "min_lr": "0.0",
                                    "batch_per_step": "False"},
}


@pytest.mark.parametrize("cls", list(KEYWORD_DEFAULTS), ids=lambda cls: cls.__name__)
def test_constructor_keywords_and_defaults(cls):
    assert keyword_defaults(cls.__init__) == KEYWORD_DEFAULTS[cls]


@pytest.mark.parametrize("make", [
    lambda: cb.ReduceLROnPlateau("val_loss"),
    lambda: cb.ReduceLROnPlateau("val_loss", 3, 1, 0.5, 0.0, False, False, 1e-4),
    lambda: cb.Overfitting("train_loss", threshold=0.2, maximize=False),
    lambda: cb.LinearLR(),
    lambda: cb.LinearLR(0.5, 1.0, 4, True),
    lambda: cb.MultiStepLR(0.5, [2, 4]),
    lambda: cb.MultiStepLR(gamma=0.5, milestones=[2, 4], batch_level_steps=False),
    lambda: cb.MultiStepLR(0.1, []),
    lambda: cb.CosineAnnealingWarmRestart(),
    lambda: cb.CosineAnnealingWarmRestart(2, 2, 0.0, True),
])
def test_ready_made_callbacks_construct_unbound(make):
    c = make()
    assert c.model is None and c.train_state is None and c.history == {}


@pytest.mark.parametrize("make, message", [
    (lambda: cb.ReduceLROnPlateau("val_loss", patience=0), "Patience must be > 0."),
    # The patience check comes first.
    (lambda: cb.ReduceLROnPlateau("val_loss", patience=0, decay_factor=2.0),
     "Patience must be > 0."),
    (lambda: cb.ReduceLROnPlateau("val_loss", decay_factor=0.0),
     "Decay factor must be in the range (0, 1)."),
    (lambda: cb.ReduceLROnPlateau("val_loss", decay_factor=1.0, threshold=-1.0),
     "Decay factor must be in the range (0, 1)."),
    (lambda: cb.ReduceLROnPlateau("val_loss", threshold=-0.001), "Threshold must be >= 0."),
    (lambda: cb.CosineAnnealingWarmRestart(initial_restart_iter=0),
     "initial_restart_iter must be > 0."),
    (lambda: cb.CosineAnnealingWarmRestart(iter_restart_multiplicative_factor=0),
     "iter_restart_multiplicative_factor must be > 0."),
])
def test_engine_checks_reach_python_as_value_errors(make, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        make()


@pytest.mark.parametrize("make", [
    lambda: cb.ReduceLROnPlateau("val_loss", patience=-1),
    lambda: cb.ReduceLROnPlateau("val_loss", decay_factor="0.5"),
    lambda: cb.ReduceLROnPlateau(3),
    lambda: cb.ReduceLROnPlateau(),
    lambda: cb.Overfitting("val_loss", freeze_hash_tables=False),
    lambda: cb.LinearLR(total_iters=-5),
    lambda: cb.MultiStepLR(0.5),
    lambda: cb.MultiStepLR(0.5, [2, -4]),
    lambda: cb.MultiStepLR(0.5, [2**32]),
    lambda: cb.CosineAnnealingWarmRestart(initial_restart_iter=2**32),
    lambda: cb.CosineAnnealingWarmRestart(min_lr="0"),
])
def test_wrong_argument_types_are_type_errors(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("cls, is_scheduler", [
    (cb.ReduceLROnPlateau, False), (cb.Overfitting, False), (cb.LinearLR, True),
    (cb.MultiStepLR, True), (cb.CosineAnnealingWarmRestart, True),
])
def test_class_hierarchy(cls, is_scheduler):
    assert issubclass(cls, cb.Callback)
    assert issubclass(cls, cb.LearningRateScheduler) == is_scheduler


def test_linear_lr_is_a_scheduler_and_a_callback():
    assert isinstance(cb.LinearLR(), cb.LearningRateScheduler)
    assert isinstance(cb.LinearLR(), cb.Callback)


def test_learning_rate_scheduler_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined"):
        cb.LearningRateScheduler()


def test_schedule_docstrings():
    # pybind11 puts the signature line before a constructor's text and a line feed after it.
    assert cb.LinearLR.__init__.__doc__.endswith(
        "\n\nLinearLR scheduler changes the learning rate linearly by a small multiplicative factor "
        "until the number of epochs reaches the total iterations.\n\n")
    assert cb.MultiStepLR.__doc__ == (
        "The Multi-step learning rate scheduler changesthe learning rate by a factor of gamma for "
        "every milestonespecified in the vector of milestones. \n")
    assert cb.CosineAnnealingWarmRestart.__doc__ == (
        "The cosine annealing warm restart LR scheduler decays the learning rate until the "
        "specified number of epochs (current_restart_iter) following a cosine schedule and next "
        "restarts occurs after current_restart_iter * iter_restart_multiplicative_factor")
