"""Extreme classification: lumora's sparse network against the same network in PyTorch (CPU).

One command, also run by `make bench` (`make bench BENCH_PYTHON=<python with torch>` picks the
interpreter):

    python3 bench/xc_vs_pytorch.py [--classes 100000] [--train 300000] [--threads 8] [--busy 8] ...
    python3 bench/xc_vs_pytorch.py --sweep [--sweep-classes 10000,100000,500000] ...

1. Generates the data once with a fixed seed and caches it under <build>/bench-data/, keyed by
   the data parameters (file layout: see bench/xc_train.cc): 100,000 sparse features, about 24
   nonzeros per sample (most of its class's 20 signature features plus noise features),
   uniform labels over the classes, a training split and a held-out split.
2. Runs bench/xc_train (built with the project): Input → FullyConnected(H, ReLU) →
   FullyConnected(C, Softmax, sparse, autotuned DWTA index) → categorical cross-entropy, Adam.
3. Trains the same shape in PyTorch: EmbeddingBag(features, H, "sum", per-sample weights) + bias
   + ReLU → Linear(H, C) → cross-entropy over all classes, torch.optim.Adam.
   Both sides read the same file and use the same data order, batch size, epochs, learning rate,
   Adam constants (betas 0.9/0.999, epsilon 1e-7, the library's) and thread count, and start
   from the same weight distribution, N(0, 0.01) (--torch-init default: PyTorch's own). Both time
   only the training loop, with every batch already in memory (the library's index rebuilds are
   inside its loop). P@1 is measured on the held-out split by dense inference. Each side trains
   in a child process of its own, whose peak resident memory (getrusage) is reported.
4. Runs xc_train at 1 thread and at T threads on the first --scaling-batches batches of the
   same configuration and prints the speed-up and the parallel efficiency.

--busy N repeats the comparison (step 2 and 3) beside N CPU-bound spin processes, started for
each side's run and ended after it, and prints the busy ratio and its share of the quiet one
(target: at least 0.7). Every figure line carries the load averages at its end.

--sweep measures throughput only, at each of --sweep-classes: both sides train
--warmup-batches batches, then are timed over the next --sweep-batches batches (the library's
rebuild and redraw periods are those of the full epoch, as in the headline), and the ratio is
printed for each class count. With a fixed --sparsity the active set is a fixed share of the
classes, so the library's work grows with them as the dense side's does; --sweep-active N keeps N
active output neurons per sample at every class count instead (sparsity N / classes).

Targets: lumora trains at least 10x as many samples per second as PyTorch, with a P@1 at most 2
points below PyTorch's; in the sweep, the ratio at 500,000 classes is at least 3x the ratio at
100,000 (the sparse step's cost barely grows with the classes, the dense one's grows linearly).
Run on a quiet machine: other load on the cores changes both sides' figures, the thread scaling
most of all.

PyTorch is a benchmark-only dependency: pip install -r bench/requirements.txt
"""
import argparse
import importlib.util
import json
import os
import pathlib
import resource
import subprocess
import sys
import time

import numpy as np

from busy import busy_processes, load_line

