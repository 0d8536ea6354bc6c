#!/usr/bin/env bash
# Runs the data-parallel training checks on 2 Open MPI ranks over loopback:
#   tests/mpi/run.sh [build dir (default build)] [python (default python3)]
# Needs the built _lumora module and lumora_model_fixture in the build dir, and mpi4py.
#
# The ranks exchange gradients without any authentication: every peer must be trusted, and the
# transport is kept on this machine (loopback for the runtime, shared memory for the data).
set -euo pipefail

cd "$(dirname "$0")/../.."
build_dir="${1:-build}"
python="${2:-python3}"
case "$build_dir" in
  /*) ;;
  *) build_dir="$PWD/$build_dir" ;;
esac

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build_dir/tests/tools/lumora_model_fixture" --input-dims 20 \
  tests/tools/configs/sparse_input.json "$work/sparse_input.model" > /dev/null

# Open MPI 5 renamed the shared-memory transport from vader to sm.
shared_memory=vader
if ! ompi_info --parsable --param btl vader 2>/dev/null | grep -q "mca:btl:vader"; then
  shared_memory=sm
fi

# One thread per rank: two ranks share the cores, and the replicas must compute the same bits.
run_ranks() {
  OMP_NUM_THREADS=1 PYTHONPATH="$build_dir/python" timeout --kill-after=10 300 \
    mpirun -n 2 --oversubscribe --allow-run-as-root --mca btl "self,$shared_memory" \
    --mca oob_tcp_if_include lo \
    "$python" "$@"
}
run_ranks tests/mpi/distributed_training.py "$work/sparse_input.model"
run_ranks tests/mpi/axm_training.py
