"""The nubo command, run as its console script against the built simulator:
output, JSON, exit codes, captures read back byte for byte, overflow,
interruption, and errors. The simulator's stream byte at offset k is k % 251."""

import fcntl
import json
import os
import pathlib
import pty
import signal
import struct
import subprocess
import sys
import termios
import time
import tomllib

import numpy as np
import pytest

import nubo
from conftest import PLUGINS, SIMULATOR, SOURCE, build_env
from nubo import capture, cli

pytestmark = pytest.mark.timeout(60)

PERIOD = 251


def pattern(length: int) -> np.ndarray:
    return (np.arange(length, dtype=np.int64) % PERIOD).astype(np.uint8)


@pytest.fixture(scope="session")
def nubo_script(tmp_path_factory) -> pathlib.Path:
    """The console script, written from pyproject's entry point the way an
    installer writes it."""
    entry = tomllib.loads((SOURCE / "pyproject.toml").read_text())["project"]["scripts"]["nubo"]
    module, function = entry.split(":")
    script = tmp_path_factory.mktemp("bin") / "nubo"
    script.write_text(
        f"#!{sys.executable}\n"
        "import sys\n"
        f"from {module} import {function}\n"
        "if __name__ == '__main__':\n"
        f"    sys.exit({function}())\n"
    )
    script.chmod(0o755)
    return script


@pytest.fixture
def nubo_cmd(nubo_script, tmp_path):
    """Runs `nubo ARGS...` in a scratch folder; returns the completed process."""

    def run(*args: str, timeout: float = 30, **env: str) -> subprocess.CompletedProcess:
        return subprocess.run([str(nubo_script), *args], capture_output=True, text=True, cwd=tmp_path,
                              env=build_env(**env), timeout=timeout)

    return run


def no_traceback(run: subprocess.CompletedProcess) -> None:
    assert "Traceback" not in run.stderr, run.stderr


# --- the program ---------------------------------------------------------------------


def test_version_cmakedir_and_a_missing_command(nubo_cmd):
    assert nubo_cmd("--version").stdout == f"nubo {nubo.__version__}\n"
    run = nubo_cmd("--cmakedir")
    assert run.returncode == 0 and run.stdout == f"{nubo.cmake_dir()}\n"
    run = nubo_cmd()
    assert run.returncode == 2 and run.stdout == "" and "name a command" in run.stderr


def test_python_dash_m_nubo_is_the_same_program():
    run = subprocess.run([sys.executable, "-m", "nubo", "--version"], capture_output=True, text=True,
                         env=build_env(), timeout=30)
    assert run.returncode == 0 and run.stdout == f"nubo {nubo.__version__}\n"


def test_every_command_has_a_one_line_help_and_an_example():
    parser = cli.build_parser()
    commands = parser._subparsers._group_actions[0]  # the subcommands action
    assert set(commands.choices) == {"plugins", "info", "reg", "mem", "trigger", "capture", "rate"}
    for name, sub in commands.choices.items():
        assert sub.epilog.startswith("example:\n  nubo " + name), name
        assert any(a.dest == "json" for a in sub._actions), f"{name} has --json"
    helps = {action.dest: action.help for action in commands._choices_actions}
    assert all(text and "\n" not in text for text in helps.values())


# --- plugins and info ----------------------------------------------------------------------


def test_plugins_lists_each_plugin_with_its_info_or_its_error(nubo_cmd):
    run = nubo_cmd("plugins")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert f"simulator  {SIMULATOR}" in lines
    assert lines[lines.index(f"simulator  {SIMULATOR}") + 1].startswith("    NUBO simulator 1.0")
    assert any("error: Device Manager does not have create_manager function" in line for line in lines)
    assert f"searched: {PLUGINS}" in run.stderr

    report = json.loads(nubo_cmd("plugins", "--json").stdout)
    assert report["search_path"][0] == str(PLUGINS)
    simulator = next(p for p in report["plugins"] if p["name"] == "simulator")
    assert simulator["path"] == str(SIMULATOR) and simulator["info"].startswith("NUBO simulator") \
        and simulator["error"] is None


def test_info_defaults_to_the_simulator_and_shows_its_texts(nubo_cmd):
    run = nubo_cmd("info")
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(f"plug-in:  simulator ({SIMULATOR})\ninfo:     NUBO simulator 1.0")
    assert "\ndevices:\n    Simulated devices" in run.stdout and "\ndevice options:\n    Options of" in run.stdout
    report = json.loads(nubo_cmd("info", "simulator", "--json").stdout)
    assert set(report) == {"plugin", "info", "location", "devices", "device_options"}
    assert report["location"] == str(SIMULATOR)