REPO = pathlib.Path(__file__).resolve().parent.parent
MAGIC = b"LXCBENCH"
FORMAT_VERSION = 1
GENERATOR_VERSION = 2  # part of the cached file's name: change it with the generator below
FEATURES = 100_000
SIGNATURE_SIZE = 20  # signature features per class
KEEP_PROBABILITY = 0.9  # each signature feature appears in a sample with this probability
NOISE_MEAN = 6.0  # Poisson mean of the noise features per sample
TARGET_RATIO = 10.0
TARGET_P1_POINTS = 2.0
TARGET_SWEEP_GROWTH = 3.0  # ratio at 500,000 classes over the ratio at 100,000
TARGET_BUSY_SHARE = 0.7  # busy ratio over quiet ratio


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--classes", type=int, default=100_000)
    parser.add_argument("--train", type=int, default=300_000, help="training samples")
    parser.add_argument("--test", type=int, default=10_000, help="held-out samples")
    parser.add_argument("--hidden", type=int, default=128)
    parser.add_argument("--sparsity", type=float, default=0.01)
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--batch-size", type=int, default=256)
    parser.add_argument("--lr", type=float, default=0.005)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--seed", type=int, default=2024, help="data seed")
    parser.add_argument("--busy", type=int, default=0, metavar="N",
                        help="also compare beside N spinning processes")
    parser.add_argument("--build-dir", default=str(REPO / "build"))
    parser.add_argument("--data-dir", default=None, help="default: <build-dir>/bench-data")
    parser.add_argument("--scaling-batches", type=int, default=100,
                        help="batches timed by the 1-vs-T-threads run (0 skips it)")
    parser.add_argument("--scaling-only", action="store_true",
                        help="only the 1-vs-T-threads run of xc_train")
    parser.add_argument("--skip-torch", action="store_true", help="only the library side")
    parser.add_argument("--skip-library", action="store_true", help="only the PyTorch side")
    parser.add_argument("--torch-init", choices=("library", "default"), default="library",
                        help="PyTorch initialisation: the library's N(0, 0.01) or PyTorch's own")
    parser.add_argument("--sweep", action="store_true",
                        help="throughput only, at each of --sweep-classes")
    parser.add_argument("--sweep-classes", default="10000,100000,500000",
                        help="comma-separated class counts of --sweep")
    parser.add_argument("--sweep-batches", type=int, default=200,
                        help="batches timed at each class count of --sweep")
    parser.add_argument("--warmup-batches", type=int, default=10,
                        help="batches trained before the clock starts in --sweep")
    parser.add_argument("--sweep-active", type=int, default=0,
                        help="in --sweep, keep this many active output neurons per sample at "
                             "every class count (sparsity = active / classes) instead of a fixed "
                             "--sparsity")
    # Internal: the PyTorch side runs in a child process started with this option.
    parser.add_argument("--torch-worker", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--no-eval", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.classes < 2 or args.train < 1 or args.test < 1 or args.threads < 1:
        parser.error("--classes must be at least 2; --train, --test and --threads at least 1")
    try:
        args.sweep_class_list = [int(c) for c in args.sweep_classes.split(",")]
    except ValueError:
        parser.error("--sweep-classes must be comma-separated integers")
    if any(c < 2 for c in args.sweep_class_list):
        parser.error("--sweep-classes must be at least 2 each")
    if args.sweep_batches < 1 or args.warmup_batches < 0 or args.sweep_active < 0:
        parser.error("--sweep-batches must be at least 1, --warmup-batches and --sweep-active "
                     "at least 0")
    return args


# ---- data ----

def generate_split(rng, signatures, num_samples):
    """CSR arrays and labels of num_samples samples with uniform labels."""
    num_classes = signatures.shape[0]
    labels = rng.integers(0, num_classes, size=num_samples, dtype=np.uint32)
    keep = rng.random((num_samples, SIGNATURE_SIZE)) < KEEP_PROBABILITY
    signal_counts = keep.sum(axis=1)
    noise_counts = rng.poisson(NOISE_MEAN, size=num_samples)
    lens = signal_counts + noise_counts
    offsets = np.zeros(num_samples + 1, dtype=np.uint64)
    np.cumsum(lens, out=offsets[1:])
    nonzeros = int(offsets[-1])
    ids = np.empty(nonzeros, dtype=np.uint32)
    # Row-major order of `keep` is sample order, so the kept signature features of sample s are
    # consecutive; each row is its signature part followed by its noise part.
    signal_ids = signatures[labels][keep]
    row_starts = offsets[:-1].astype(np.int64)
    signal_position = np.repeat(row_starts, signal_counts) + (
        np.arange(signal_ids.size) - np.repeat(np.cumsum(signal_counts) - signal_counts,
                                               signal_counts))
    ids[signal_position] = signal_ids
    noise_position = np.repeat(row_starts + signal_counts, noise_counts) + (
        np.arange(noise_counts.sum()) - np.repeat(np.cumsum(noise_counts) - noise_counts,
                                                  noise_counts))
    ids[noise_position] = rng.integers(0, FEATURES, size=noise_position.size, dtype=np.uint32)
    values = rng.uniform(0.5, 1.0, size=nonzeros).astype(np.float32)
    return offsets, ids, values, labels


def write_split(out, split):
    offsets, ids, values, labels = split
    np.array([labels.size, ids.size], dtype="<u8").tofile(out)
    offsets.astype("<u8").tofile(out)
    ids.astype("<u4").tofile(out)
    values.astype("<f4").tofile(out)
    labels.astype("<u4").tofile(out)


def data_file(args, classes=None):
    classes = args.classes if classes is None else classes
    data_dir = pathlib.Path(args.data_dir or pathlib.Path(args.build_dir) / "bench-data")
    name = (f"xc_f{FEATURES}_c{classes}_n{args.train}_t{args.test}_s{args.seed}"
            f"_v{FORMAT_VERSION}g{GENERATOR_VERSION}.bin")
    path = data_dir / name
    if path.exists():
        return path
    data_dir.mkdir(parents=True, exist_ok=True)
    start = time.perf_counter()
    rng = np.random.default_rng(args.seed)
    # Drawn with replacement: a repeated feature within a signature (about 0.2% of signatures)
    # only weighs that feature double.
    signatures = rng.integers(0, FEATURES, size=(classes, SIGNATURE_SIZE), dtype=np.uint32)
    train = generate_split(rng, signatures, args.train)
    test = generate_split(rng, signatures, args.test)
    partial = path.with_suffix(".partial")
    with open(partial, "wb") as out:
        out.write(MAGIC)
        np.array([FORMAT_VERSION, FEATURES, classes, 0], dtype="<u4").tofile(out)
        write_split(out, train)
        write_split(out, test)
    partial.rename(path)
    print(f"generated {path} in {time.perf_counter() - start:.1f} s")
    return path


def read_split(array, position):
    samples, nonzeros = (int(v) for v in array[position:position + 16].view("<u8"))
    position += 16
    offsets = array[position:position + 8 * (samples + 1)].view("<u8").astype(np.int64)
    position += 8 * (samples + 1)
    ids = array[position:position + 4 * nonzeros].view("<u4").astype(np.int64)
    position += 4 * nonzeros
    values = array[position:position + 4 * nonzeros].view("<f4").copy()
    position += 4 * nonzeros
    labels = array[position:position + 4 * samples].view("<u4").astype(np.int64)
    position += 4 * samples
    return (offsets, ids, values, labels), position


def read_data(path):
    array = np.fromfile(path, dtype=np.uint8)
    if array[:8].tobytes() != MAGIC:
        raise ValueError(f"{path} is not a bench data file")
    version, features, classes, _ = array[8:24].view("<u4")
    if version != FORMAT_VERSION:
        raise ValueError(f"{path} has format version {version}, expected {FORMAT_VERSION}")
    train, position = read_split(array, 24)
    test, position = read_split(array, position)
    if position != array.size:
        raise ValueError(f"{path} has trailing bytes")
    return int(features), int(classes), train, test


# ---- library side ----

def run_xc_train(args, path, threads, extra=()):
    binary = pathlib.Path(args.build_dir) / "bench" / "xc_train"
    if not binary.exists():
        sys.exit(f"{binary} is missing: configure with -DLUMORA_BUILD_BENCH=ON and build xc_train")
    command = [str(binary), "--data", str(path), "--threads", str(threads),
               "--epochs", str(args.epochs), "--batch-size", str(args.batch_size),
               "--lr", repr(args.lr), "--hidden", str(args.hidden),
               "--sparsity", repr(args.sparsity), *extra]
    return run_child(command, "xc_train")


def run_child(command, what):
    """Runs `command` and returns the JSON of its last output line with "peak_rss_mb" added."""
    # Run through a fork of its own so that the children's peak resident memory is the command's.
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(read_end)
        completed = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=False)
        peak_kb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        with os.fdopen(write_end, "w") as out:
            json.dump({"code": completed.returncode, "stdout": completed.stdout,
                       "peak_kb": peak_kb}, out)
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        report = json.loads(pipe.read())
    os.waitpid(child, 0)
    if report["code"] != 0:
        sys.exit(f"{what} failed with exit code {report['code']}: {' '.join(command)}")
    result = json.loads(report["stdout"].strip().splitlines()[-1])
    result["peak_rss_mb"] = report["peak_kb"] / 1024
    return result


