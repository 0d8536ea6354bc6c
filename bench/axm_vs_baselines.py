"""Text classification: the AutoML model against fastText and scikit-learn on the same splits.

One command, also run by `make bench` (`BENCH_PYTHON=<python>` picks the interpreter):

    python3 bench/axm_vs_baselines.py [--threads 8] [--busy 8] [--rows 200000] [--classes 50] ...

Datasets (each split 80/20 by --seed; texts are whitespace-normalised, commas and quotes dropped,
so all three read the same words):
1. fortunes: the files of the Debian package `fortunes`, one class per file of 200+ entries
   (skipped with a note when the package is not installed);
2. synthetic: --rows rows over --classes classes, each text 12-20 words of a Zipf background
   vocabulary plus 2-4 topic words of its class, 5 % of labels replaced by a random class.

Side by side, at --threads (default: all cores): accuracy on the held-out 20 %, training time and
rows/s (rows times epochs over the whole time: everything from the file or the list of texts to a
trained model: the library's CSV loading, fastText's file reading, scikit-learn's vectorizing),
prediction rows/s over the held-out split (the library's `predict_batch`, fastText's `test`,
scikit-learn's transform + predict), and the median latency of 10,000 single-text predictions (the
library's `predict`; scikit-learn's transform + predict of one text, 50 calls; fastText's
`predict` fails on numpy 2, so it has no single-call figure).

  AxmModel:     text + categorical target, the default network and batch size, learning rate
                0.005; its training time split into phases beside the total (CSV parsing and
                featurization, forward and backward, parameter update, the rest), read from the
                library's own info log;
  fastText:     train_supervised(lr=0.5, wordNgrams=2) as its documentation advises for
                supervised text, at --epochs and at 25 epochs;
  scikit-learn: HashingVectorizer(ngram_range=(1, 2), alternate_sign=False) + SGDClassifier(
                loss="log_loss"), its weights made sparse after fitting (`sparsify`, timed with
                training): with dense weights one prediction takes ~100x longer.

Then, per dataset: the library's thread scaling (training time at 1, 2, 4 threads and all cores,
with the accuracy of each), and with --busy N the busy figures of the same run: N CPU-bound spin
processes run while the library trains at --threads and at 1 thread and fastText at --threads.
Every section prints the load averages at its end.

Targets: quiet, the library's accuracy within 1 point of the best, at no more than fastText's
training time (--epochs); its single-call predict p50 at most 0.5x scikit-learn's; all cores at
least 5x one thread on the synthetic set; busy, the library at --threads no slower than at 1
thread and at most 1.5x fastText's time.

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

from busy import busy_processes, load_line

REPO = pathlib.Path(__file__).resolve().parent.parent
FORTUNE_DIR = pathlib.Path("/usr/share/games/fortunes")
MIN_ENTRIES = 200
NOISE = 0.05
SINGLE_CALLS = 10_000
# With log_loss every weight a feature touched is nonzero: one call takes 0.1-1 s, so fewer calls.
SKLEARN_SINGLE_CALLS = 50
TARGET_ACCURACY_POINTS = 1.0
TARGET_P50_RATIO = 0.5
TARGET_SCALING = 5.0  # all cores over one thread, synthetic set
TARGET_BUSY_FASTTEXT = 1.5  # busy: the library's time over fastText's
LONG_FASTTEXT_EPOCHS = 25
LEARNING_RATE = 0.005
PHASE_LINE = re.compile(r"func (train_on_batch|update_parameter) \| .* \| time ([0-9.]+) ms")
LOAD_LINE = re.compile(r"load \| source .* \| time ([0-9.]+)s")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--threads", type=int, default=os.cpu_count(),
                        help="threads of every learner (default: all cores)")
    parser.add_argument("--busy", type=int, default=0, metavar="N",
                        help="also time the library and fastText beside N spinning processes")
    parser.add_argument("--no-scaling", action="store_true",
                        help="skip the library's 1/2/4/all-threads line")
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

def p50_seconds(fn, texts, calls=SINGLE_CALLS):
    times = []
    for i in range(calls):
        text = texts[i % len(texts)]
        start = time.perf_counter()
        fn(text)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def read_phases(log_path):
    """Seconds per phase of one training, from the library's info log."""
    phases = {"load": 0.0, "train_on_batch": 0.0, "update_parameter": 0.0}
    with open(log_path) as log:
        for line in log:
            match = PHASE_LINE.search(line)
            if match:
                phases[match.group(1)] += float(match.group(2)) / 1000
                continue
            match = LOAD_LINE.search(line)
            if match:
                phases["load"] += float(match.group(1))
    return phases


