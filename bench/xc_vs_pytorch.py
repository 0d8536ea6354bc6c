"""Extreme classification: lumora's sparse network against the same network in PyTorch (CPU).

One command, also run by `make bench` (`make bench BENCH_PYTHON=<python with torch>` picks the
interpreter):

    python3 bench/xc_vs_pytorch.py [--classes 100000] [--train 300000] [--threads 8] ...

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
   inside its loop). P@1 is measured on the held-out split by dense inference.
4. Runs xc_train at 1 thread and at T threads on the first --scaling-batches batches of the
   same configuration and prints the speed-up and the parallel efficiency.

Targets: lumora trains at least 10x as many samples per second as PyTorch, with a P@1 at most 2
points below PyTorch's. Run on a quiet machine: other load on the cores changes both sides'
figures, the thread scaling most of all.

PyTorch is a benchmark-only dependency: pip install -r bench/requirements.txt
"""
import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import time

import numpy as np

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
    args = parser.parse_args()
    if args.classes < 2 or args.train < 1 or args.test < 1 or args.threads < 1:
        parser.error("--classes must be at least 2; --train, --test and --threads at least 1")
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


def data_file(args):
    data_dir = pathlib.Path(args.data_dir or pathlib.Path(args.build_dir) / "bench-data")
    name = (f"xc_f{FEATURES}_c{args.classes}_n{args.train}_t{args.test}_s{args.seed}"
            f"_v{FORMAT_VERSION}g{GENERATOR_VERSION}.bin")
    path = data_dir / name
    if path.exists():
        return path
    data_dir.mkdir(parents=True, exist_ok=True)
    start = time.perf_counter()
    rng = np.random.default_rng(args.seed)
    # Drawn with replacement: a repeated feature within a signature (about 0.2% of signatures)
    # only weighs that feature double.
    signatures = rng.integers(0, FEATURES, size=(args.classes, SIGNATURE_SIZE), dtype=np.uint32)
    train = generate_split(rng, signatures, args.train)
    test = generate_split(rng, signatures, args.test)
    partial = path.with_suffix(".partial")
    with open(partial, "wb") as out:
        out.write(MAGIC)
        np.array([FORMAT_VERSION, FEATURES, args.classes, 0], dtype="<u4").tofile(out)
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
    # Run through a fork of its own so that the children's peak resident memory is xc_train's.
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
        sys.exit(f"xc_train failed with exit code {report['code']}: {' '.join(command)}")
    result = json.loads(report["stdout"].strip().splitlines()[-1])
    result["peak_rss_mb"] = report["peak_kb"] / 1024
    return result


# ---- PyTorch side ----

def run_torch(args, path, torch):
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
    start = time.perf_counter()
    for _ in range(args.epochs):
        for ids, offsets, weights, labels in train_batches:
            optimizer.zero_grad(set_to_none=True)
            loss = loss_fn(net(ids, offsets, weights), labels)
            loss.backward()
            optimizer.step()
            samples += labels.numel()
    train_seconds = time.perf_counter() - start
    del train_batches

    hits = 0
    with torch.no_grad():
        for ids, offsets, weights, labels in batches(test, 1024):
            hits += int((net(ids, offsets, weights).argmax(dim=1) == labels).sum())
    return {"side": "pytorch", "torch_version": torch.__version__,
            "threads": torch.get_num_threads(), "train_seconds": round(train_seconds, 3),
            "samples_per_second": samples / train_seconds, "p_at_1": hits / test[3].size}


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
          f"memory {reference['peak_rss_mb']:.0f} MB (this process, data included)")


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


def main():
    args = parse_args()
    needs_torch = not (args.skip_torch or args.scaling_only)
    torch = None
    if needs_torch:
        try:
            import torch
        except ImportError:
            print("xc_vs_pytorch: PyTorch is not installed, so the comparison is skipped. "
                  "Install it (CPU build) with: pip install -r bench/requirements.txt")
            return 0
    path = data_file(args)
    print("settings: " + settings_line(args))
    if not args.scaling_only:
        result = {"settings": vars(args)}
        if not args.skip_library:
            result["lumora"] = run_xc_train(args, path, args.threads)
            print_library(result["lumora"])
        if needs_torch:
            result["pytorch"] = run_torch(args, path, torch)
            # PyTorch trains in this process: its peak includes the data read here.
            result["pytorch"]["peak_rss_mb"] = (
                resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
            print_torch(result["pytorch"])
        if "lumora" in result and "pytorch" in result:
            result.update(compare(result["lumora"], result["pytorch"]))
        print("JSON " + json.dumps(result))
    run_scaling(args, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
