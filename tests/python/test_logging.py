import os
import re
import subprocess
import sys

import pytest

import _lumora

STAMP = r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\]"
VERSION_LINE = rf"{STAMP} \[info\] \| lumora {re.escape(_lumora.__version__)}"
FAILURE = "Failed to initialize logger: "


def run_python(code):
    """Runs `code` with `l` bound to the extension in a fresh interpreter, whose logger state and
    standard error are its own; returns the captured standard error."""
    env = dict(os.environ)
    module_dir = os.path.dirname(_lumora.__file__)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, "-c", "import _lumora as l\n" + code],
                            capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    return result.stderr


def test_functions_in_order_with_docstrings():
    names = [k for k in vars(_lumora.logging) if not k.startswith("__")]
    assert names == ["setup", "critical", "error", "warn", "info", "debug", "trace", "flush"]
    for level in ["critical", "error", "warn", "info", "debug", "trace"]:
        assert f"Write to logs with level {level}." in getattr(_lumora.logging, level).__doc__
    assert "Force a flush on the logger." in _lumora.logging.flush.__doc__
    for parameter in ["log_to_stderr", "path", "level", "pattern", "flush_interval"]:
        assert parameter in _lumora.logging.setup.__doc__


@pytest.mark.parametrize("level", ["critical", "error", "warn", "info", "debug", "trace"])
def test_writers_take_the_text_by_position_only(level):
    writer = getattr(_lumora.logging, level)
    assert writer.__doc__.splitlines()[0] == f"{level}(arg0: str, /) -> None"
    for keyword in ["message", "arg0"]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            writer(**{keyword: "x"})


def test_writing_before_setup_does_nothing():
    assert run_python('l.logging.info("x"); l.logging.flush()') == ""


@pytest.mark.parametrize("arguments, expected", [
    ("", [VERSION_LINE]),
    ('level="warn"', []),
    # Level texts are case-sensitive: the logger stays at info and says why.
    ('level="WARN"',
     [rf"{STAMP} \[\w+\] \| Unknown log level 'WARN' for logger 'lumora'", VERSION_LINE]),
])
def test_setup_first_lines(arguments, expected):
    lines = run_python(f"l.logging.setup({arguments})").splitlines()
    assert len(lines) == len(expected), lines
    for line, pattern in zip(lines, expected):
        assert re.fullmatch(pattern, line), line


@pytest.mark.parametrize("level, expected", [
    ("trace", ["lumora", "c", "e", "w", "i", "d", "t"]),
    ("debug", ["lumora", "c", "e", "w", "i", "d"]),
    ("info", ["lumora", "c", "e", "w", "i"]),
    ("warn", ["c", "e", "w"]),
    ("err", ["c", "e"]),
    ("error", ["c", "e"]),
    ("critical", ["c"]),
    ("off", []),
    ("warning", ["Unknown log level 'warning' for logger 'lumora'", "lumora", "c", "e", "w", "i"]),
])
def test_level_filters_the_writers(level, expected):
    stderr = run_python(f'l.logging.setup(level="{level}", pattern="%v")\n'
                        "for name in ['critical', 'error', 'warn', 'info', 'debug', 'trace']:\n"
                        "    getattr(l.logging, name)(name[0])\n")
    expected = [f"lumora {_lumora.__version__}" if line == "lumora" else line for line in expected]
    assert stderr.splitlines() == expected


def test_message_is_not_a_format_string():
    lines = run_python('l.logging.setup(); l.logging.info("{} {0} {:x}")').splitlines()
    assert re.fullmatch(rf"{STAMP} \[info\] \| \{{\}} \{{0\}} \{{:x\}}", lines[-1]), lines


@pytest.mark.parametrize("bad_place", ["missing_folder", "under_regular_file"])
def test_unusable_path_leaves_no_logger(tmp_path, bad_place):
    earlier_log = tmp_path / "earlier.log"
    (tmp_path / "regular_file").write_text("")
    bad_path = {
        "missing_folder": tmp_path / "missing" / "x.log",
        "under_regular_file": tmp_path / "regular_file" / "x.log",
    }[bad_place]
    # The earlier logger must be gone too: "y" reaches neither stream nor file.
    stderr = run_python(f"l.logging.setup(log_to_stderr=False, path={str(earlier_log)!r})\n"
                        f"l.logging.setup(path={str(bad_path)!r})\n"
                        'l.logging.info("y"); l.logging.flush()\n')
    assert stderr.startswith(FAILURE)
    assert len(stderr.splitlines()) == 1
    assert "y" not in earlier_log.read_text()
    assert not bad_path.exists()
    assert not (tmp_path / "missing").exists()


def test_second_setup_appends_to_the_same_file(tmp_path):
    log = tmp_path / "lumora.log"
    run_python(f"l.logging.setup(log_to_stderr=False, path={str(log)!r})\n"
               'l.logging.info("first")\n'
               f"l.logging.setup(log_to_stderr=False, path={str(log)!r})\n"
               'l.logging.info("second"); l.logging.flush()\n')
    lines = log.read_text().splitlines()
    assert all(re.match(rf"{STAMP} \[info\] \| ", line) for line in lines), lines
    version = f"lumora {_lumora.__version__}"
    assert [line.split(" | ", 1)[1] for line in lines] == [version, "first", version, "second"]


@pytest.mark.parametrize("flush_interval, call_flush, wait_seconds, is_on_disk", [
    (0, False, 0, False),
    (0, True, 0, True),
    (1, False, 3, True),  # the periodic flush runs once a second: room for a loaded machine
])
def test_file_flushing(tmp_path, flush_interval, call_flush, wait_seconds, is_on_disk):
    log = tmp_path / "lumora.log"
    # The file is read from inside the child, before exit closes (and so flushes) the sink.
    stderr = run_python(
        "import sys, time\n"
        f"l.logging.setup(log_to_stderr=False, path={str(log)!r}, "
        f"flush_interval={flush_interval})\n"
        'l.logging.info("x")\n'
        + ("l.logging.flush()\n" if call_flush else "")
        + f"time.sleep({wait_seconds})\n"
        f"sys.stderr.write(open({str(log)!r}).read())\n")
    assert ("| x" in stderr) == is_on_disk


def test_logger_without_stderr_writes_nothing_there():
    assert run_python("l.logging.setup(log_to_stderr=False)\n"
                      'l.logging.error("x"); l.logging.flush()\n') == ""


@pytest.mark.parametrize("arguments", [
    {"flush_interval": -1},
    {"flush_interval": 2**32},
    {"level": 3},
    {"path": None},
])
def test_bad_setup_arguments_raise_type_error(arguments):
    with pytest.raises(TypeError):
        _lumora.logging.setup(**arguments)


def test_writers_take_text_only():
    with pytest.raises(TypeError):
        _lumora.logging.info(3)
