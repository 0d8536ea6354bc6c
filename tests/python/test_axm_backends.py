"""AxmModel over the regression, SVM-format, recurrent, graph and query-reformulation backends."""

import pickle
import re

import numpy as np
import pytest

import _lumora as lm

T, ty = lm.tarn, lm.tarn.types
O = {"input_dim": 10000, "embedding_dimension": 32}


def csv(path, rows):
    path.write_text("\n".join(rows) + "\n")
    return str(path)


def src(path):
    return lm.dataset.FileDataSource(path)


def quiet(batch_size=64):
    options = T.TrainOptions()
    options.batch_size = batch_size
    options.verbose = False
    return options


def reloaded(model, tmp_path, name="m.axm"):
    path = str(tmp_path / name)
    model.save(path)
    return T.AxmModel.load(path)


def assert_temporal_methods_return_none(model):
    assert model.index({"x": "1"}) is None
    assert model.index_batch([{"x": "1"}]) is None
    assert model.reset_temporal_trackers() is None
    assert model.index_metadata("x", {"x": "1"}) is None
    assert model.index_metadata_batch("x", [{"x": "1"}]) is None


# --- regression -------------------------------------------------------------------------------

def regression(range_=(0, 100), **arguments):
    return T.AxmModel(data_types={"x": ty.categorical(), "y": ty.numerical(range=range_)},
                      target="y", options=O, **arguments)


@pytest.fixture(scope="module")
def regression_csv(tmp_path_factory):
    rows = ["x,y"] + ["a,7.3", "b,91.2"] * 100
    return csv(tmp_path_factory.mktemp("reg") / "r.csv", rows)


def test_regression_predicts_bin_centres(regression_csv, tmp_path):
    r = regression()
    r.train(src(regression_csv), learning_rate=0.001, epochs=20, options=quiet(8))
    v = r.predict({"x": "a"})
    assert isinstance(v, float)
    assert (v - 0.5) % 1 == 0 and abs(v - 7.3) <= 2.5
    assert abs(r.predict({"x": "b"}) - 91.2) <= 2.5
    batch = r.predict_batch([{"x": "a"}] * 4)
    assert batch.dtype == np.float32 and batch.shape == (4,) and np.all(batch == v)
    metrics = r.evaluate(src(regression_csv), metrics=["categorical_accuracy"], verbose=False)
    assert "val_categorical_accuracy" in metrics
    assert r.model_dims()[-1] == 100
    assert "y" in r.data_types() and r.get_data_processor() is not None
    assert reloaded(r, tmp_path).predict({"x": "a"}) == v
    assert pickle.loads(pickle.dumps(r)).predict({"x": "b"}) == r.predict({"x": "b"})


def test_regression_bins_follow_range_and_class_count():
    r = regression(range_=(-5, 5), n_target_classes=10)
    centres = {float(v) for v in r.predict_batch([{"x": str(i)} for i in range(50)])}
    assert centres <= {c - 4.5 for c in range(10)}
    assert r.model_dims()[-1] == 10


def test_regression_refusals():
    r = regression()
    with pytest.raises(RuntimeError, match=re.escape(
            "Method 'class_name' is not supported for this type of model.")):
        r.class_name(0)
    with pytest.raises(RuntimeError, match="^Method not supported for the model$"):
        r.set_output_sparsity(0.5)
    for range_, classes in [((5, 5), None), ((10, 0), None), ((0, 100), 0)]:
        with pytest.raises(ValueError):
            regression(range_=range_, n_target_classes=classes)


# --- SVM format -------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def svm_model(tmp_path_factory):
    path = csv(tmp_path_factory.mktemp("svm") / "s.svm",
               ["1 3:0.5 10:1.0", "0 20:1.0 30:0.5"] * 100)
    sv = T.AxmModel(file_format="SVM", n_target_classes=2, input_dim=100, options=O)
    sv.train(src(path), learning_rate=0.001, epochs=10, train_metrics=["categorical_accuracy"],
             options=quiet(8))
    return sv, path


def test_svm_trains_and_predicts(svm_model, tmp_path):
    sv, path = svm_model
    assert sv.predict({"3": "1.5", "10": "0.25"}, return_predicted_class=True) == 1
    assert sv.predict({"20": "1.0", "30": "0.5"}, return_predicted_class=True) == 0
    classes = sv.predict_batch([{"3": "0.5", "10": "1"}, {"20": "1", "30": "0.5"}],
                               return_predicted_class=True)
    assert list(classes) == [1, 0]
    metrics = sv.evaluate(src(path), metrics=["categorical_accuracy"], verbose=False)
    assert metrics["val_categorical_accuracy"][-1] == 1.0
    assert reloaded(sv, tmp_path).predict({"3": "1"}, return_predicted_class=True) == 1
    assert sv.get_data_processor() is None
    with pytest.raises(RuntimeError, match=re.escape(
            "Method 'data_types' is not supported for this type of model.")):
        sv.data_types()
    assert_temporal_methods_return_none(sv)


