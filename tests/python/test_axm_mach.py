"""AxmModel with extreme classification: hashed label buckets, documents and feedback."""

import os
import pickle
import re

import numpy as np
import pytest

import _lumora as lm

T, ty = lm.tarn, lm.tarn.types
O = {"input_dim": 10000, "embedding_dimension": 32}
S = {"q": "topic 3 words"}
TYPES = {"q": ty.text(), "id": ty.categorical()}
EXTREME = {"extreme_classification": True, "extreme_output_dim": 500, **O}


def write_csv(path, rows):
    path.write_text("\n".join(rows) + "\n")
    return str(path)


def quiet_options():
    options = T.TrainOptions()
    options.batch_size = 100
    options.verbose = False
    return options


def mach_model(n_target_classes=100, integer_target=True, types=TYPES, **options):
    return T.AxmModel(data_types=types, target="id", n_target_classes=n_target_classes,
                      integer_target=integer_target, options={**EXTREME, **options})


@pytest.fixture(scope="module")
def train_csv(tmp_path_factory):
    rows = ["q,id"] + [f"topic {i} words {j},{i}" for i in range(100) for j in range(3)]
    return write_csv(tmp_path_factory.mktemp("mach") / "train.csv", rows)


@pytest.fixture(scope="module")
def trained(train_csv):
    model = mach_model()
    history = model.train(lm.dataset.FileDataSource(train_csv), learning_rate=0.01, epochs=2,
                          train_metrics=["precision@1", "recall@5", "hash_precision@3", "loss"],
                          options=quiet_options())
    return model, history


def fresh_copy(model):
    return pickle.loads(pickle.dumps(model))


@pytest.mark.parametrize("classes, buckets", [(4999, 4999), (5000, 200), (5001, 200)])
def test_default_bucket_count(classes, buckets):
    options = {"extreme_classification": True, **O}
    model = T.AxmModel(data_types=TYPES, target="id", n_target_classes=classes,
                       integer_target=True, options=options)
    assert model.model_dims()[-1] == buckets


def test_construction_errors():
    with pytest.raises(ValueError, match=re.escape(
            "Option 'integer_target=True' must be specified when using extreme classification "
            "options.")):
        mach_model(integer_target=False)
    with pytest.raises(ValueError, match="rlhf_balancing_samples_per_doc must be greater than 0"):
        mach_model(rlhf=True, rlhf_balancing_samples_per_doc=0)


def test_training_metrics(trained, train_csv):
    model, history = trained
    assert {"train_precision@1", "train_recall@5", "train_hash_precision@3",
            "train_loss"} <= set(history)
    evaluated = model.evaluate(lm.dataset.FileDataSource(train_csv), metrics=["recall@5"],
                               verbose=False)
    assert 0 <= evaluated["val_recall@5"][-1] <= 1
    for name in ["categorical_accuracy", "precision@0"]:
        with pytest.raises(ValueError, match=re.escape(
                f"Invalid metric '{name}'. Please use precision@k, recall@k, or loss.")):
            model.evaluate(lm.dataset.FileDataSource(train_csv), metrics=[name], verbose=False)


def test_prediction_and_access(trained):
    model, _ = fresh_copy(trained[0]), None
    predicted = model.predict(S)
    assert len(predicted) == 5
    scores = [score for _, score in predicted]
    assert scores == sorted(scores, reverse=True)
    assert all(0 <= entity < 100 for entity, _ in predicted)
    assert len(model.predict_batch([S, S])) == 2
    assert len(model.predict_hashes(S)) == 7
    assert len(model.predict_hashes(S, force_non_empty=False, num_hashes=3)) == 3
    assert [len(row) for row in model.predict_hashes_batch([S, S])] == [7, 7]

    cases = [
        (lambda: model.predict(S, return_predicted_class=True),
         "AXM Extreme Classification does not support the return_predicted_class flag."),
        (lambda: model.predict(S, top_k=101),
         "Cannot return more results than the model is trained to predict. Model currently can "
         "predict one of 100 classes."),
        (lambda: model.set_decode_params(0, 25), "Params must not be 0."),
        (lambda: model.set_decode_params(5, 501),
         "Cannot eval with num_buckets_to_eval greater than 500."),
        (lambda: model.get_entity_embedding("a"), "Must use integer label."),
        (lambda: model.get_entity_embedding(10**6), "Invalid entity in index: 1000000."),
        (lambda: model.set_index(lm.dataset.MachIndex(100, 7)),
         "Output range mismatch in new index. Index output range should be 500 but provided an "
         "index with range = 100."),
        (lambda: model.output_correctness([S, S], [0]),
         "Expected one label per sample, but received 1 labels for 2 samples."),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=re.escape(message)):
            call()
    assert len(model.predict(S)) == 5
    model.set_decode_params(2, 50)
    assert len(model.predict(S)) == 2
    assert model.get_entity_embedding(3).shape == (32,)
    correct = model.output_correctness([S], [0])
    assert len(correct) == 1 and 0 <= correct[0] <= 7


