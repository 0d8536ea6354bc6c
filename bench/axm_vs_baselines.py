"""Text classification: the AutoML model against fastText and scikit-learn on the same splits.

One command, also run by `make bench` (`BENCH_PYTHON=<python>` picks the interpreter):

    python3 bench/axm_vs_baselines.py [--threads 4] [--rows 200000] [--classes 50] ...

Datasets (each split 80/20 by --seed; texts are whitespace-normalised, commas and quotes dropped,
so all three read the same words):
1. fortunes: the files of the Debian package `fortunes`, one class per file of 200+ entries
   (skipped with a note when the package is not installed);
2. synthetic: --rows rows over --classes classes, each text 12-20 words of a Zipf background
   vocabulary plus 2-4 topic words of its class, 5 % of labels replaced by a random class.

Side by side, at one thread count: accuracy on the held-out 20 %, training time and rows/s (rows
times epochs over the whole time: everything from
the file or the list of texts to a trained model: the library's CSV loading, fastText's file
reading, scikit-learn's vectorizing), prediction rows/s over the held-out split (the library's
`predict_batch`, fastText's `test`, scikit-learn's transform + predict), and the median latency
of 10,000 single-text predictions (the library's `predict`, scikit-learn's transform + predict of
one text; fastText's `predict` fails on numpy 2, so it has no single-call figure).

  AxmModel:     text + categorical target, the default network with a smaller embedding;
  fastText:     train_supervised(wordNgrams=2);
  scikit-learn: HashingVectorizer(ngram_range=(1, 2), alternate_sign=False) + SGDClassifier,
                its weights made sparse after fitting (`sparsify`, timed with training): with
                dense weights one prediction takes ~100x longer.

Targets: the library's accuracy within 1 point of the best, at no more than the best training
time; its single-call predict p50 at most 0.5x scikit-learn's. Run on a quiet machine: load on
the cores changes every figure, the library's parallel loops most of all.

fastText and scikit-learn are benchmark-only dependencies: pip install -r bench/requirements.txt
"""
import argparse
import os
import pathlib
import random
import re
import statistics
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
FORTUNE_DIR = pathlib.Path("/usr/share/games/fortunes")
MIN_ENTRIES = 200
NOISE = 0.05
SINGLE_CALLS = 10_000
TARGET_ACCURACY_POINTS = 1.0
TARGET_P50_RATIO = 0.5


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--threads", type=int, default=min(4, os.cpu_count()))
    parser.add_argument("--rows", type=int, default=200_000, help="synthetic rows")
    parser.add_argument("--classes", type=int, default=50, help="synthetic classes")
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--epochs", type=int, default=5, help="epochs of every learner")
    parser.add_argument("--build-dir", default=str(REPO / "build"))
    return parser.parse_args()


# ---- data ----

def clean(text):
    return re.sub(r"\s+", " ", text.replace(",", " ").replace('"', " ")).strip().lower()


def fortune_rows():
    """(text, label) of every fortune file with MIN_ENTRIES entries, or None without the package."""
    if not FORTUNE_DIR.is_dir():
        return None
    rows = []
    for path in sorted(FORTUNE_DIR.iterdir()):
        if path.suffix or not path.is_file():
            continue  # the .dat index files and links to the .u8 variants
        entries = [clean(e) for e in path.read_text(errors="replace").split("\n%\n")]
        entries = [e for e in entries if e]
        if len(entries) >= MIN_ENTRIES:
            rows += [(e, path.name) for e in entries]
    return rows


def synthetic_rows(num_rows, num_classes, rng):
    vocabulary = [f"w{i}" for i in range(20_000)]
    weights = [1.0 / (rank + 1) for rank in range(len(vocabulary))]  # Zipf
    topics = [[f"c{c}t{i}" for i in range(30)] for c in range(num_classes)]
    rows = []
    for _ in range(num_rows):
        label = rng.randrange(num_classes)
        words = rng.choices(vocabulary, weights, k=rng.randint(12, 20))
        words += rng.sample(topics[label], rng.randint(2, 4))
        rng.shuffle(words)
        if rng.random() < NOISE:
            label = rng.randrange(num_classes)
        rows.append((" ".join(words), f"class{label}"))
    return rows


def split(rows, rng):
    rows = list(rows)
    rng.shuffle(rows)
    cut = len(rows) * 4 // 5
    return rows[:cut], rows[cut:]


def write_csv(path, rows):
    with open(path, "w") as out:
        out.write("text,label\n")
        out.writelines(f"{text},{label}\n" for text, label in rows)


def write_fasttext(path, rows):
    with open(path, "w") as out:
        out.writelines(f"__label__{label} {text}\n" for text, label in rows)


# ---- learners ----

