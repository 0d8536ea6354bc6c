"""The library's main road on bundled data: an AutoML model learns which team answers a support
ticket from its text and product, then evaluates, predicts, explains, saves and loads.

The tables come from examples/data/make_demo_data.py (seeded).
"""

import os
import tempfile
import time

import numpy as np

import _lumora
from _lumora import dataset, tarn

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
TRAIN = os.path.join(DATA, "tickets_train.csv")
TEST = os.path.join(DATA, "tickets_test.csv")


def main():
    print(f"lumora {_lumora.__version__}")
    _lumora.set_seed(42)

    model = tarn.AxmModel(
        data_types={
            "text": tarn.types.text(),
            "product": tarn.types.categorical(),
            "team": tarn.types.categorical(),
        },
        target="team",
        n_target_classes=5,
        # A smaller network than the default one, which is sized for large tables.
        options={"input_dim": 50000, "embedding_dimension": 128},
    )

    options = tarn.TrainOptions()
    options.batch_size = 256
    start = time.perf_counter()
    model.train(dataset.FileDataSource(TRAIN), learning_rate=0.005, epochs=5,
                train_metrics=["categorical_accuracy"], options=options)
    print(f"trained in {time.perf_counter() - start:.1f} s")

    metrics = model.evaluate(dataset.FileDataSource(TEST), metrics=["categorical_accuracy"])
    accuracy = metrics["val_categorical_accuracy"][-1]
    print(f"test accuracy {accuracy:.3f}")

    ticket = {"text": "my refund for the double charge is late", "product": "web"}
    team = model.class_name(model.predict(ticket, return_predicted_class=True))
    print(f"{ticket['text']!r} goes to {team}")
    for explanation in model.explain(ticket)[:3]:
        print(f"  {explanation.column_name}={explanation.keyword!r}: "
              f"{explanation.percentage_significance:+.1f} %")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "tickets.model")
        model.save(path)
        size_mb = os.path.getsize(path) / 2**20
        loaded = tarn.AxmModel.load(path)
        same = np.array_equal(loaded.predict(ticket), model.predict(ticket))
        print(f"saved {size_mb:.1f} MB; the loaded model predicts the same: {same}")

    if accuracy < 0.9 or not same:
        raise SystemExit("demo failed: accuracy below 0.9 or the loaded model differs")


if __name__ == "__main__":
    main()