@pytest.mark.parametrize("sample, error, message", [
    ({"a": "1"}, ValueError, "invalid stoul argument"),
    ({"-1": "1"}, ValueError, "invalid stoul argument"),
    ({"3": "x"}, ValueError, "invalid stof argument"),
    ({"150": "1"}, ValueError, "Found sparse index 150 that exceeded dimension 100."),
    ({"4294967296": "1"}, IndexError, "stoul argument out of range"),
    ({"3abc": "1"}, ValueError, "invalid stoul argument"),
    ({"3": "1.5x"}, ValueError, "invalid stof argument"),
    ({"3": "nan"}, ValueError, "The value 'nan' of feature 3 is not a finite number."),
    ({"3": "inf"}, ValueError, "The value 'inf' of feature 3 is not a finite number."),
])
def test_svm_sample_errors(svm_model, sample, error, message):
    sv, _ = svm_model
    with pytest.raises(error, match=re.escape(message)):
        sv.predict(sample)
    with pytest.raises(error, match=re.escape(message)):
        sv.predict_batch([{"3": "1"}, sample])


# Training read 1e39 as infinity and nan as NaN, while a prediction refused the same text.
@pytest.mark.parametrize("line, text", [("1 3:1e39", "1e39"), ("1 3:nan", "nan"),
                                        ("1 3:abc", "abc")])
def test_svm_training_refuses_values_that_are_not_finite(tmp_path, line, text):
    path = csv(tmp_path / "bad.svm", ["0 20:1.0", line])
    sv = T.AxmModel(file_format="SVM", n_target_classes=2, input_dim=100, options=O)
    message = (f"Record 2 of '{path}': The SVM line '{line}' has the feature value '{text}', "
               "which is not a finite number.")
    with pytest.raises(ValueError, match=re.escape(message)):
        sv.train(src(path), learning_rate=0.001, epochs=1, options=quiet(8))


# --- recurrent --------------------------------------------------------------------------------

RECURRENT_TYPES = {"x": ty.categorical(), "s": ty.sequence(max_length=3)}


def recurrent(**arguments):
    return T.AxmModel(data_types=RECURRENT_TYPES, target="s", n_target_classes=3, options=O,
                      **arguments)


@pytest.fixture(scope="module")
def recurrent_model(tmp_path_factory):
    path = csv(tmp_path_factory.mktemp("rec") / "r.csv",
               ["x,s"] + ["k,a b c", "j,c b a", "m,a"] * 50)
    a = recurrent()
    a.train(src(path), learning_rate=0.001, epochs=20, options=quiet(8))
    return a, path


def test_recurrent_predicts_sequences(recurrent_model, tmp_path):
    a, path = recurrent_model
    samples = [{"x": "k"}, {"x": "m"}, {"x": "j"}]
    assert a.predict_batch(samples) == ["a b c", "a", "c b a"]
    assert a.predict({"x": "k"}) == "a b c"
    assert a.predict_batch([]) == []
    assert a.model_dims()[-1] == 12
    assert "val_categorical_accuracy" in a.evaluate(
        src(path), metrics=["categorical_accuracy"], verbose=False)
    assert reloaded(a, tmp_path).predict_batch(samples) == ["a b c", "a", "c b a"]
    assert_temporal_methods_return_none(a)


def test_recurrent_refusals(recurrent_model):
    a, path = recurrent_model
    message = "AXM cannot use sparse inference when doing recurrent classification."
    for call in (lambda: a.predict({"x": "k"}, sparse_inference=True),
                 lambda: a.predict_batch([{"x": "k"}], sparse_inference=True),
                 lambda: a.evaluate(src(path), sparse_inference=True)):
        with pytest.raises(ValueError, match=re.escape(message)):
            call()
    with pytest.raises(ValueError, match=re.escape(
            "AXM with a sequence target currently does not support distributed training.")):
        a.verify_can_distribute()
    with pytest.raises(ValueError, match=re.escape(
            "Must provide max_length for target sequence.")):
        T.AxmModel(data_types={"x": ty.categorical(), "s": ty.sequence()}, target="s",
                   n_target_classes=3, options=O)
    with pytest.raises(ValueError, match=re.escape(
            "AXM does not support temporal tracking when doing recurrent classification.")):
        T.AxmModel(data_types={**RECURRENT_TYPES, "d": ty.date()}, target="s",
                   n_target_classes=3, options=O,
                   temporal_tracking_relationships={"x": ["s"]})


# --- graph ------------------------------------------------------------------------------------

GRAPH_TYPES = {"id": ty.node_id(), "nb": ty.neighbors(),
               "f": ty.numerical(range=(0, 1)), "y": ty.categorical()}