@pytest.fixture
def one_thread():
    # Batches this small train faster on one thread than on a team of a loaded machine's threads.
    lm.set_global_num_threads(1)
    yield
    default = len(os.sched_getaffinity(0))
    lm.set_global_num_threads(int(os.environ.get("OMP_NUM_THREADS", default)))


def test_learns_a_separable_task(tmp_path, one_thread):
    # Each entity has two words of its own and 5 of the 100 buckets. A bucket is labelled in one
    # row of 20, so outputs starting at the sigmoid's midpoint map every query to one entity.
    lm.set_seed(1)
    rows = ["q,id"] + [f"w{i}a w{i}b,{i}" for i in range(50) for _ in range(4)]
    model = T.AxmModel(data_types=TYPES, target="id", n_target_classes=50, integer_target=True,
                       options={"extreme_classification": True, "input_dim": 5000,
                                "embedding_dimension": 24, "extreme_output_dim": 100,
                                "extreme_num_hashes": 5})
    options = quiet_options()
    options.batch_size = 32
    history = model.train(lm.dataset.FileDataSource(write_csv(tmp_path / "t.csv", rows)),
                          learning_rate=0.01, epochs=12, train_metrics=["precision@1"],
                          options=options)
    top = [entity for (entity, _), *_ in model.predict_batch(
        [{"q": f"w{i}a w{i}b"} for i in range(50)])]
    assert sum(entity == i for i, entity in enumerate(top)) >= 48
    assert history["train_precision@1"][-1] >= 0.9


def test_introduce_label_and_forget():
    model = mach_model()
    model.introduce_label([{"q": "zebra stripes"}], 7000)
    assert model.predict({"q": "zebra stripes"})[0][0] == 7000
    hashes = list(model.get_index().get_entity_hashes(7000))
    assert len(hashes) == 7
    with pytest.raises(ValueError, match=re.escape(
            "Manually adding a previously seen label: 7000. Please use a new label for any new "
            "insertions.")):
        model.introduce_label([{"q": "other words"}], 7000)
    assert list(model.get_index().get_entity_hashes(7000)) == hashes
    with pytest.raises(ValueError, match="Must use integer label."):
        model.forget("7000")


def test_forgetting_everything_warns_and_predicts_nothing(capfd):
    model = mach_model(n_target_classes=3, extreme_output_dim=50, extreme_num_hashes=3)
    for label in range(3):
        model.forget(label)
    assert capfd.readouterr().out.strip() == (
        "Warning. Every learned class has been forgotten. The model will currently return "
        "nothing on calls to evaluate, predict, or predictBatch.")
    assert model.predict(S) == []
    model.clear_index()
    model.introduce_label([S], 10**6)
    assert model.predict(S)[0][0] == 10**6


@pytest.fixture
def documents_csv(tmp_path):
    rows = ["id,title,body",
            '700,zebra stripes,"black, white and ""striped"" animals of the plains"',
            "3000000000,red apples,sweet fruit that grows on trees in the orchard"]
    return write_csv(tmp_path / "docs.csv", rows)


@pytest.mark.parametrize("fast", [True, False])
def test_introduce_documents(documents_csv, fast):
    model = mach_model(n_target_classes=10)
    model.introduce_documents(lm.dataset.FileDataSource(documents_csv), ["title"], ["body"],
                              fast_approximation=fast, verbose=False)
    index = model.get_index()
    for doc in [700, 3000000000]:
        assert len(index.get_entity_hashes(doc)) == 7


def test_introduce_documents_errors(tmp_path):
    bad = write_csv(tmp_path / "bad.csv", ["id,title,body", "-1,a title,a body"])
    model = mach_model(n_target_classes=10)
    with pytest.raises(ValueError, match=re.escape("'-1'")):
        model.introduce_documents(lm.dataset.FileDataSource(bad), ["title"], ["body"],
                                  fast_approximation=True, verbose=False)
    two_texts = mach_model(types={"q": ty.text(), "r": ty.text(), "id": ty.categorical()})
    with pytest.raises(ValueError, match=re.escape(
            "Introducing documents can only be used when AXM is configured with a single text "
            "input column and target column. The current model is configured with 2 input "
            "columns.")):
        two_texts.introduce_documents(lm.dataset.FileDataSource(bad), ["title"], ["body"])