# ---- PyTorch side ----

def run_torch(args, path, warmup_batches=0, max_batches=0, evaluate=True):
    """The PyTorch side in a child process (this script with --torch-worker)."""
    command = [sys.executable, str(pathlib.Path(__file__).resolve()), "--torch-worker", str(path),
               "--threads", str(args.threads), "--epochs", str(args.epochs),
               "--batch-size", str(args.batch_size), "--lr", repr(args.lr),
               "--hidden", str(args.hidden), "--seed", str(args.seed),
               "--torch-init", args.torch_init, "--warmup-batches", str(warmup_batches),
               "--sweep-batches", str(max(max_batches, 1))]
    if max_batches > 0:
        command.append("--sweep")  # marks a throughput-only run of max_batches timed batches
    if not evaluate:
        command.append("--no-eval")
    return run_child(command, "the PyTorch worker")


def torch_worker(args):
    """Trains in this process and prints one JSON line (see run_torch)."""
    import torch

    path = pathlib.Path(args.torch_worker)
    timed_limit = args.sweep_batches if args.sweep else 0
    evaluate = not args.no_eval
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    features, classes, train, test = read_data(path)

    def batches(split, batch_size):
        offsets, ids, values, labels = split
        result = []
        for begin in range(0, labels.size, batch_size):
            end = min(begin + batch_size, labels.size)
            first, last = offsets[begin], offsets[end]
            result.append((torch.from_numpy(ids[first:last]),
                           torch.from_numpy(offsets[begin:end] - first),
                           torch.from_numpy(values[first:last]),
                           torch.from_numpy(labels[begin:end])))
        return result

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.embedding = torch.nn.EmbeddingBag(features, args.hidden, mode="sum")
            self.bias = torch.nn.Parameter(torch.zeros(args.hidden))
            self.output = torch.nn.Linear(args.hidden, classes)

        def forward(self, ids, offsets, weights):
            hidden = self.embedding(ids, offsets, per_sample_weights=weights) + self.bias
            return self.output(torch.relu(hidden))

    net = Net()
    if args.torch_init == "library":
        # The library draws every weight and bias from N(0, 0.01); starting from the same
        # distribution keeps initialisation out of the P@1 comparison.
        with torch.no_grad():
            for parameter in net.parameters():
                parameter.normal_(0.0, 0.01)
    optimizer = torch.optim.Adam(net.parameters(), lr=args.lr, betas=(0.9, 0.999), eps=1e-7)
    loss_fn = torch.nn.CrossEntropyLoss()
    train_batches = batches(train, args.batch_size)

    samples = 0
    trained = 0
    timed = 0
    start = time.perf_counter()
    done = False
    for _ in range(args.epochs):
        for ids, offsets, weights, labels in train_batches:
            if trained == args.warmup_batches and args.warmup_batches > 0:
                samples, timed = 0, 0
                start = time.perf_counter()
            optimizer.zero_grad(set_to_none=True)
            loss = loss_fn(net(ids, offsets, weights), labels)
            loss.backward()
            optimizer.step()
            samples += labels.numel()
            trained += 1
            timed += 1
            if timed_limit and trained >= args.warmup_batches and timed == timed_limit:
                done = True
                break
        if done:
            break
    train_seconds = time.perf_counter() - start
    del train_batches

    hits = 0
    if evaluate:
        with torch.no_grad():
            for ids, offsets, weights, labels in batches(test, 1024):
                hits += int((net(ids, offsets, weights).argmax(dim=1) == labels).sum())
    result = {"side": "pytorch", "torch_version": torch.__version__,
              "threads": torch.get_num_threads(), "batches": timed,
              "train_seconds": round(train_seconds, 3),
              "samples_per_second": samples / train_seconds,
              "p_at_1": hits / test[3].size if evaluate else -1.0}
    print(json.dumps(result), flush=True)
    return 0