@pytest.mark.parametrize("args, message", [
    (["info", "nosuch"], "plug-in 'nosuch' (libnubo_nosuch.so) not found in NUBO_PLUGIN_PATH"),
    (["info", "./missing.so"], "no plug-in file ./missing.so"),
    (["info", "test_no_entry"], "cannot load the plug-in"),
    (["reg", "simulator", "bogus=1", "get", "0"], "the device refused the options 'bogus=1': unknown option"),
    (["reg", "simulator", "registers=4", "get", "7"], "get_register_sync failed: IndexError: register address 7"),
    (["trigger", "3", "40"], "the device refused trigger(0x00000003, 40)"),
    (["capture", "simulator", "bogus=1", "--blocks", "1", "--out", "x.npy"], "the device refused the options"),
])
def test_failures_exit_with_1_and_one_clear_line(nubo_cmd, args, message):
    run = nubo_cmd(*args)
    assert run.returncode == 1
    assert f"nubo: error: {message}" in run.stderr
    assert len(run.stderr.strip().splitlines()) == 1, run.stderr
    no_traceback(run)


def test_without_a_plugin_named_and_no_simulator_installed_the_error_says_so(nubo_cmd, tmp_path):
    run = nubo_cmd("info", NUBO_PLUGIN_PATH=str(tmp_path))
    assert run.returncode == 1 and "no plug-in named, and the simulator was not found" in run.stderr


@pytest.mark.parametrize("args", [
    ["reg", "get"],
    ["reg", "simulator", "", "set", "1"],
    ["reg", "peek", "1"],
    ["reg", "set", "0x100000000", "1"],
    ["trigger", "3"],
    ["mem", "write", "0", "xyz"],
    ["capture", "--out", "x.npy"],
    ["capture", "--seconds", "1", "--blocks", "1", "--out", "x.npy"],
    ["capture", "--seconds", "1", "--out", "x.npy", "--queue", "63"],
])
def test_usage_errors_exit_with_2(nubo_cmd, args):
    run = nubo_cmd(*args)
    assert run.returncode == 2 and run.stdout == "" and "usage: nubo" in run.stderr
    no_traceback(run)


# --- registers, memory, triggers ----------------------------------------------------------------


def test_reg_get_and_set_with_and_without_a_named_plugin(nubo_cmd):
    run = nubo_cmd("reg", "get", "7")
    assert (run.returncode, run.stdout) == (0, "register 0x00000007: 0x00000000 (0)\n")
    run = nubo_cmd("reg", "simulator", "", "set", "7", "0xcafef00d", "0xffff")
    assert run.returncode == 0
    assert run.stdout == "register 0x00000007 set to 0xcafef00d under mask 0x0000ffff; reads back 0x0000f00d (61453)\n"
    report = json.loads(nubo_cmd("reg", "simulator", "set", "1", "2", "--json").stdout)
    assert report == {"addr": 1, "value": 2, "mask": 0xFFFFFFFF, "result": "Success", "readback": 2}
    assert json.loads(nubo_cmd("reg", str(SIMULATOR), "registers=8", "get", "7", "--json").stdout) == \
        {"addr": 7, "value": 0}


def test_mem_read_and_write(nubo_cmd, tmp_path):
    run = nubo_cmd("mem", "write", "0x10", "de ad be ef")
    assert (run.returncode, run.stdout) == (0, "wrote 4 of 4 bytes at 0x00000010\n")
    run = nubo_cmd("mem", "simulator", "", "read", "0x400", "20")
    assert run.returncode == 0
    assert run.stdout.splitlines() == [
        "00000400  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  |................|",
        "00000410  00 00 00 00                                      |....|",
    ]
    assert json.loads(nubo_cmd("mem", "read", "0", "4", "--json").stdout) == \
        {"addr": 0, "length": 4, "count": 4, "hex": "00000000"}
    (tmp_path / "payload").write_bytes(bytes(range(10)))
    run = nubo_cmd("mem", "simulator", "memory=16", "write", "10", "--in", "payload")
    assert run.returncode == 1 and run.stdout == "wrote 6 of 10 bytes at 0x0000000a\n"
    assert "the device took only 6 of 10 bytes" in run.stderr
    run = nubo_cmd("mem", "simulator", "memory=16", "read", "8", "16", "--out", "back.bin")
    assert run.returncode == 1 and "filled only 8 of 16 bytes" in run.stderr
    assert (tmp_path / "back.bin").read_bytes() == bytes(8)


