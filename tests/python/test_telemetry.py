import http.client
import select
import socket
import subprocess
import sys
import textwrap
import threading
import time
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

import _lumora

HELP_TEXTS = {
    "lumora_axm_prediction_duration_seconds": "Inference end to end latency.",
    "lumora_axm_batch_prediction_duration_seconds":
        "Batch inference end to end latency. All predictions in a batch will be added to this "
        "histogram independently and are considered to have the same end to end latency as the "
        "entire batch.",
    "lumora_axm_explanation_duration_seconds": "Explanation end to end latency.",
    "lumora_axm_evaluation_duration_seconds": "Evaluation end to end latency.",
    "lumora_axm_training_duration_seconds": "Training end to end latency.",
}

ALREADY_RUNNING = (
    "Trying to start telemetry client when one is already running. You should stop the current "
    "client before starting a new one."
)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def url_of(port):
    return f"http://127.0.0.1:{port}/metrics"


def status_of(port, method, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, path)
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def is_listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


@pytest.fixture
def telemetry():
    _lumora.telemetry.stop()
    yield _lumora.telemetry
    _lumora.telemetry.stop()


@pytest.fixture
def scrape(telemetry):
    port = free_port()
    url = telemetry.start(port)
    return port, url, urllib.request.urlopen(url, timeout=10).read().decode()


def test_start_returns_the_loopback_url(scrape):
    port, url, _ = scrape
    assert url == url_of(port)


def test_scrape_lists_the_five_histograms_with_the_instance_label(scrape):
    _, _, text = scrape
    label = f'lumora_instance_uuid="{_lumora.telemetry.uuid()}"'
    for name, help_text in HELP_TEXTS.items():
        assert f"# HELP {name} {help_text}\n" in text
        assert f"# TYPE {name} histogram\n" in text
        assert f"{name}_count{{{label}}} 0\n" in text


def test_scrape_parses_as_five_histograms_of_ten_buckets(scrape):
    _, _, text = scrape
    families = list(text_string_to_metric_families(text))
    assert [family.name for family in families] == list(HELP_TEXTS)
    for family in families:
        assert family.type == "histogram"
        assert family.documentation == HELP_TEXTS[family.name]
        buckets = [s for s in family.samples if s.name.endswith("_bucket")]
        assert len(buckets) == 10
        assert buckets[-1].labels["le"] == "+Inf"
        assert all(s.labels["lumora_instance_uuid"] == _lumora.telemetry.uuid()
                   for s in family.samples)


@pytest.mark.parametrize("method, path", [
    ("GET", "/"), ("GET", "/metrics/x"), ("POST", "/metrics"), ("GET", "//metrics"),
    ("PUT", "/metrics"),
])
def test_other_paths_and_methods_get_404(scrape, method, path):
    port, _, _ = scrape
    assert status_of(port, method, path) == 404
    assert status_of(port, "GET", "/metrics") == 200


def test_second_start_raises_and_keeps_the_endpoint(scrape, telemetry):
    port, url, _ = scrape
    with pytest.raises(RuntimeError) as error:
        telemetry.start(free_port())
    assert str(error.value) == ALREADY_RUNNING
    assert status_of(port, "GET", "/metrics") == 200


def test_stop_frees_the_port_and_is_idempotent(scrape, telemetry):
    port, url, _ = scrape
    telemetry.stop()
    assert not is_listening(port)
    telemetry.stop()
    assert telemetry.start(port) == url
    assert status_of(port, "GET", "/metrics") == 200


def test_taken_port_leaves_telemetry_off(telemetry):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        taken = holder.getsockname()[1]
        assert telemetry.start(taken) == url_of(taken)
    # Off, so starting again is allowed.
    port = free_port()
    assert telemetry.start(port) == url_of(port)
    assert status_of(port, "GET", "/metrics") == 200


def test_port_above_16_bits_is_not_truncated(telemetry):
    # 70000 - 65536: the port a 16-bit truncation would bind.
    if is_listening(4464):
        pytest.skip("port 4464 is in use on this machine")
    assert telemetry.start(70000) == "http://127.0.0.1:70000/metrics"
    assert not is_listening(4464)
    port = free_port()
    assert telemetry.start(port) == url_of(port)


@pytest.mark.parametrize("port", [0, 65536, 2**32 - 1])
def test_ports_outside_1_to_65535_leave_telemetry_off(telemetry, port):
    # Port 0 would serve on a port of the server's choosing, not the one the URL names.
    assert telemetry.start(port) == f"http://127.0.0.1:{port}/metrics"
    other = free_port()
    assert telemetry.start(other) == url_of(other)
    assert status_of(other, "GET", "/metrics") == 200


def test_default_port_is_9929(telemetry):
    # Whether or not 9929 is free here, the URL names it.
    assert telemetry.start() == url_of(9929)


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60)


def test_failed_start_logs_the_error_line():
    result = run_python("""
        import socket
        import _lumora
        _lumora.logging.setup()
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            print(port)
            _lumora.telemetry.start(port)
    """)
    assert result.returncode == 0, result.stderr
    port = result.stdout.strip()
    assert (f"Cannot start telemetry client on 127.0.0.1:{port}, possibly there is already a "
            "telemetry instance on this port. Please choose a different port if you want to use "
            "telemetry. Continuing without telemetry.") in result.stderr


def test_exit_with_a_running_endpoint_and_an_open_connection():
    result = run_python(f"""
        import socket
        import urllib.request
        import _lumora
        url = _lumora.telemetry.start({free_port()})
        urllib.request.urlopen(url).read()
        idle = socket.create_connection(("127.0.0.1", int(url.split(":")[2].split("/")[0])))
    """)
    assert result.returncode == 0, result.stderr


class _HeldConnections:
    """Connections that hold server threads as slow or stalled clients do: `idle` ones send
    nothing, `trickling` ones send a request that never ends, one byte a second. A connection
    that the server drops is opened again, so the threads stay held for as long as this runs."""

    REQUEST = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: "

    def __init__(self, port, idle, trickling):
        self.port = port
        self.idle = [self._connect() for _ in range(idle)]
        self.trickling = [[self._connect(), 0] for _ in range(trickling)]
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=5)

    def _run(self):
        while not self.stopped.wait(0.2):
            for i, connection in enumerate(self.idle):
                readable, _, _ = select.select([connection], [], [], 0)
                if readable:
                    connection.close()
                    self.idle[i] = self._connect()
            for held in self.trickling:
                sent = held[1]
                byte = self.REQUEST[sent:sent + 1] or b"a"
                try:
                    held[0].send(byte)
                    held[1] += 1
                except OSError:
                    held[0].close()
                    held[:] = [self._connect(), 0]
            self.stopped.wait(0.8)

    def close(self):
        self.stopped.set()
        self.thread.join()
        for connection in self.idle + [held[0] for held in self.trickling]:
            connection.close()


def test_idle_and_trickling_connections_leave_scrapes_answered(telemetry):
    port = free_port()
    url = telemetry.start(port)
    held = _HeldConnections(port, idle=8, trickling=8)
    try:
        time.sleep(0.3)
        for _ in range(3):
            started = time.monotonic()
            text = urllib.request.urlopen(url, timeout=2).read().decode()
            assert time.monotonic() - started < 2
            assert "# TYPE lumora_axm_training_duration_seconds histogram\n" in text
            time.sleep(0.7)
    finally:
        held.close()
    for _ in range(5):
        assert status_of(port, "GET", "/metrics") == 200