def train_library(train_csv, num_classes, folder, threads, epochs, seed):
    """A trained AxmModel, its training seconds and its phase seconds."""
    import _lumora as lm

    lm.set_global_num_threads(threads)
    lm.set_seed(seed)
    model = lm.tarn.AxmModel(
        data_types={"text": lm.tarn.types.text(), "label": lm.tarn.types.categorical()},
        target="label", n_target_classes=num_classes)
    options = lm.tarn.TrainOptions()
    options.verbose = False
    log_path = os.path.join(folder, f"train-{threads}.log")
    lm.logging.setup(log_to_stderr=False, path=log_path, level="info", flush_interval=0)
    try:
        start = time.perf_counter()
        model.train(lm.dataset.FileDataSource(train_csv), learning_rate=LEARNING_RATE,
                    epochs=epochs, options=options)
        seconds = time.perf_counter() - start
        lm.logging.flush()
    finally:
        lm.logging.setup(log_to_stderr=False, path="", level="off")
    phases = read_phases(log_path)
    phases["other"] = max(0.0, seconds - sum(phases.values()))
    return model, seconds, phases


def library_accuracy(model, test):
    samples = [{"text": text} for text, _ in test]
    predicted = model.predict_batch(samples, return_predicted_class=True)
    return sum(model.class_name(int(p)) == label
               for p, (_, label) in zip(predicted, test)) / len(test)


def write_library_files(train, test, folder):
    train_csv, test_csv = os.path.join(folder, "train.csv"), os.path.join(folder, "test.csv")
    write_csv(train_csv, train)
    write_csv(test_csv, test)
    return train_csv


def run_library(train, test, folder, args):
    import _lumora as lm

    classes = sorted({label for _, label in train + test})
    train_csv = write_library_files(train, test, folder)
    model, train_seconds, phases = train_library(train_csv, len(classes), folder, args.threads,
                                                 args.epochs, args.seed)
    samples = [{"text": text} for text, _ in test]
    start = time.perf_counter()
    predicted = model.predict_batch(samples, return_predicted_class=True)
    predict_seconds = time.perf_counter() - start
    accuracy = sum(model.class_name(int(p)) == label
                   for p, (_, label) in zip(predicted, test)) / len(test)
    lm.set_global_num_threads(args.threads)
    p50 = p50_seconds(lambda s: model.predict(s, return_predicted_class=True), samples)
    return accuracy, train_seconds, predict_seconds, p50, phases


def phase_text(seconds, phases):
    return (f"phases of {seconds:.2f} s: CSV parse + featurization {phases['load']:.2f} s, "
            f"forward + backward {phases['train_on_batch']:.2f} s, parameter update "
            f"{phases['update_parameter']:.2f} s, other {phases['other']:.2f} s")


def run_fasttext(train, test, folder, args, epochs=None):
    import fasttext

    train_txt, test_txt = os.path.join(folder, "train.txt"), os.path.join(folder, "test.txt")
    write_fasttext(train_txt, train)
    write_fasttext(test_txt, test)
    start = time.perf_counter()
    model = fasttext.train_supervised(input=train_txt, lr=0.5, wordNgrams=2,
                                      epoch=epochs or args.epochs, thread=args.threads,
                                      verbose=0, seed=args.seed)
    train_seconds = time.perf_counter() - start
    start = time.perf_counter()
    _, precision_at_1, _ = model.test(test_txt)
    predict_seconds = time.perf_counter() - start
    return precision_at_1, train_seconds, predict_seconds, None, None


