"""AxmModel over the query-reformulation backend."""

import pickle
import random
import re
import string

import pytest

import _lumora as lm

T = lm.tarn


def src(path):
    return lm.dataset.FileDataSource(str(path))


def misspell(phrase, rng):
    i = rng.randrange(len(phrase))
    letter = rng.choice(string.ascii_lowercase)
    kind = rng.choice(["drop", "swap", "add"])
    if kind == "drop":
        return phrase[:i] + phrase[i + 1:]
    if kind == "swap":
        return phrase[:i] + letter + phrase[i + 1:]
    return phrase[:i] + letter + phrase[i:]


def phrases(count, seed):
    rng = random.Random(seed)
    words = ["".join(rng.choice(string.ascii_lowercase) for _ in range(rng.randint(3, 8)))
             for _ in range(2 * count)]
    return [" ".join(rng.sample(words, 2)) for _ in range(count)], rng


def write_rows(path, rows, delimiter=","):
    path.write_text("\n".join(delimiter.join(row) for row in rows) + "\n")
    return path


@pytest.fixture(scope="module")
def training_file(tmp_path_factory):
    """200 correct phrases with two misspellings each, "hello world" with "helo wrld"."""
    good, rng = phrases(199, seed=7)
    rows = [("bad", "good"), ("helo wrld", "hello world"), ("hello wrld", "hello world")]
    for phrase in good:
        rows += [(misspell(phrase, rng), phrase), (misspell(misspell(phrase, rng), rng), phrase)]
    return write_rows(tmp_path_factory.mktemp("qr") / "train.csv", rows)


def quiet():
    options = T.TrainOptions()
    options.verbose = False
    return options


def train(model, path):
    return model.train(src(path), learning_rate=0.001, epochs=1, options=quiet())


@pytest.fixture(scope="module")
def q(training_file):
    model = T.AxmModel(source_column="bad", target_column="good", dataset_size="small")
    assert train(model, training_file) is None
    return model


def test_answers_misspelt_queries(q, training_file):
    phrases_, scores = q.predict({"phrase": "helo wrld"}, top_k=1)
    assert phrases_ == [["hello world"]] and len(scores) == 1 and 0 < scores[0][0]
    assert q.evaluate(src(training_file), top_k=1, verbose=False)["val_recall"][0] >= 0.99

    batch_phrases, batch_scores = q.predict_batch(
        [{"phrase": "hello wrld"}, {"phrase": "HELO WRLD"}, {}], top_k=3)
    assert batch_phrases[0][0] == batch_phrases[1][0] == "hello world"
    assert all(len(row) <= 3 for row in batch_phrases)
    assert [len(row) for row in batch_scores] == [len(row) for row in batch_phrases]
    assert all(a >= b for row in batch_scores for a, b in zip(row, row[1:]))
    assert q.predict_batch([], top_k=2) == ([], [])


def test_untrained_model_answers_nothing():
    empty = T.AxmModel(target_column="good", dataset_size="Small")
    assert empty.predict({"phrase": "anything"}, top_k=5) == ([[]], [[]])


def test_target_column_alone_trains_without_source(training_file, tmp_path):
    # The configured source column is missing from the file: only the targets are indexed.
    targets = write_rows(tmp_path / "targets.csv", [("good",), ("hello world",), ("big cat",)])
    model = T.AxmModel(source_column="bad", target_column="good", dataset_size="small")
    train(model, targets)
    assert model.predict({"phrase": "big cat"}, top_k=1)[0] == [["big cat"]]
    with pytest.raises(ValueError, match=re.escape(
            "Cannot evalate query reformulation without both source and target columns.")):
        model.evaluate(src(targets), top_k=1)