# ---- report ----

def settings_line(args):
    return (f"features {FEATURES}, classes {args.classes}, train {args.train}, held-out "
            f"{args.test}, hidden {args.hidden}, sparsity {args.sparsity}, epochs {args.epochs}, "
            f"batch {args.batch_size}, lr {args.lr}, threads {args.threads}, data seed {args.seed}")


def run_scaling(args, path):
    if args.scaling_batches <= 0:
        return
    extra = ("--no-eval", "--max-batches", str(args.scaling_batches))
    one = run_xc_train(args, path, 1, extra)
    many = run_xc_train(args, path, args.threads, extra)
    speedup = many["samples_per_second"] / one["samples_per_second"]
    print(f"xc_train scaling over the first {one['batches']} batches "
          f"(rebuild every {one['rebuild_period']}, redraw every {one['redraw_period']}):")
    print(f"  1 thread:   {one['samples_per_second']:10.1f} samples/s")
    print(f"  {many['threads']} threads: {many['samples_per_second']:10.1f} samples/s   "
          f"speedup {speedup:.2f}x, parallel efficiency {100 * speedup / many['threads']:.0f}%")
    print("JSON " + json.dumps({"scaling": {"one_thread": one, "threads": many}}))


def print_library(library):
    print(f"lumora:  {library['samples_per_second']:10.1f} samples/s "
          f"({library['train_seconds']:.1f} s, of which updateParameters with index rebuilds "
          f"{library['update_seconds']:.1f} s; rebuild every {library['rebuild_period']}, redraw "
          f"every {library['redraw_period']} batches), P@1 {100 * library['p_at_1']:.2f}% "
          f"(sparse inference {100 * library['p_at_1_sparse_inference']:.2f}%)")
    print(f"  phases: forward + backward {library['train_on_batch_seconds']:.1f} s, Adam "
          f"{library['adam_seconds']:.1f} s, {library['rebuilds']} rebuilds "
          f"{library['rebuild_seconds']:.1f} s, {library['redraws']} redraws "
          f"{library['redraw_seconds']:.1f} s; peak resident memory "
          f"{library['peak_rss_mb']:.0f} MB")