def graph(**arguments):
    values = dict(data_types=GRAPH_TYPES, target="y", n_target_classes=2, integer_target=True)
    values.update(arguments)
    return T.AxmModel(**values)


@pytest.fixture(scope="module")
def graph_csv(tmp_path_factory):
    # Two cliques of ten nodes: class 0 with low features, class 1 with high ones.
    rows = ["id,nb,f,y"]
    for node in range(20):
        group = node // 10
        neighbours = " ".join(str(n) for n in range(group * 10, group * 10 + 10) if n != node)
        rows.append(f"{node},{neighbours},{0.1 + 0.8 * group},{group}")
    return csv(tmp_path_factory.mktemp("graph") / "g.csv", rows)


def test_graph_network_shape():
    g = graph()
    dims = g.model_dims()
    assert dims[:2] == [100000, 4294967295] and dims[-1] == 2
    assert sorted(dims[2:-1]) == [256, 256, 512, 768]


def test_graph_indexes_trains_and_reloads(graph_csv, tmp_path):
    g = graph()
    g.index_nodes(src(graph_csv))
    assert g.predict({"id": "3", "nb": "1 2", "f": "0.1"}).shape == (2,)
    g.clear_graph()
    with pytest.raises(RuntimeError, match=re.escape(
            "The model's stored graph is in an unexpected state: ")):
        g.predict({"id": "3", "nb": "1 2", "f": "0.1"})
    g.train(src(graph_csv), learning_rate=0.001, epochs=5, options=quiet(8))
    samples = [{"id": str(n), "nb": "", "f": "0.1"} for n in range(20)]
    classes = list(g.predict_batch(samples, return_predicted_class=True))
    assert list(reloaded(g, tmp_path).predict_batch(samples, return_predicted_class=True)) == classes
    assert set(g.data_types()) == {"id", "nb", "f", "y"}
    assert_temporal_methods_return_none(g)


# A node id without digits named node 0 (a prediction answered for it, indexing overwrote it),
# and a NaN feature made every prediction NaN.
@pytest.mark.parametrize("row, message", [
    ("x1,1 2,0.5,0", "The node id 'x1' is not an integer from 0 to 4294967295."),
    ("7,1 x,0.5,0", "The neighbour id 'x' is not an integer from 0 to 4294967295."),
    ("7,1 2,nan,0", "The node feature 'nan' is not a finite number."),
])
def test_graph_indexing_refuses_text_it_cannot_read(tmp_path, row, message):
    path = csv(tmp_path / "bad.csv", ["id,nb,f,y", "1,2,0.5,0", row])
    for call in (lambda g: g.index_nodes(src(path)),
                 lambda g: g.train(src(path), learning_rate=0.001, epochs=1, options=quiet(8))):
        with pytest.raises(ValueError, match=re.escape(f"Record 3 of '{path}': {message}")):
            call(graph())


def test_graph_prediction_refuses_a_node_id_it_cannot_read(graph_csv):
    g = graph()
    g.index_nodes(src(graph_csv))
    message = "The node id 'abc' is not an integer from 0 to 4294967295."
    with pytest.raises(ValueError, match=re.escape(message)):
        g.predict({"id": "abc", "nb": "", "f": "0.1"})
    with pytest.raises(ValueError, match=re.escape(message)):
        g.predict_batch([{"id": "1", "nb": "", "f": "0.1"}, {"id": "abc", "nb": "", "f": "0.1"}])


# An integer label without digits trained as class 0.
@pytest.mark.parametrize("label", ["abc", "1.5", "-1", ""])
def test_graph_integer_labels_must_be_whole_numbers(graph_csv, tmp_path, label):
    path = csv(tmp_path / "bad.csv", ["id,nb,f,y", "1,2,0.5,0", f"2,1,0.5,{label}"])
    message = (f"Record 3 of '{path}': The label '{label}' is not an integer from 0 to "
               "4294967295.")
    with pytest.raises(ValueError, match=re.escape(message)):
        graph().train(src(path), learning_rate=0.001, epochs=1, options=quiet(8))


@pytest.mark.parametrize("arguments, error, message", [
    ({"integer_target": False}, RuntimeError,
     "Function not yet implemented: We do not yet support non integer classes on graphs."),
    ({"data_types": {**GRAPH_TYPES, "y": ty.numerical(range=(0, 1))}}, ValueError,
     "Unsupported AXM configuration: numerical target with a graph dataset."),
    ({"data_types": {**GRAPH_TYPES, "y": ty.sequence(max_length=2)}}, ValueError,
     "Unsupported AXM configuration: sequential target with a graph dataset."),
])
def test_graph_refusals(arguments, error, message):
    with pytest.raises(error, match=re.escape(message)):
        graph(**arguments)