def run_fasttext_long(train, test, folder, args):
    return run_fasttext(train, test, folder, args, LONG_FASTTEXT_EPOCHS)


def run_sklearn(train, test, folder, args):
    from sklearn.feature_extraction.text import HashingVectorizer
    from sklearn.linear_model import SGDClassifier

    vectorizer = HashingVectorizer(ngram_range=(1, 2), alternate_sign=False)
    texts = [text for text, _ in train]
    labels = [label for _, label in train]
    start = time.perf_counter()
    classifier = SGDClassifier(loss="log_loss", max_iter=args.epochs, tol=None,
                               n_jobs=args.threads, random_state=args.seed)
    classifier.fit(vectorizer.transform(texts), labels)
    # Sparse weights: predicting one text against dense 2^20-wide weights copies them per call.
    classifier.sparsify()
    train_seconds = time.perf_counter() - start

    test_texts = [text for text, _ in test]
    start = time.perf_counter()
    predicted = classifier.predict(vectorizer.transform(test_texts))
    predict_seconds = time.perf_counter() - start
    accuracy = sum(p == label for p, (_, label) in zip(predicted, test)) / len(test)
    p50 = p50_seconds(lambda t: classifier.predict(vectorizer.transform([t])), test_texts,
                      SKLEARN_SINGLE_CALLS)
    return accuracy, train_seconds, predict_seconds, p50, None


LEARNERS = [("AxmModel", run_library), ("fastText", run_fasttext),
            (f"fastText {LONG_FASTTEXT_EPOCHS}ep", run_fasttext_long),
            ("scikit-learn", run_sklearn)]


def verdict(ok):
    return "met" if ok else "MISSED"


def compare(name, rows, args):
    train, test = split(rows, random.Random(args.seed))
    num_classes = len({label for _, label in rows})
    print(f"\n== {name}: {len(train)} train / {len(test)} test rows, {num_classes} classes, "
          f"{args.threads} threads, {args.epochs} epochs", flush=True)
    print(f"{'learner':<16}{'accuracy':>10}{'train s':>10}{'train rows/s':>14}"
          f"{'predict rows/s':>16}{'predict p50 us':>16}")
    results = {}
    for learner, run in LEARNERS:
        try:
            with tempfile.TemporaryDirectory() as folder:
                results[learner] = run(train, test, folder, args)
        except ImportError as error:
            print(f"{learner:<16}skipped: {error} (pip install -r bench/requirements.txt)")
            continue
        accuracy, train_s, predict_s, p50, phases = results[learner]
        p50_text = f"{p50 * 1e6:16.1f}" if p50 is not None else f"{'-':>16}"
        epochs = LONG_FASTTEXT_EPOCHS if learner.endswith("ep") else args.epochs
        train_rate = len(train) * epochs / train_s
        print(f"{learner:<16}{accuracy:10.4f}{train_s:10.2f}{train_rate:14.0f}"
              f"{len(test) / predict_s:16.0f}{p50_text}", flush=True)
        if phases is not None:
            print(f"{'':<16}{phase_text(train_s, phases)}")
    print(f"({load_line()})")

    ours = results.get("AxmModel")
    if ours is None:
        return
    best_accuracy = max(r[0] for r in results.values())
    accuracy_ok = ours[0] >= best_accuracy - TARGET_ACCURACY_POINTS / 100
    line = (f"accuracy {100 * (ours[0] - best_accuracy):+.2f} points from the best (target >= "
            f"-{TARGET_ACCURACY_POINTS}): {verdict(accuracy_ok)}")
    if "fastText" in results:
        ratio = ours[1] / results["fastText"][1]
        line += (f"; training time {ratio:.2f}x fastText's at {args.epochs} epochs (target <= 1): "
                 f"{verdict(ratio <= 1)}")
    print(line)
    if "scikit-learn" in results:
        ratio = ours[3] / results["scikit-learn"][3]
        print(f"single-call predict p50 {ratio:.2f}x scikit-learn's (target <= "
              f"{TARGET_P50_RATIO}): {verdict(ratio <= TARGET_P50_RATIO)}")

    if not args.no_scaling:
        scaling(name, train, test, num_classes, args)
    if args.busy > 0:
        busy(train, test, num_classes, args)


