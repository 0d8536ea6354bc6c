import pickle
import re
import types

import pytest

import _lumora as L

NEVER_INITIALISED = ("This object was never initialised: create it with its constructor, load or "
                     "a pickle.")
CONSTRUCTORS = {"__init__", "__setstate__", "__new__"}


def bound_classes():
    """Every class of the module: those reachable from `_lumora` and its submodules, with the
    classes nested in them, and the iterator classes that only instances hand out."""
    found, seen = {}, set()

    def visit(scope):
        for value in vars(scope).values():
            if isinstance(value, types.ModuleType):
                if value.__name__.startswith(scope.__name__ + ".") and value not in seen:
                    seen.add(value)
                    visit(value)
            elif isinstance(value, type) and type(value).__name__ == "pybind11_type":
                if value not in found.values():
                    found[f"{value.__module__}.{value.__qualname__}"] = value
                    visit(value)

    visit(L)
    entries = type(iter(L.data.ColumnMap({"a": L.data.columns.TokenColumn([1], 2)})))
    found["data.ColumnMap.__iter__()"] = entries
    return found


CLASSES = bound_classes()


def bound_methods(cls):
    """Names of the instance methods of `cls` and its bound bases, constructors aside."""
    return sorted({name for klass in cls.__mro__ if type(klass).__name__ == "pybind11_type"
                   for name, value in vars(klass).items()
                   if type(value).__name__ == "instancemethod" and name not in CONSTRUCTORS})


def bound_properties(cls):
    """Name -> whether it can be set, for the instance properties of `cls` and its bound bases."""
    return {name: value.fset is not None for klass in cls.__mro__
            if type(klass).__name__ == "pybind11_type"
            for name, value in vars(klass).items() if type(value) is property}


def refused(call):
    with pytest.raises(TypeError, match=re.escape(NEVER_INITIALISED)) as error:
        call()
    assert str(error.value) == NEVER_INITIALISED


def test_the_walk_finds_the_classes():
    assert len(CLASSES) > 100
    for name in ["tarn_v2.nn.Model", "data.columns.TokenColumn", "tarn.types.categorical",
                 "data.transformations.ToTokens", "data.ColumnMapIterator",
                 "tarn.temporal.TemporalConfig", "tarn.nn.Model"]:
        assert f"_lumora.{name}" in CLASSES, name


# Every bound method, builtin hook and property of every class, with `self` never initialised.
@pytest.mark.parametrize("name", sorted(CLASSES))
def test_every_method_refuses_an_uninitialised_self(name):
    cls = CLASSES[name]
    instance = cls.__new__(cls)
    for method_name in bound_methods(cls):
        refused(getattr(instance, method_name))
    for property_name, settable in bound_properties(cls).items():
        refused(lambda: getattr(instance, property_name))
        if settable:
            refused(lambda: setattr(instance, property_name, None))
    for hook, builtin in [("__str__", str), ("__repr__", repr), ("__len__", len),
                          ("__iter__", iter), ("__call__", lambda x: x())]:
        if hook in bound_methods(cls):
            refused(lambda: builtin(instance))


def signature_uses():
    """(label, callable, parameter index, class name, parameter text) for every parameter of a
    module function, constructor or static method whose type is a class of the module, alone or
    inside a list or dict."""
    functions = []
    seen = set()

    def visit(scope):
        for key, value in vars(scope).items():
            if isinstance(value, types.ModuleType):
                if value.__name__.startswith(scope.__name__ + ".") and value not in seen:
                    seen.add(value)
                    visit(value)
            elif type(value).__name__ == "builtin_function_or_method":
                functions.append((f"{scope.__name__}.{key}", value, value, False))

    visit(L)
    for name, cls in CLASSES.items():
        for key, value in vars(cls).items():
            if key == "__init__" or isinstance(value, staticmethod):
                constructor = key == "__init__"
                functions.append((f"{name}.{key}", getattr(cls, key),
                                  cls if constructor else getattr(cls, key), constructor))
    uses = []
    for label, function, target, is_constructor in functions:
        for line in (function.__doc__ or "").splitlines():
            match = re.match(r"^(?:\d+\. )?\w+\((.*)\) -> ", line)
            if not match:
                continue
            params = re.split(r", (?=\w+: )", match.group(1))[1 if is_constructor else 0:]
            for index, param in enumerate(params):
                for class_name in re.findall(r"_lumora\.[\w.]+", param.partition(": ")[2]):
                    if class_name in CLASSES:
                        uses.append((label, target, index, class_name, param))
    return uses


