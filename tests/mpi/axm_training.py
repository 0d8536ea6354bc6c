"""Data-parallel training of the AutoML model over MPI: run it through tests/mpi/run.sh.

Every rank builds the same integer-target model, takes rank 0's parameters and trains on its own
shard (rank 0 holds 5 batches, rank 1 holds 4) with a Communication subclass that averages the
gradients of each step with Allreduce and agrees on the smaller batch count. Checks:

1. the communicator runs 4 times per epoch on every rank;
2. the parameters end bit-equal on every rank;
3. without the communicator they differ.

Usage: mpirun -n 2 python3 axm_training.py
The peers must be trusted: whatever a peer sends is averaged into every replica's update.
"""
import os
import sys
import tempfile
import traceback

import numpy as np
from mpi4py import MPI

import _lumora as lm

T, ty = lm.tarn, lm.tarn.types
OPTIONS = {"input_dim": 10000, "embedding_dimension": 32}
BATCH_SIZE = 10
EPOCHS = 2
WORDS = ["red apple", "blue car", "green tree"]


class AveragingComm(lm.tarn_v2.train.Communication):
    def __init__(self, comm):
        super().__init__()
        self.comm = comm
        self.calls = 0

    def communicate(self, model):
        self.calls += 1
        local = model.get_gradients()
        total = np.empty_like(local)
        self.comm.Allreduce(local, total, op=MPI.SUM)
        model.set_gradients(total / self.comm.Get_size())

    def min_num_batches(self, num_batches):
        return self.comm.allreduce(num_batches, op=MPI.MIN)


def shard(folder, rank):
    """A CSV of 5 batches on rank 0 and 4 on the others, different rows on every rank."""
    rows = ["text,label"]
    for i in range((5 if rank == 0 else 4) * BATCH_SIZE):
        label = (i + rank) % 3
        rows.append(f"{WORDS[label]} {rank} {i},{label}")
    path = os.path.join(folder, f"shard{rank}.csv")
    with open(path, "w") as out:
        out.write("\n".join(rows) + "\n")
    return path


def train(path, comm, start):
    model = T.AxmModel(data_types={"text": ty.text(), "label": ty.categorical()},
                       target="label", n_target_classes=3, integer_target=True, options=OPTIONS)
    model.set_parameters(start)
    options = T.TrainOptions()
    options.batch_size = BATCH_SIZE
    options.verbose = False
    options.shuffle_config = lm.dataset.ShuffleConfig(64000, 7)
    model.train(lm.dataset.FileDataSource(path), learning_rate=0.01, epochs=EPOCHS,
                options=options, comm=comm)
    return model.get_parameters()


def main():
    world = MPI.COMM_WORLD
    rank = world.Get_rank()
    with tempfile.TemporaryDirectory() as folder:
        path = shard(folder, rank)
        start = T.AxmModel(data_types={"text": ty.text(), "label": ty.categorical()},
                           target="label", n_target_classes=3, integer_target=True,
                           options=OPTIONS).get_parameters()
        start = world.bcast(start, root=0)

        comm = AveragingComm(world)
        together = train(path, comm, start)
        assert comm.calls == 4 * EPOCHS, comm.calls
        gathered = world.allgather(together)
        assert all(np.array_equal(gathered[0], other) for other in gathered), "replicas differ"

        alone = world.allgather(train(path, None, start))
        assert not np.array_equal(alone[0], alone[1]), "shards without exchange trained alike"
    if rank == 0:
        print(f"axm training: {world.Get_size()} ranks agree bit for bit")


if __name__ == "__main__":
    try:
        main()
    except Exception:
        traceback.print_exc()
        sys.stdout.flush()
        MPI.COMM_WORLD.Abort(1)