def thread_counts(args):
    counts = [1, 2, 4, args.threads]
    return sorted({c for c in counts if c <= args.threads})


def scaling(name, train, test, num_classes, args):
    """The library's training time and accuracy at 1, 2, 4 threads and --threads."""
    times = {}
    with tempfile.TemporaryDirectory() as folder:
        train_csv = write_library_files(train, test, folder)
        for threads in thread_counts(args):
            model, seconds, phases = train_library(train_csv, num_classes, folder, threads,
                                                   args.epochs, args.seed)
            times[threads] = seconds
            print(f"AxmModel {threads} thread{'s' if threads > 1 else ''}: train "
                  f"{seconds:.2f} s, accuracy {library_accuracy(model, test):.4f}; "
                  f"{phase_text(seconds, phases)}", flush=True)
    speedup = times[1] / times[args.threads]
    line = (f"thread scaling: " + ", ".join(f"{t}: {s:.2f} s" for t, s in times.items()) +
            f"; {args.threads} threads {speedup:.2f}x one thread")
    if name == "synthetic":
        line += f" (target >= {TARGET_SCALING:g}x: {verdict(speedup >= TARGET_SCALING)})"
    print(line)
    print(f"({load_line()})")


def busy(train, test, num_classes, args):
    """The library at --threads and at 1 thread and fastText, each beside --busy spinners."""
    print(f"-- busy: {args.busy} spinning processes")
    with tempfile.TemporaryDirectory() as folder:
        train_csv = write_library_files(train, test, folder)
        figures = {}
        for threads in sorted({args.threads, 1}, reverse=True):
            with busy_processes(args.busy):
                model, seconds, phases = train_library(train_csv, num_classes, folder, threads,
                                                       args.epochs, args.seed)
                load = load_line()
            figures[threads] = seconds
            print(f"AxmModel {threads} thread{'s' if threads > 1 else ''}: train {seconds:.2f} s, "
                  f"accuracy {library_accuracy(model, test):.4f}; {phase_text(seconds, phases)} "
                  f"({load})", flush=True)
    fasttext_seconds = None
    try:
        with tempfile.TemporaryDirectory() as folder:
            with busy_processes(args.busy):
                accuracy, fasttext_seconds, _, _, _ = run_fasttext(train, test, folder, args)
                load = load_line()
        print(f"fastText {args.threads} threads: train {fasttext_seconds:.2f} s, accuracy "
              f"{accuracy:.4f} ({load})")
    except ImportError as error:
        print(f"fastText skipped: {error}")
    ours = figures[args.threads]
    line = (f"busy: {args.threads} threads {ours / figures[1]:.2f}x the time of 1 thread "
            f"(target <= 1: {verdict(ours <= figures[1])})")
    if fasttext_seconds is not None:
        ratio = ours / fasttext_seconds
        line += (f"; {ratio:.2f}x fastText's time (target <= {TARGET_BUSY_FASTTEXT}: "
                 f"{verdict(ratio <= TARGET_BUSY_FASTTEXT)})")
    print(line)


def main():
    args = parse_args()
    sys.path.insert(0, os.path.join(args.build_dir, "python"))
    print(f"axm_vs_baselines: {os.cpu_count()} cores, {args.threads} threads, busy {args.busy}; "
          f"{load_line()}")
    fortunes = fortune_rows()
    if fortunes is None:
        print("fortunes: the Debian package fortunes is not installed; dataset skipped")
    else:
        compare("fortunes", fortunes, args)
    compare("synthetic", synthetic_rows(args.rows, args.classes, random.Random(args.seed)), args)


if __name__ == "__main__":
    main()
