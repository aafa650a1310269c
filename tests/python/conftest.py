"""Shared fixtures: where the built module and plug-ins are, private copies of
plug-ins (so that a test can watch one library load and unload), and readings
of the process's own threads and mappings."""

import gc
import os
import pathlib
import shutil
import sys
import uuid

import pytest

BUILD = pathlib.Path(os.environ.get("PYNUBO_BUILD", pathlib.Path(__file__).resolve().parents[2] / "build"))
PLUGINS = BUILD / "plugins"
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