USES = signature_uses()


def test_every_argument_position_that_takes_a_class_refuses_an_uninitialised_one():
    assert len(USES) > 20
    for label, target, index, class_name, param in USES:
        cls = CLASSES[class_name]
        uninitialised = cls.__new__(cls)
        value = ({"key": [uninitialised]} if "Mapping[" in param
                 else [uninitialised] if "Sequence[" in param else uninitialised)
        with pytest.raises(TypeError) as error:
            target(*[None] * index, value)
        assert str(error.value) == NEVER_INITIALISED, (label, index, param)


def fresh(cls):
    return cls.__new__(cls)


D, T, T2 = L.data, L.tarn, L.tarn_v2


def v2_model(make_model_file):
    return T2.nn.Model.load(make_model_file("fc.json", "4"))


def csv_iterator(tmp_path):
    (tmp_path / "a.csv").write_text("a\n1\n")
    return D.ColumnMapIterator(L.dataset.FileDataSource(str(tmp_path / "a.csv")), ",")


# Uses with every other argument valid, so that the uninitialised one is the one converted: by
# reference, as a shared object, by keyword, and inside lists, dicts and dicts of lists.
ARGUMENT_CASES = {
    "shared model": lambda make, tmp: T.DistributedTrainingWrapper(
        fresh(T.nn.Model), T.TrainConfig(0.01, 1), 0),
    "shared model by keyword": lambda make, tmp: T2.train.DistributedTrainingWrapper(
        model=fresh(T2.nn.Model), train_config=T.TrainConfig(0.01, 1), worker_id=0),
    "config by reference": lambda make, tmp: T2.train.DistributedTrainingWrapper(
        v2_model(make), fresh(T.TrainConfig), 0),
    "trainer model": lambda make, tmp: T2.train.Trainer(fresh(T2.nn.Model)),
    "column map iterator": lambda make, tmp: D.Loader(
        fresh(D.ColumnMapIterator), D.transformations.ToTokens("a", "a", dim=10), None,
        [("a", None)], [], 4),
    "loader state": lambda make, tmp: D.Loader(
        csv_iterator(tmp), D.transformations.ToTokens("a", "a", dim=10),
        fresh(D.transformations.State), [("a", None)], [], 4),
    "transformed columns": lambda make, tmp: D.transformations.ToTokens("a", "a", dim=10)(
        fresh(D.ColumnMap)),
    "column in a dict": lambda make, tmp: D.ColumnMap({"a": fresh(D.columns.TokenColumn)}),
    "node in a list": lambda make, tmp: T.nn.Concatenate()(
        [T.nn.FullyConnected(3, "relu"), fresh(T.nn.FullyConnected)]),
    "column type in a dict": lambda make, tmp: T.AxmModel(
        data_types={"a": fresh(T.types.categorical), "b": T.types.categorical()}, target="b",
        n_target_classes=2),
    "temporal config in a dict of lists": lambda make, tmp: T.AxmModel(
        data_types={"user": T.types.categorical(), "item": T.types.categorical(),
                    "day": T.types.date()},
        temporal_tracking_relationships={"user": ["item", fresh(T.temporal.TemporalConfig)]},
        target="item", n_target_classes=2),
    "pickled": lambda make, tmp: pickle.dumps(fresh(T.TrainConfig)),
}


@pytest.mark.parametrize("case", sorted(ARGUMENT_CASES))
def test_typical_uses_as_an_argument_are_refused(case, make_model_file, tmp_path):
    refused(lambda: ARGUMENT_CASES[case](make_model_file, tmp_path))


def test_constructors_loads_and_pickles_still_initialise_a_fresh_instance():
    config = fresh(T.TrainConfig)
    config.__init__(0.01, 3)
    assert config.num_epochs() == 3
    state = T.TrainConfig(0.5, 7).__getstate__()
    restored = fresh(T.TrainConfig)
    restored.__setstate__(state)
    assert restored.num_epochs() == 7
    assert pickle.loads(pickle.dumps(restored)).num_epochs() == 7
    # A constructor that fails leaves the instance uninitialised, with its own error.
    column = fresh(D.columns.TokenColumn)
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        column.__init__("not a list")
    refused(lambda: len(column))
