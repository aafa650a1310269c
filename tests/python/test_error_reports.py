"""Where a stream callback's error reports go: standard error by default,
Python's logging once routed, never standard output, and each report
exactly one way, also while the interpreter exits. Routing is process-wide,
so every case runs in a child process."""

import json
import re
import subprocess
import sys
import textwrap

import pytest

from conftest import SIMULATOR, build_env

pytestmark = pytest.mark.timeout(60)

STDERR_REPORT = re.compile(r"^\[[^\]]+\] \[pynubo_device\] \[error\] (Error in callback: .*)$", re.M)

PRELUDE = """
import json, logging, os, sys, threading
import nubo
import pynubo_device as nd

PLUGIN = sys.argv[1]
ended = threading.Event()

def raise_on_data(data, message):
    if data is not None:
        raise ValueError("boom")
    if message is None:
        ended.set()

def stream_three_failing_blocks():
    device = nd.get_device_manager(PLUGIN).create_device("block_size=16 blocks=3")
    stream = device.start_read_stream(0, raise_on_data)
    assert ended.wait(10), "the stream did not end"
    del stream

class Keep(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []
    def emit(self, record):
        self.records.append(
            {"name": record.name, "level": record.levelname, "message": record.getMessage()})
"""


def run_script(body: str) -> subprocess.CompletedProcess:
    script = textwrap.dedent(PRELUDE) + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script, str(SIMULATOR)], capture_output=True, text=True,
                          env=build_env(), timeout=30)


def test_routed_reports_reach_a_logging_handler_and_nothing_else():
    run = run_script("""
        keep = Keep()
        nubo.route_errors_to_logging().addHandler(keep)
        stream_three_failing_blocks()
        print(json.dumps(keep.records))
    """)
    assert run.returncode == 0, run.stderr
    records = json.loads(run.stdout)  # standard output holds nothing else
    assert len(records) == 3
    for record in records:
        assert record["name"] == "pynubo_device" and record["level"] == "ERROR"
        assert record["message"].startswith("Error in callback: ValueError: boom")
    assert "Error in callback" not in run.stderr, "a routed report is not also written to standard error"


def test_reports_go_to_standard_error_until_the_program_routes_them():
    run = run_script("""
        logging.getLogger("pynubo_device.child")  # a child logger leaves only a placeholder: no routing
        stream_three_failing_blocks()
        print("done")
    """)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "done\n"
    reports = STDERR_REPORT.findall(run.stderr)
    assert len(reports) == 3 and all(r.startswith("Error in callback: ValueError: boom") for r in reports)


def test_routed_reports_without_handlers_still_reach_standard_error_through_logging():
    run = run_script("""
        nubo.route_errors_to_logging()
        stream_three_failing_blocks()
    """)
    assert run.returncode == 0, run.stderr
    assert run.stdout == ""
    # logging's last-resort handler: the bare message, not the module's own format
    assert run.stderr.count("Error in callback: ValueError: boom") == 3
    assert not STDERR_REPORT.search(run.stderr)


def test_the_module_loads_logging_before_it_registers_its_exit_hook():
    run = subprocess.run([sys.executable, "-c", "import sys, pynubo_device; print('logging' in sys.modules)"],
                         capture_output=True, text=True, env=build_env(), timeout=30)
    assert run.stdout == "True\n", run.stderr


@pytest.mark.parametrize("routed", [True, False], ids=["routed", "default"])
def test_every_report_made_while_the_interpreter_exits_arrives_exactly_once(routed):
    # The callback raises on every block and notes each raise on standard
    # output first (os.write, unbuffered); reports reach standard output
    # through a logging handler (routed) or standard error. The program
    # exits with the stream running.
    run = run_script(f"""
        count = 0
        def raise_numbered(data, message):
            global count
            if data is not None:
                count += 1
                os.write(1, f"raised {{count}}\\n".encode())
                raise ValueError(f"boom {{count}}")

        class Write(logging.Handler):
            closed = False
            def emit(self, record):
                if self.closed:  # logging has shut down
                    os.write(1, b"emitted after close\\n")
                os.write(1, ("logged " + record.getMessage().splitlines()[0] + "\\n").encode())
            def close(self):
                self.closed = True
                super().close()

        if {routed}:
            nubo.route_errors_to_logging().addHandler(Write())
        device = nd.get_device_manager(PLUGIN).create_device("block_size=16 rate=5000")
        stream = device.start_read_stream(0, raise_numbered)
        while count < 50:
            threading.Event().wait(0.01)
    """)
    assert run.returncode == 0, run.stderr
    raised = re.findall(r"^raised (\d+)$", run.stdout, re.M)
    logged = re.findall(r"^logged Error in callback: ValueError: boom (\d+)$", run.stdout, re.M)
    written = re.findall(r"\[error\] Error in callback: ValueError: boom (\d+)$", run.stderr, re.M)
    assert len(raised) >= 50
    assert "emitted after close" not in run.stdout, "logging shuts down after the stream threads are kept out"
    assert sorted(logged + written, key=int) == sorted(raised, key=int), "each report exactly once"
    if routed:
        assert len(logged) >= 49, "reports go to logging until the interpreter exits"
    else:
        assert logged == []
