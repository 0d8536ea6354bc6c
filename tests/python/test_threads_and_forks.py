"""The thread limit across Python threads, and processes forked after parallel calls.

Each scenario runs in a fresh interpreter under a time limit, so that a hang fails the test; a
forked child also has an alarm, so that a hung child never outlives the test. The team sizes are
seen as the threads of the process (/proc/self/task): the OpenMP runtime keeps a team's threads
for the next team of the thread that started it.
"""
import os
import subprocess
import sys

import pytest

import _lumora

PRELUDE = """
import os, pickle, signal, sys, threading, time, traceback
import numpy as np
import _lumora as lm
T, ty = lm.tarn, lm.tarn.types
CSV = sys.argv[1]
SAMPLES = [{"text": f"red apple {i}"} for i in range(20)] + [{"text": "blue car 7"}]
BATCH = [{"text": "red apple 3", "label": "fruit"}, {"text": "blue car 4", "label": "vehicle"}]

def threads():
    return len(os.listdir("/proc/self/task"))

def model():
    return T.AxmModel(data_types={"text": ty.text(), "label": ty.categorical()}, target="label",
                      n_target_classes=2, options={"input_dim": 1000, "embedding_dimension": 16})

def train(m):
    options = T.TrainOptions()
    options.batch_size = 50
    options.verbose = False
    m.train(lm.dataset.FileDataSource(CSV), learning_rate=0.01, epochs=2, options=options)
    return m

def use(m):
    # Prediction, and a training step on a copy: the same bits on any number of threads.
    copy = pickle.loads(pickle.dumps(m))
    copy.train_batch(BATCH, learning_rate=0.01)
    return m.predict_batch(SAMPLES), copy.get_parameters()

def in_child(work):
    # What work() returns in a forked child.
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)
        code = 1
        try:
            os.close(read)
            with os.fdopen(write, "wb") as out:
                pickle.dump(work(), out)
            code = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    os.close(write)
    with os.fdopen(read, "rb") as source:
        data = source.read()
    _, status = os.waitpid(pid, 0)
    assert status == 0, f"the child ended with status {status}"
    return pickle.loads(data)
"""


@pytest.fixture(scope="module")
def text_csv(tmp_path_factory):
    rows = ["text,label"]
    rows += [f"red apple {i},fruit" for i in range(100)]
    rows += [f"blue car {i},vehicle" for i in range(100)]
    path = tmp_path_factory.mktemp("threads") / "t.csv"
    path.write_text("\n".join(rows) + "\n")
    return str(path)


def run_scenario(code, *args):
    env = dict(os.environ)
    module_dir = os.path.dirname(_lumora.__file__)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    # Four threads by default, and numpy's own threads started at import, not by our calls.
    env["OMP_NUM_THREADS"] = "4"
    env["OPENBLAS_NUM_THREADS"] = "1"
    run = subprocess.run([sys.executable, "-c", PRELUDE + code, *args], env=env,
                         capture_output=True, text=True, timeout=180)
    assert run.returncode == 0, run.stderr
    return run.stdout


def test_the_thread_limit_holds_in_every_python_thread(text_csv):
    # Set in the main thread; predict_batch, train and a document search (whose matrix product
    # runs its own parallel region) called from another thread start no more threads.
    code = """
m = train(model())
docs = lm.search.DocRetrieval(np.random.default_rng(1).normal(size=(512, 64)).tolist(), 4, 16, 64)
embeddings = np.random.default_rng(2).normal(size=(256, 64)).astype(np.float32)
main_threads = threads()  # with the team of the main thread's training
for limit in (1, 2):
    lm.set_global_num_threads(limit)
    deadline = time.monotonic() + 10
    while threads() > main_threads and time.monotonic() < deadline:  # a worker's team ends with it
        time.sleep(0.01)
    grown = []
    def work():
        start = threads()
        m.predict_batch(SAMPLES)
        grown.append(threads() - start)
        train(m)
        grown.append(threads() - start)
        docs.add_doc(f"doc{limit}", "text", embeddings)
        grown.append(threads() - start)
    worker = threading.Thread(target=work)
    worker.start()
    worker.join()
    print(limit, grown)
"""
    assert run_scenario(code, text_csv) == "1 [0, 0, 0]\n2 [1, 1, 1]\n"


@pytest.mark.parametrize("after", ["train", "predict_batch"])
def test_a_child_forked_after_parallel_calls_works_like_the_parent(text_csv, after):
    code = """
if sys.argv[2] == "train":
    m = train(model())
else:
    lm.set_global_num_threads(1)
    m = train(model())
    lm.set_global_num_threads(4)
    m.predict_batch(SAMPLES)
assert threads() > 1  # the parent's team is there

def child():
    results = use(m)
    lm.set_global_num_threads(4)  # stays at one thread in this child
    again = m.predict_batch(SAMPLES)
    return results, again, threads()

(predictions, parameters), again, child_threads = in_child(child)
expected_predictions, expected_parameters = use(m)
assert np.array_equal(predictions, expected_predictions)
assert np.array_equal(again, expected_predictions)
assert np.array_equal(parameters, expected_parameters)
print(child_threads)
"""
    assert run_scenario(code, text_csv, after) == "1\n"


def test_a_child_forked_before_any_parallel_call_keeps_its_threads(text_csv):
    code = """
def child():
    start = threads()
    predictions, parameters = use(train(model()))
    return threads() - start, predictions, parameters

grown, predictions, parameters = in_child(child)
expected_predictions, expected_parameters = use(train(model()))
assert np.array_equal(predictions, expected_predictions)
assert np.array_equal(parameters, expected_parameters)
print(grown > 0)
"""
    assert run_scenario(code, text_csv) == "True\n"


def test_fork_pool_workers_predict_like_the_parent(text_csv):
    code = """
import multiprocessing

m = train(model())
expected = m.predict_batch(SAMPLES)

def predict(i):
    return m.predict_batch(SAMPLES[i:i + 1])[0]

with multiprocessing.get_context("fork").Pool(2) as pool:
    rows = pool.map_async(predict, range(len(SAMPLES))).get(timeout=60)
assert np.array_equal(np.stack(rows), expected)
print("ok")
"""
    assert run_scenario(code, text_csv) == "ok\n"
