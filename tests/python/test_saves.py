import os
import re
import stat
import subprocess

import numpy as np
import pytest

import _lumora as lm

T, ty = lm.tarn, lm.tarn.types
SAMPLE = {"text": "red apple"}


@pytest.fixture(scope="module")
def model():
    return T.AxmModel(data_types={"text": ty.text(), "label": ty.categorical()}, target="label",
                      n_target_classes=3, options={"input_dim": 1000, "embedding_dimension": 16})


@pytest.fixture(scope="module")
def saved(model, tmp_path_factory):
    path = tmp_path_factory.mktemp("saved") / "model"
    model.save(str(path))
    return path.read_bytes()


def test_save_through_a_link_updates_the_file_it_names(model, saved, tmp_path):
    (tmp_path / "v7.model").write_bytes(b"version 7")
    os.symlink("v7.model", tmp_path / "latest.model")
    model.save(str(tmp_path / "latest.model"))
    assert (tmp_path / "latest.model").is_symlink()
    assert (tmp_path / "v7.model").read_bytes() == saved
    assert sorted(os.listdir(tmp_path)) == ["latest.model", "v7.model"]


def test_save_keeps_the_permission_bits_of_the_file_it_replaces(model, tmp_path):
    path = tmp_path / "model"
    path.write_bytes(b"old")
    path.chmod(0o664)
    model.save(str(path))
    assert stat.S_IMODE(path.stat().st_mode) == 0o664


def test_save_into_a_named_pipe_reaches_its_reader(model, saved, tmp_path):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    # The save holds the interpreter lock, so the reader is a process of its own. The extra read
    # end keeps the save from waiting for ever in open should the reader fail to start.
    keeper = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    reader = subprocess.Popen(["cat", str(pipe)], stdout=subprocess.PIPE)
    try:
        model.save(str(pipe))
        received, _ = reader.communicate(timeout=10)
    finally:
        reader.kill()
        reader.wait()
        os.close(keeper)
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
    assert received == saved
    copy = tmp_path / "copy"
    copy.write_bytes(received)
    np.testing.assert_array_equal(T.AxmModel.load(str(copy)).predict(SAMPLE), model.predict(SAMPLE))


def test_save_onto_a_full_device_raises_and_keeps_the_device(model, tmp_path):
    # A node of the full device of our own, so that a save that replaced it would harm nothing;
    # without the right to make one, only an unprivileged user may try the system's.
    device = str(tmp_path / "full")
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 7))
    except PermissionError:
        if os.geteuid() == 0:
            pytest.skip("cannot make a device node")
        device = "/dev/full"
    with pytest.raises(RuntimeError, match=f"^{re.escape(f'Unable to write output file {device!r}')}$"):
        model.save(device)
    assert stat.S_ISCHR(os.lstat(device).st_mode)