def test_mem_read_to_standard_output_is_raw_bytes(nubo_script):
    run = subprocess.run([str(nubo_script), "mem", "read", "0", "8", "--out", "-"], capture_output=True,
                         env=build_env(), timeout=30)
    assert run.returncode == 0 and run.stdout == bytes(8)


def test_trigger(nubo_cmd):
    run = nubo_cmd("trigger", "simulator", "", "3", "0")
    assert (run.returncode, run.stdout) == (0, "trigger 0x00000003 bit 0: Success\n")
    run = nubo_cmd("trigger", "3", "-1", "--json")
    assert run.returncode == 1 and json.loads(run.stdout) == {"addr": 3, "bit": -1, "result": "Failure"}


# --- capture and rate ---------------------------------------------------------------------------


def read_capture(path: pathlib.Path) -> tuple[np.ndarray, dict]:
    sidecar = json.loads(path.with_name(path.name + ".json").read_text())
    data = np.load(path) if path.suffix == ".npy" else np.fromfile(path, dtype=np.uint8)
    return data, sidecar


def only_results_in(folder: pathlib.Path, *names: str) -> None:
    assert sorted(p.name for p in folder.iterdir()) == sorted(names), "no temporary files are left"


def test_a_block_capture_to_npy_holds_the_streams_bytes_and_a_sidecar_that_describes_them(nubo_cmd, tmp_path):
    run = nubo_cmd("capture", "simulator", "block_size=1000", "--blocks", "50", "--out", "data.npy")
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("captured 50000 bytes in 50 blocks")
    no_traceback(run)
    data, sidecar = read_capture(tmp_path / "data.npy")
    assert data.dtype == np.uint8 and data.shape == (50000,)
    assert np.array_equal(data, pattern(50000))
    assert (tmp_path / "data.npy").stat().st_size == sidecar["data_offset"] + 50000
    assert sidecar["data_offset"] % 64 == 0
    assert {k: sidecar[k] for k in ("format", "data_file", "data_format", "bytes", "blocks", "block_sizes",
                                     "overflows", "drops", "errors", "options", "limit", "ended_by",
                                     "nubo_version", "plugin")} == {
        "format": "nubo-capture/1", "data_file": "data.npy", "data_format": "npy", "bytes": 50000,
        "blocks": 50, "block_sizes": [[1000, 50]], "overflows": 0, "drops": [], "errors": 0,
        "options": "block_size=1000", "limit": {"blocks": 50}, "ended_by": "limit",
        "nubo_version": nubo.__version__, "plugin": str(SIMULATOR),
    }
    assert sidecar["device_info"].startswith("NUBO simulator 1.0, model daq16")
    assert sidecar["start_time"].endswith("+00:00") and sidecar["duration_s"] > 0
    only_results_in(tmp_path, "data.npy", "data.npy.json")


def test_a_timed_raw_capture_holds_every_byte_with_device_errors_counted(nubo_cmd, tmp_path):
    run = nubo_cmd("capture", "simulator", "block_size=4096 rate=400 error_every=20", "--seconds", "0.5",
                   "--out", "data.bin", "--json")
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    data, sidecar = read_capture(tmp_path / "data.bin")
    assert report["file"] == "data.bin" and report["sidecar"] == "data.bin.json"  # as --out named it
    assert data.size == sidecar["bytes"] == 4096 * sidecar["blocks"] > 0
    assert np.array_equal(data, pattern(data.size))
    assert sidecar["data_format"] == "raw" and sidecar["data_offset"] == 0 and sidecar["limit"] == {"seconds": 0.5}
    assert sidecar["errors"] == sidecar["blocks"] // 20 and sidecar["error_messages"][0] == \
        "simulated error after block 20"
    assert "nubo: warning: the device reports: simulated error after block 20" in run.stderr