def print_torch(reference):
    print(f"pytorch: {reference['samples_per_second']:10.1f} samples/s "
          f"({reference['train_seconds']:.1f} s, torch {reference['torch_version']}, "
          f"{reference['threads']} threads), P@1 {100 * reference['p_at_1']:.2f}%; peak resident "
          f"memory {reference['peak_rss_mb']:.0f} MB (data included)")


def compare(library, reference):
    """Prints the ratio and the verdict; P@1 counts as met unless lumora trails by more."""
    ratio = library["samples_per_second"] / reference["samples_per_second"]
    p1_gap = 100 * (library["p_at_1"] - reference["p_at_1"])
    speed_ok = ratio >= TARGET_RATIO
    p1_ok = p1_gap >= -TARGET_P1_POINTS
    print(f"ratio lumora/pytorch: {ratio:.2f}x (target >= {TARGET_RATIO:g}x: "
          f"{'met' if speed_ok else 'NOT met'}); P@1 lumora - pytorch: {p1_gap:+.2f} points "
          f"(target: at most {TARGET_P1_POINTS:g} below: {'met' if p1_ok else 'NOT met'}); "
          f"target {'holds' if speed_ok and p1_ok else 'does NOT hold'}")
    return {"ratio": ratio, "p_at_1_points": p1_gap, "target_holds": speed_ok and p1_ok}