@pytest.mark.parametrize("arguments, message", [
    ({"dataset_size": "huge"},
     "Invalid dataset_size parameter. Must be 'small', 'medium' or 'large'."),
    ({"dataset_size": "small", "options": {"n_grams": [3, 0]}},
     "n_grams argument must contain only positive integers."),
    ({"dataset_size": "small", "options": {"n_grams": "x"}},
     "Expected parameter 'n_grams' to have type List[int]."),
])
def test_construction_refusals(arguments, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        T.AxmModel(source_column="bad", target_column="good", **arguments)


def test_operation_refusals(q, training_file):
    no_top_k = re.escape("top_k is a required argument for query reformulation.")
    for call in [lambda: q.predict({"phrase": "x"}), lambda: q.predict_batch([{"phrase": "x"}]),
                 lambda: q.evaluate(src(training_file))]:
        with pytest.raises(ValueError, match=no_top_k):
            call()
    # Evaluation needs a configured source column even when the file has both columns.
    target_only = T.AxmModel(target_column="good", dataset_size="small")
    with pytest.raises(ValueError, match=re.escape(
            "Cannot evalate query reformulation without both source and target columns.")):
        target_only.evaluate(src(training_file), top_k=1)
    unsupported = re.escape(
        "Method 'accessing underlying model' is not supported for this type of model.")
    for call in [q._get_model, q.model_dims, q.get_parameters]:
        with pytest.raises(RuntimeError, match=unsupported):
            call()
    with pytest.raises(RuntimeError, match=re.escape(
            "Method 'class_name' is not supported for this type of model.")):
        q.class_name(0)
    assert q.get_data_processor() is None


def test_temporal_methods_return_none(q):
    assert q.index({"phrase": "x"}) is None
    assert q.index_batch([{"phrase": "x"}]) is None
    assert q.reset_temporal_trackers() is None
    assert q.index_metadata("phrase", {"phrase": "x"}) is None
    assert q.index_metadata_batch("phrase", [{"phrase": "x"}]) is None


INDEX_CONFIG = {"num_tables": 16, "hashes_per_table": 2, "range": 1000, "hash_fn": "MinHash",
                "reservoir_size": 64}


@pytest.mark.parametrize("config, options", [
    (INDEX_CONFIG, {}),
    ({**INDEX_CONFIG, "hash_fn": "densifiedminhash", "range": {"param_name": "r"}}, {"r": 1000}),
    ({key: value for key, value in INDEX_CONFIG.items() if key != "reservoir_size"}, {}),
])
def test_configured_index_builds_and_answers(scrambled_config, training_file, config, options):
    model = T.AxmModel(source_column="bad", target_column="good", dataset_size="ignored",
                       model_config=scrambled_config(config), options=options)
    train(model, training_file)
    assert model.predict({"phrase": "helo wrld"}, top_k=1)[0] == [["hello world"]]


@pytest.mark.parametrize("config, error, message", [
    ({**INDEX_CONFIG, "hash_fn": "SRP"}, RuntimeError,
     "Function not yet implemented: Unsupported Hash Function. Supported Hash Functions: "
     "DensifiedMinHash, MinHash."),
    ({key: value for key, value in INDEX_CONFIG.items() if key != "range"}, ValueError,
     "Expect object to contain key 'range'."),
    ({**INDEX_CONFIG, "num_tables": {"param_name": "tables"}}, ValueError,
     "No value specified for parameter 'tables'."),
])
def test_configured_index_refusals(scrambled_config, config, error, message):
    with pytest.raises(error, match=re.escape(message)):
        T.AxmModel(target_column="good", dataset_size="small", model_config=scrambled_config(config))


def test_missing_config_file_is_refused(tmp_path):
    path = str(tmp_path / "absent.cfg")
    with pytest.raises(RuntimeError, match=re.escape(f"Unable to open input file '{path}'")):
        T.AxmModel(target_column="good", dataset_size="small", model_config=path)


def test_save_load_and_pickle(tmp_path):
    good, rng = phrases(50, seed=3)
    rows = [("bad", "good")] + [(misspell(p, rng), p) for p in good]
    first = write_rows(tmp_path / "first.csv", rows, delimiter=";")
    model = T.AxmModel(source_column="bad", target_column="good", dataset_size="small",
                       delimiter=";", options={"n_grams": [5]})
    train(model, first)
    path = str(tmp_path / "q.axm")
    model.save(path)
    saved = open(path, "rb").read()
    name = b"lumora::automl::axm::AXMQueryReformulation"
    assert saved[saved.index(name) + len(name):][:2] == b"\x01\x01"

    queries = [{"phrase": row[0]} for row in rows[1:]]
    loaded = T.AxmModel.load(path)
    assert loaded.predict_batch(queries, top_k=3) == model.predict_batch(queries, top_k=3)
    unpickled = pickle.loads(pickle.dumps(model))
    assert unpickled.predict_batch(queries, top_k=3) == model.predict_batch(queries, top_k=3)

    # Training the loaded model again reads ';' files and indexes 5-grams, as queries are
    # featurized: a phrase indexed now is found exactly.
    second = write_rows(tmp_path / "second.csv", [("bad", "good"), ("qwertyuiop", "fresh phrase")],
                        delimiter=";")
    train(loaded, second)
    answer, score = loaded.predict({"phrase": "fresh phrase"}, top_k=1)
    assert answer == [["fresh phrase"]] and score[0][0] >= 1.0
