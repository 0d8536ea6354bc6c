"""An explanation reads the model: a model that explained and then trains equals one that did not."""

import pickle

import numpy as np
import pytest

import _lumora as lm

T, ty = lm.tarn, lm.tarn.types
TYPES = {"text": ty.text(), "label": ty.categorical()}
SAMPLE = {"text": "w3 v5 w4"}
STEP = [{"text": "w1 v7", "label": "c1"}, {"text": "w2 v8 red", "label": "c2"}]


def make_model(n_classes, **options):
    options = {"input_dim": 5000, "embedding_dimension": 16, **options}
    return T.AxmModel(data_types=TYPES, target="label", n_target_classes=n_classes,
                      options=options)


# Eleven classes, each with its own word, whatever the size of the output.
def rows():
    return [{"text": f"w{i % 11} v{(i * 7) % 23}", "label": f"c{i % 11}"} for i in range(400)]


def trained_by_batches(n_classes):
    lm.set_seed(11)
    model = make_model(n_classes)
    data = rows()
    for start in range(0, len(data), 50):
        model.train_batch(data[start:start + 50], learning_rate=0.01)
    return model


def trained_with_frozen_tables(n_classes, tmp_path):
    lm.set_seed(11)
    path = tmp_path / "rows.csv"
    path.write_text("text,label\n" + "".join(f"{r['text']},{r['label']}\n" for r in rows()))
    model = make_model(n_classes)
    options = T.TrainOptions()
    options.batch_size = 50
    options.verbose = False
    # The tables freeze after the first epoch; from then on a training query inserts its labels.
    model.train(lm.dataset.FileDataSource(str(path)), learning_rate=0.01, epochs=2,
                options=options)
    return model


def copy_of(model):
    return pickle.loads(pickle.dumps(model))


def copies(model, tmp_path):
    """Two pairs of equal copies: pickled ones, without Adam state, and checkpointed ones, whose
    Adam moments move the rows that a step's marks name even where the step adds no gradient."""
    path = str(tmp_path / "trained.model")
    model.checkpoint(path)
    return [(copy_of(model), copy_of(model)), (T.AxmModel.load(path), T.AxmModel.load(path))]


def explanation_values(explanations):
    return [(e.column_name, e.keyword, e.percentage_significance) for e in explanations]


def checkpoint_bytes(model, path):
    # A checkpoint holds the parameters, the optimizer state and the training counters.
    model.checkpoint(str(path))
    return path.read_bytes()


def check_explain_changes_nothing(model, tmp_path):
    for explained, untouched in copies(model, tmp_path):
        # The reproducer, with the state that the next step reads compared as well.
        gradients = explained._get_model().get_gradients()
        first = explained.explain(SAMPLE)
        towards = explained.explain(SAMPLE, target_class="c1")
        # The saved form holds the parameters, the neuron index's tables and the sample count.
        assert pickle.dumps(explained) == pickle.dumps(untouched)
        assert explanation_values(explained.explain(SAMPLE)) == explanation_values(first)
        assert explanation_values(explained.explain(SAMPLE, target_class="c1")) == \
            explanation_values(towards)
        assert explanation_values(copy_of(model).explain(SAMPLE)) == explanation_values(first)
        # The gradients the last step left (zeroed by its update) are what the next one adds to.
        np.testing.assert_array_equal(explained._get_model().get_gradients(), gradients)

        for step in range(2):
            for m in (explained, untouched):
                m.train_batch(STEP, learning_rate=0.01)
            assert np.array_equal(explained.get_parameters(), untouched.get_parameters()), step
        assert checkpoint_bytes(explained, tmp_path / "a") == \
            checkpoint_bytes(untouched, tmp_path / "b")
    return first


def test_explain_leaves_a_dense_output_as_it_was(tmp_path):
    model = trained_by_batches(20)
    first = check_explain_changes_nothing(model, tmp_path)
    assert {e.keyword for e in first} <= {"w3", "v5", "w4"}


# 500 classes make a sampled output; train_batch leaves its tables unfrozen.
def test_explain_leaves_a_sampled_output_as_it_was(tmp_path):
    check_explain_changes_nothing(trained_by_batches(500), tmp_path)


def test_explain_leaves_a_sampled_output_with_frozen_tables_as_it_was(tmp_path):
    check_explain_changes_nothing(trained_with_frozen_tables(500, tmp_path), tmp_path)