def p50_seconds(fn, texts):
    times = []
    for i in range(SINGLE_CALLS):
        text = texts[i % len(texts)]
        start = time.perf_counter()
        fn(text)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def run_library(train, test, folder, args):
    import _lumora as lm

    lm.set_global_num_threads(args.threads)
    lm.set_seed(args.seed)
    classes = sorted({label for _, label in train + test})
    train_csv, test_csv = os.path.join(folder, "train.csv"), os.path.join(folder, "test.csv")
    write_csv(train_csv, train)
    write_csv(test_csv, test)

    model = lm.tarn.AxmModel(
        data_types={"text": lm.tarn.types.text(), "label": lm.tarn.types.categorical()},
        target="label", n_target_classes=len(classes),
        options={"embedding_dimension": 128})
    options = lm.tarn.TrainOptions()
    options.batch_size = 1024
    options.verbose = False
    start = time.perf_counter()
    model.train(lm.dataset.FileDataSource(train_csv), learning_rate=0.005, epochs=args.epochs,
                options=options)
    train_seconds = time.perf_counter() - start

    samples = [{"text": text} for text, _ in test]
    start = time.perf_counter()
    predicted = model.predict_batch(samples, return_predicted_class=True)
    predict_seconds = time.perf_counter() - start
    accuracy = sum(model.class_name(int(p)) == label
                   for p, (_, label) in zip(predicted, test)) / len(test)
    p50 = p50_seconds(lambda s: model.predict(s, return_predicted_class=True), samples)
    return accuracy, train_seconds, predict_seconds, p50


def run_fasttext(train, test, folder, args):
    import fasttext

    train_txt, test_txt = os.path.join(folder, "train.txt"), os.path.join(folder, "test.txt")
    write_fasttext(train_txt, train)
    write_fasttext(test_txt, test)
    start = time.perf_counter()
    model = fasttext.train_supervised(input=train_txt, wordNgrams=2, epoch=args.epochs,
                                      thread=args.threads, verbose=0, seed=args.seed)
    train_seconds = time.perf_counter() - start
    start = time.perf_counter()
    _, precision_at_1, _ = model.test(test_txt)
    predict_seconds = time.perf_counter() - start
    return precision_at_1, train_seconds, predict_seconds, None


def run_sklearn(train, test, folder, args):
    from sklearn.feature_extraction.text import HashingVectorizer
    from sklearn.linear_model import SGDClassifier

    vectorizer = HashingVectorizer(ngram_range=(1, 2), alternate_sign=False)
    texts = [text for text, _ in train]
    labels = [label for _, label in train]
    start = time.perf_counter()
    classifier = SGDClassifier(max_iter=args.epochs, tol=None, n_jobs=args.threads,
                               random_state=args.seed)
    classifier.fit(vectorizer.transform(texts), labels)
    # Sparse weights: predicting one text against dense 2^20-wide weights copies them per call.
    classifier.sparsify()
    train_seconds = time.perf_counter() - start

    test_texts = [text for text, _ in test]
    start = time.perf_counter()
    predicted = classifier.predict(vectorizer.transform(test_texts))
    predict_seconds = time.perf_counter() - start
    accuracy = sum(p == label for p, (_, label) in zip(predicted, test)) / len(test)
    p50 = p50_seconds(lambda t: classifier.predict(vectorizer.transform([t])), test_texts)
    return accuracy, train_seconds, predict_seconds, p50


LEARNERS = [("AxmModel", run_library), ("fastText", run_fasttext),
            ("scikit-learn", run_sklearn)]


def compare(name, rows, args):
    train, test = split(rows, random.Random(args.seed))
    num_classes = len({label for _, label in rows})
    print(f"\n== {name}: {len(train)} train / {len(test)} test rows, {num_classes} classes, "
          f"{args.threads} threads, {args.epochs} epochs")
    print(f"{'learner':<14}{'accuracy':>10}{'train s':>10}{'train rows/s':>14}"
          f"{'predict rows/s':>16}{'predict p50 us':>16}")
    results = {}
    for learner, run in LEARNERS:
        try:
            with tempfile.TemporaryDirectory() as folder:
                results[learner] = run(train, test, folder, args)
        except ImportError as error:
            print(f"{learner:<14}skipped: {error} (pip install -r bench/requirements.txt)")
            continue
        accuracy, train_s, predict_s, p50 = results[learner]
        p50_text = f"{p50 * 1e6:16.1f}" if p50 is not None else f"{'-':>16}"
        train_rate = len(train) * args.epochs / train_s
        print(f"{learner:<14}{accuracy:10.4f}{train_s:10.2f}{train_rate:14.0f}"
              f"{len(test) / predict_s:16.0f}{p50_text}")

    ours = results.get("AxmModel")
    if ours is None:
        return
    best_accuracy = max(r[0] for r in results.values())
    best_train = min(r[1] for r in results.values())
    accuracy_ok = ours[0] >= best_accuracy - TARGET_ACCURACY_POINTS / 100
    train_ok = ours[1] <= best_train
    print(f"accuracy {100 * (ours[0] - best_accuracy):+.2f} points from the best (target >= "
          f"-{TARGET_ACCURACY_POINTS}): {'met' if accuracy_ok else 'MISSED'}; training time "
          f"{ours[1] / best_train:.2f}x the best (target <= 1): {'met' if train_ok else 'MISSED'}")
    if "scikit-learn" in results:
        ratio = ours[3] / results["scikit-learn"][3]
        print(f"single-call predict p50 {ratio:.2f}x scikit-learn's (target <= "
              f"{TARGET_P50_RATIO}): {'met' if ratio <= TARGET_P50_RATIO else 'MISSED'}")


def main():
    args = parse_args()
    sys.path.insert(0, os.path.join(args.build_dir, "python"))
    fortunes = fortune_rows()
    if fortunes is None:
        print("fortunes: the Debian package fortunes is not installed; dataset skipped")
    else:
        compare("fortunes", fortunes, args)
    compare("synthetic", synthetic_rows(args.rows, args.classes, random.Random(args.seed)), args)


if __name__ == "__main__":
    main()
