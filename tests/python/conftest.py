"""Shared fixtures: where the built module and plug-ins are, private copies of
plug-ins (so that a test can watch one library load and unload), and readings
of the process's own threads and mappings."""

import gc
import os
import pathlib
import re
import shutil
import sys
import time
import uuid

import numpy as np

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("PYNUBO_BUILD", SOURCE / "build"))
PLUGINS = BUILD / "plugins"
# The module, and beside it (linked by the build) the nubo package.
sys.path.insert(0, str(BUILD / "python"))

import pynubo_device  # noqa: E402  (after the build folder is on the path)


def plugin_path(name: str) -> pathlib.Path:
    return PLUGINS / f"libnubo_{name}.so"


SIMULATOR = plugin_path("simulator")

# Set by the make targets that run these tests against a sanitized build
# ("address", "thread"): a few checks of memory size, speed or huge
# allocations do not apply there.
SANITIZER = os.environ.get("NUBO_SANITIZER", "")


def mapped_files() -> set:
    """The files mapped into this process, from the kernel's own list."""
    with open("/proc/self/maps") as maps:
        return {line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6}


def is_mapped(path) -> bool:
    return str(pathlib.Path(path).resolve()) in mapped_files()


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


@pytest.fixture
def private_plugin(tmp_path):
    """Copies a plug-in under a name of its own, so that its mapping belongs
    to the test alone."""

    def copy(name: str = "simulator") -> pathlib.Path:
        target = tmp_path / f"libnubo_{name}_{uuid.uuid4().hex}.so"
        shutil.copyfile(plugin_path(name), target)
        return target

    return copy


@pytest.fixture
def manager():
    return pynubo_device.get_device_manager(SIMULATOR)


@pytest.fixture
def device(manager):
    return manager.create_device("")


def collect():
    gc.collect()
    gc.collect()


def build_env(**extra: str) -> dict:
    """The environment of a child process that imports the built module and
    nubo, and finds the built plug-ins by name."""
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"), NUBO_PLUGIN_PATH=str(PLUGINS))
    env.pop("PYTHONSTARTUP", None)
    env.update(extra)
    return env


# --- streams -------------------------------------------------------------------------------------------

DEADLINE = 10.0  # seconds any single wait may take before the test fails
OVERFLOW = "Queue Overflow, dropping event"


def pattern(offset: int, length: int) -> bytes:
    """The simulator's stream bytes from `offset`: the byte at offset k is
    k % 251."""
    return (np.arange(offset, offset + length, dtype=np.int64) % 251).astype(np.uint8).tobytes()


def wait_for(condition, timeout=DEADLINE, what="condition"):
    """Polls `condition` until it holds; fails the test at the deadline."""
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.001)


def unreleased_blocks(device) -> int:
    """The simulator's count of owned blocks handed out and not yet
    released, over the whole plug-in."""
    return int(re.search(r"owned blocks not yet released: (-?\d+)", device.get_status()).group(1))


def blocks_sent(device) -> int:
    """Blocks the device's current or last stream has sent."""
    return int(re.search(r"stream blocks: (\d+)", device.get_status()).group(1))