def test_a_capture_to_standard_output_carries_only_the_data(nubo_script, tmp_path):
    # A fast device and a block limit: what the stream brings after the
    # limit (more blocks, drops of later blocks) is not part of the capture.
    run = subprocess.run(
        [str(nubo_script), "capture", "simulator", "block_size=1000 rate=0 error_every=2", "--blocks", "7",
         "--out", "-", "--json"], cwd=tmp_path, env=build_env(), capture_output=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert np.array_equal(np.frombuffer(run.stdout, np.uint8), pattern(7000))
    err = run.stderr.decode()
    report = json.loads(err[err.index("{"):])
    assert report["sidecar"] is None and report["bytes"] == 7000 and report["overflows"] == 0
    assert "warning: the device reports: simulated error after block 2" in err
    only_results_in(tmp_path)


def test_a_capture_that_overflows_exits_1_unless_drops_are_accepted(nubo_cmd, tmp_path):
    fast = ["simulator", "block_size=16 rate=0", "--seconds", "0.05", "--queue", "64"]
    run = nubo_cmd("capture", *fast, "--out", "data.npy")
    assert run.returncode == 1
    assert "events were dropped because the queue was full" in run.stderr
    data, sidecar = read_capture(tmp_path / "data.npy")
    assert sidecar["overflows"] > 0 and sum(n for _, n in sidecar["drops"]) == sidecar["overflows"]
    assert data.size == sidecar["bytes"]
    run = nubo_cmd("capture", *fast, "--out", "data.npy", "--accept-drops")
    assert run.returncode == 0, run.stderr


def test_a_capture_stream_that_ends_early_reports_the_shortfall(nubo_cmd, tmp_path):
    run = nubo_cmd("capture", "simulator", "block_size=100 blocks=3", "--blocks", "5", "--out", "data.npy")
    assert run.returncode == 1 and "the stream ended after 3 of 5 blocks" in run.stderr
    data, sidecar = read_capture(tmp_path / "data.npy")
    assert sidecar["ended_by"] == "device" and np.array_equal(data, pattern(300))


def test_an_interrupted_capture_leaves_nothing_behind_and_exits_130(nubo_script, tmp_path):
    child = subprocess.Popen(
        [str(nubo_script), "capture", "simulator", "block_size=4096 rate=200", "--seconds", "30", "--out",
         "data.npy"], cwd=tmp_path, env=build_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 10
    while not any(p.name.endswith(".part") for p in tmp_path.iterdir()):
        assert time.monotonic() < deadline, "the capture never started"
        time.sleep(0.01)
    time.sleep(0.2)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=20)
    assert child.returncode == 130, err
    assert "Traceback" not in err and out == ""
    only_results_in(tmp_path)


def test_a_capture_into_a_missing_folder_fails_before_streaming(nubo_cmd, tmp_path):
    run = nubo_cmd("capture", "--blocks", "1", "--out", "no/such/data.npy")
    assert run.returncode == 1 and "no folder no/such" in run.stderr


@pytest.mark.parametrize("columns", [100, 0], ids=["sized", "unsized"])
def test_the_progress_bar_shows_on_a_terminal(nubo_script, tmp_path, columns):
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    try:
        run = subprocess.run(
            [str(nubo_script), "capture", "simulator", "block_size=4096 rate=200", "--seconds", "0.5", "--out",
             "data.npy"], cwd=tmp_path, env=build_env(), stdout=subprocess.PIPE, stderr=terminal,
            timeout=30)
        os.close(terminal)
        shown = b""
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(controller)
    assert run.returncode == 0
    text = shown.decode()
    assert "capture: 100%|" in text and " MB/s, 0 drops" in text
    assert run.stdout.startswith(b"captured ")


def test_without_a_terminal_progress_is_a_plain_line_every_few_seconds(capsys):
    progress = capture.make_progress("capture", seconds=10, blocks=None)
    assert isinstance(progress, capture.LineProgress)
    tally = capture.Tally(bytes=5_000_000, overflows=2)
    progress.update(1.0, tally)
    progress.update(2.5, tally)
    progress.update(3.0, tally)
    assert capsys.readouterr().err == "nubo capture: 2.5 s, 5.0 MB, 2.0 MB/s, 2 drops\n"


def test_rate_reports_throughput_and_overflows(nubo_cmd):
    run = nubo_cmd("rate", "simulator", "block_size=65536 rate=1000", "--seconds", "0.3", "--json")
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    assert report["blocks"] > 0 and report["bytes"] == 65536 * report["blocks"]
    assert report["bytes_per_second"] > 0 and report["overflows"] == 0
    run = nubo_cmd("rate", "--seconds", "0.2")
    assert run.returncode == 0 and " MB/s, " in run.stdout and "overflow reports" in run.stdout


# --- unexpected failures -------------------------------------------------------------------------------


def test_an_unexpected_exception_prints_one_line_and_a_hint_unless_debugging(monkeypatch, capsys):
    def broken(args):
        raise ZeroDivisionError("a bug")

    monkeypatch.setattr(cli, "cmd_plugins", broken)
    monkeypatch.setattr(cli, "_configure_logging", lambda debug: None)  # routing would outlive the test
    assert cli.main(["plugins"]) == 1
    err = capsys.readouterr().err
    assert err == "nubo: unexpected error: ZeroDivisionError: a bug (rerun with --debug for the traceback)\n"
    assert cli.main(["plugins", "--debug"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("Traceback") and "ZeroDivisionError: a bug" in err