def test_introduce_document_gets_its_buckets():
    model = mach_model(n_target_classes=10)
    model.introduce_document({"title": "zebra stripes", "body": "black and white animals"},
                             ["title"], ["body"], 42)
    assert len(model.get_index().get_entity_hashes(42)) == 7


def test_feedback(capfd):
    model = mach_model(n_target_classes=10)
    pair = [(S, {"q": "another text"})]
    with pytest.raises(RuntimeError, match=re.escape(
            "This model was not configured to support rlhf. Please pass {'rlhf': True} in the "
            "model options or call enable_rlhf().")):
        model.associate(pair, n_buckets=7)
    with pytest.raises(ValueError):
        mach_model(n_target_classes=10).enable_rlhf(10, 0)

    model.enable_rlhf()
    with pytest.raises(RuntimeError, match=re.escape(
            "Cannot call associate before training, coldstarting, or introducing documents.")):
        model.associate(pair, n_buckets=7)
    before = model.get_parameters()
    model.associate(pair, n_buckets=7, n_balancing_samples=0)
    after = model.get_parameters()
    assert not np.array_equal(before, after)

    with pytest.raises(ValueError, match=re.escape("Invalid entity in index: 123456.")):
        model.upvote([(S, 123456)])
    assert np.array_equal(model.get_parameters(), after)
    model.upvote([(S, 3)], n_balancing_samples=0)

    capfd.readouterr()
    model.enable_rlhf()
    assert capfd.readouterr().out == "rlhf already enabled.\n"


def test_associate_train_warns_about_entity_metrics(train_csv, capfd):
    model = mach_model()
    pair = [(S, {"q": "topic 4 words"})]
    warning = ("Warning: using precision/recall with associate_train can cause skewed results "
               "since the association samples may not have a true label.")
    for metrics, warns in [(["precision@1"], True), (["hash_precision@1", "loss"], False)]:
        capfd.readouterr()
        history = model.associate_train_data_source(
            lm.dataset.FileDataSource(train_csv), pair, n_buckets=7, n_association_samples=4,
            learning_rate=0.001, epochs=1, metrics=metrics, options=quiet_options())
        assert (warning in capfd.readouterr().err) == warns
        assert {f"train_{name}" for name in metrics} <= set(history)


def test_saved_and_pickled_with_a_filled_sampler(train_csv, tmp_path):
    model = mach_model(rlhf=True, rlhf_balancing_docs=20, rlhf_balancing_samples_per_doc=2)
    model.train(lm.dataset.FileDataSource(train_csv), learning_rate=0.01, epochs=1,
                options=quiet_options())
    path = str(tmp_path / "mach.axm")
    model.save(path)
    for copy in [T.AxmModel.load(path), fresh_copy(model)]:
        assert copy.predict(S) == model.predict(S)
        assert copy.predict_hashes(S).tolist() == model.predict_hashes(S).tolist()
    # The loaded store answers balancing draws.
    loaded = T.AxmModel.load(path)
    loaded.associate([(S, {"q": "topic 5 words"})], n_buckets=7, n_balancing_samples=2,
                     epochs=1)
    # A cut pickle is refused, wherever the cut falls.
    state = model.__getstate__()
    for cut in [len(state) - 3, len(state) // 2]:
        with pytest.raises(RuntimeError):
            T.AxmModel.__new__(T.AxmModel).__setstate__(state[:cut])


def test_set_model_keeps_the_bucket_output(trained):
    model = trained[0]
    other = mach_model()
    other._set_model(model._get_model())
    assert other.predict(S) == model.predict(S)
    with pytest.raises(ValueError, match=re.escape("Label dim mismatch in set_model.")):
        other._set_model(T.AxmModel(data_types=TYPES, target="id", n_target_classes=500,
                                    integer_target=True, options=O)._get_model())


def test_cold_start_fills_the_balancing_store(tmp_path):
    rows = ["id,title,body"] + [f"{i},title {i},body text number {i} with words" for i in range(20)]
    model = mach_model(n_target_classes=20, rlhf=True)
    history = model.cold_start(lm.dataset.FileDataSource(write_csv(tmp_path / "c.csv", rows)),
                               ["title"], ["body"], learning_rate=0.01, epochs=1,
                               train_metrics=["loss"], val_data=None, val_metrics=[],
                               callbacks=[], options=quiet_options())
    assert len(history["train_loss"]) == 1
    assert isinstance(model.get_cold_start_meta_data(), T.distributed_preprocessing.ColdStartMetaData)
    model.associate([(S, {"q": "title 3"})], n_buckets=7, n_balancing_samples=3, epochs=1)