def run_busy(args, path, quiet_ratio):
    """Both sides again, each beside --busy spinning processes; the ratio against the quiet one."""
    print(f"busy: {args.busy} spinning processes beside each side")
    with busy_processes(args.busy):
        library = run_xc_train(args, path, args.threads)
        library_load = load_line()
    print_library(library)
    print(f"  ({library_load})")
    with busy_processes(args.busy):
        reference = run_torch(args, path)
        reference_load = load_line()
    print_torch(reference)
    print(f"  ({reference_load})")
    ratio = library["samples_per_second"] / reference["samples_per_second"]
    share = ratio / quiet_ratio
    met = share >= TARGET_BUSY_SHARE
    print(f"busy ratio lumora/pytorch: {ratio:.2f}x, {share:.2f} of the quiet {quiet_ratio:.2f}x "
          f"(target >= {TARGET_BUSY_SHARE:g}: {'met' if met else 'NOT met'})")
    return {"spinners": args.busy, "lumora": library, "pytorch": reference, "ratio": ratio,
            "share_of_quiet": share, "target_holds": met}


def run_sweep(args):
    """Throughput of both sides at each class count, and the growth of the ratio with them."""
    print(f"sweep: classes {args.sweep_classes}; {args.sweep_batches} batches timed after "
          f"{args.warmup_batches} warm-up batches; " + settings_line(args).split(", ", 2)[2])
    extra = ("--no-eval", "--max-batches", str(args.warmup_batches + args.sweep_batches),
             "--warmup-batches", str(args.warmup_batches))
    rows = []
    for classes in args.sweep_class_list:
        path = data_file(args, classes)
        library_args = args
        if args.sweep_active > 0:
            library_args = argparse.Namespace(**vars(args))
            library_args.sparsity = min(1.0, args.sweep_active / classes)
        library = run_xc_train(library_args, path, args.threads, extra)
        reference = run_torch(args, path, args.warmup_batches, args.sweep_batches,
                              evaluate=False)
        ratio = library["samples_per_second"] / reference["samples_per_second"]
        rows.append({"classes": classes, "sparsity": library_args.sparsity, "lumora": library,
                     "pytorch": reference, "ratio": ratio})
        print(f"  {classes:>9,} classes (sparsity {library_args.sparsity:g}): lumora "
              f"{library['samples_per_second']:10.1f} samples/s "
              f"({library['rebuilds']} rebuilds, {library['peak_rss_mb']:.0f} MB), pytorch "
              f"{reference['samples_per_second']:10.1f} samples/s "
              f"({reference['peak_rss_mb']:.0f} MB), ratio {ratio:.2f}x", flush=True)
    result = {"sweep": rows}
    by_classes = {row["classes"]: row["ratio"] for row in rows}
    if 100_000 in by_classes and 500_000 in by_classes:
        growth = by_classes[500_000] / by_classes[100_000]
        met = growth >= TARGET_SWEEP_GROWTH
        print(f"ratio at 500,000 classes / ratio at 100,000: {growth:.2f} (target >= "
              f"{TARGET_SWEEP_GROWTH:g}: {'met' if met else 'NOT met'})")
        result.update({"growth_500k_over_100k": growth, "growth_target_holds": met})
    print("JSON " + json.dumps(result))


def main():
    args = parse_args()
    if args.torch_worker is not None:
        return torch_worker(args)
    needs_torch = not (args.skip_torch or args.scaling_only)
    if needs_torch and importlib.util.find_spec("torch") is None:
        print("xc_vs_pytorch: PyTorch is not installed, so the comparison is skipped. "
              "Install it (CPU build) with: pip install -r bench/requirements.txt")
        return 0
    if args.sweep:
        run_sweep(args)
        return 0
    path = data_file(args)
    print("settings: " + settings_line(args))
    if not args.scaling_only:
        result = {"settings": vars(args)}
        if not args.skip_library:
            result["lumora"] = run_xc_train(args, path, args.threads)
            print_library(result["lumora"])
            print(f"  ({load_line()})")
        if needs_torch:
            result["pytorch"] = run_torch(args, path)
            print_torch(result["pytorch"])
            print(f"  ({load_line()})")
        if "lumora" in result and "pytorch" in result:
            result.update(compare(result["lumora"], result["pytorch"]))
            if args.busy > 0:
                result["busy"] = run_busy(args, path, result["ratio"])
        print("JSON " + json.dumps(result))
    run_scaling(args, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
