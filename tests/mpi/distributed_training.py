"""Data-parallel training over MPI, one process per worker: run it through tests/mpi/run.sh.

Every rank trains a replica of the same sparse-input model on its own shard, averaging the
gradients of each step with Allreduce through the wrapper's gradient reference. Checks:

1. after the steps, the replicas are identical (their pickles hash equal on every rank);
2. the result equals single-process training: rank 0 alone, on batches that join both shards'
   batch i, reaches the same validation loss (1e-4 relative).

Usage: mpirun -n 2 python3 distributed_training.py <model file>
(a model from tests/tools/configs/sparse_input.json over 20 input dims).

The peers must be trusted: whatever a peer sends is averaged into every replica's update.
"""
import hashlib
import pickle
import sys
import traceback

import numpy as np
from mpi4py import MPI

import _lumora as L

nn, tr = L.tarn_v2.nn, L.tarn_v2.train

INPUT_DIM = 20
CLASSES = 4
NONZEROS = 3
BATCH_SIZE = 8
STEPS = 5
RELATIVE_TOLERANCE = 1e-4


def sparse_rows(rng, num_rows):
    """(indices, values, offsets) of rows with NONZEROS distinct features, labels from them."""
    indices = np.stack([rng.choice(INPUT_DIM, NONZEROS, replace=False) for _ in range(num_rows)])
    values = rng.random((num_rows, NONZEROS), dtype=np.float32) + 0.5
    offsets = np.arange(0, num_rows * NONZEROS + 1, NONZEROS, dtype=np.uint32)
    # A learnable target: the class of the smallest feature id.
    labels = np.eye(CLASSES, dtype=np.float32)[indices.min(axis=1) % CLASSES]
    rows = (indices.reshape(-1).astype(np.uint32), values.reshape(-1), offsets)
    return rows, labels


def to_datasets(rows, labels, batch_size):
    return [L.dataset.from_numpy(rows, batch_size), L.dataset.from_numpy(labels, batch_size)]


def select(rows, labels, order):
    """The rows at `order`, in that order."""
    indices, values, _ = rows
    picked_indices = indices.reshape(-1, NONZEROS)[order].reshape(-1)
    picked_values = values.reshape(-1, NONZEROS)[order].reshape(-1)
    offsets = np.arange(0, len(order) * NONZEROS + 1, NONZEROS, dtype=np.uint32)
    return (picked_indices.copy(), picked_values.copy(), offsets), labels[order].copy()


def make_config(validation):
    eval_config = L.tarn.EvalConfig().with_metrics(["loss"]).silence()
    return (L.tarn.TrainConfig(0.01, 1)
            .with_metrics(["loss"])
            .with_validation(validation[:1], validation[1], eval_config))


def train(wrapper, comm):
    """STEPS steps; with `comm`, every step averages the gradients of all ranks."""
    reference = wrapper.gradient_reference()
    steps = min(STEPS, wrapper.num_batches())
    if comm is not None:
        steps = comm.allreduce(steps, op=MPI.MIN)
    for batch in range(steps):
        wrapper.compute_and_store_batch_gradients(batch)
        if comm is not None:
            local = reference.get_gradients()
            total = np.empty_like(local)
            comm.Allreduce(local, total, op=MPI.SUM)
            reference.set_gradients(total / comm.Get_size())
        wrapper.update_parameters()
    return steps


def main(model_file):
    comm = MPI.COMM_WORLD
    rank, size = comm.Get_rank(), comm.Get_size()

    # Every rank draws the same data and keeps its shard: rows [rank·S, (rank + 1)·S).
    rng = np.random.default_rng(2024)
    shard_rows = STEPS * BATCH_SIZE
    rows, labels = sparse_rows(rng, size * shard_rows)
    validation_rows, validation_labels = sparse_rows(rng, 64)
    validation = to_datasets(validation_rows, validation_labels, 32)

    shard = select(rows, labels, np.arange(rank * shard_rows, (rank + 1) * shard_rows))
    wrapper = tr.DistributedTrainingWrapper(model=nn.Model.load(model_file),
                                            train_config=make_config(validation), worker_id=rank)
    initial_loss = wrapper.validate_and_save_if_best()["val_loss"]
    wrapper.set_datasets(to_datasets(*shard, BATCH_SIZE))
    steps = train(wrapper, comm)

    digest = hashlib.sha256(pickle.dumps(wrapper.model)).hexdigest()
    digests = comm.allgather(digest)
    distributed_loss = wrapper.validate_and_save_if_best()["val_loss"]
    if rank != 0:
        return 0

    failures = []
    if steps != STEPS:
        failures.append(f"ran {steps} steps instead of {STEPS}")
    if len(set(digests)) != 1:
        failures.append(f"replicas differ after {steps} steps: {digests}")

    # Union batch i: batch i of every shard, in rank order.
    order = np.concatenate([
        np.arange(r * shard_rows + i * BATCH_SIZE, r * shard_rows + (i + 1) * BATCH_SIZE)
        for i in range(STEPS) for r in range(size)])
    single = tr.DistributedTrainingWrapper(model=nn.Model.load(model_file),
                                           train_config=make_config(validation), worker_id=0)
    single.set_datasets(to_datasets(*select(rows, labels, order), size * BATCH_SIZE))
    train(single, None)
    single_loss = single.validate_and_save_if_best()["val_loss"]

    if abs(distributed_loss - single_loss) > RELATIVE_TOLERANCE * abs(single_loss):
        failures.append(f"val_loss {distributed_loss} of {size} ranks differs from {single_loss} "
                        f"of one process")
    if distributed_loss == initial_loss:
        failures.append(f"val_loss did not move from {initial_loss}")

    for failure in failures:
        print(f"mpi: FAILED: {failure}", flush=True)
    if not failures:
        print(f"mpi: {size} ranks, {steps} steps: replicas equal (sha256 {digest[:16]}), val_loss "
              f"{initial_loss:.6f} -> {distributed_loss:.6f}, one process {single_loss:.6f}",
              flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        status = main(sys.argv[1])
    except BaseException:  # noqa: B036 - any failure must end every rank, not leave one waiting
        traceback.print_exc()
        sys.stdout.flush()
        MPI.COMM_WORLD.Abort(1)
    # Rank 0 decides; the others wait so that its verdict is the run's exit status.
    status = MPI.COMM_WORLD.bcast(status, root=0)
    sys.exit(status)
