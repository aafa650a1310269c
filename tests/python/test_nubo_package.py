"""The nubo package: finding plug-ins along NUBO_PLUGIN_PATH and in the
installed folder, the installed layout, its version, and that importing it
does no work."""

import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import tomllib

import pytest

import nubo
from nubo import plugins
from conftest import PLUGINS, SIMULATOR, SOURCE, build_env


@pytest.fixture
def folders(tmp_path, monkeypatch):
    """Two folders on NUBO_PLUGIN_PATH and an installed folder, all empty."""
    first, second, installed = (tmp_path / name for name in ("first", "second", "installed"))
    for folder in (first, second, installed):
        folder.mkdir()
    monkeypatch.setenv("NUBO_PLUGIN_PATH", os.pathsep.join([str(first), "", str(second)]))
    monkeypatch.setattr(plugins, "plugin_dir", lambda: installed)
    return first, second, installed


def put(folder: pathlib.Path, name: str) -> pathlib.Path:
    path = folder / name
    path.write_bytes(SIMULATOR.read_bytes())
    return path


@pytest.mark.parametrize("name", ["simulator", "libnubo_simulator.so", pathlib.Path("libnubo_simulator.so")])
def test_a_plugin_is_found_by_short_name_or_file_name_along_the_variable_first(folders, name):
    first, second, installed = folders
    put(installed, "libnubo_simulator.so")
    in_second = put(second, "libnubo_simulator.so")
    assert nubo.find_plugin(name) == in_second
    in_first = put(first, "libnubo_simulator.so")
    assert nubo.find_plugin(name) == in_first
    assert nubo.simulator_path() == in_first


def test_a_plugin_missing_from_the_variable_is_found_in_the_installed_folder(folders):
    *_, installed = folders
    path = put(installed, "libnubo_remote.so")
    assert nubo.find_plugin("remote") == path
    assert plugins.search_path()[-1] == installed


def test_a_missing_plugin_raises_file_not_found_listing_the_folders(folders):
    first, second, installed = folders
    with pytest.raises(FileNotFoundError) as error:
        nubo.find_plugin("nowhere")
    message = str(error.value)
    assert "'nowhere' (libnubo_nowhere.so) not found" in message
    assert all(str(folder) in message for folder in (first, second, installed))


@pytest.mark.parametrize("name", ["", "sub/libnubo_x.so", "/abs/libnubo_x.so", ".."])
def test_a_path_is_not_a_plugin_name(folders, name):
    with pytest.raises(ValueError, match="not a path"):
        nubo.find_plugin(name)


def test_the_installed_folder_is_used_when_the_variable_is_unset(monkeypatch, tmp_path):
    monkeypatch.delenv("NUBO_PLUGIN_PATH", raising=False)
    monkeypatch.setattr(plugins, "plugin_dir", lambda: tmp_path)
    assert plugins.search_path() == [tmp_path]
    path = put(tmp_path, "libnubo_simulator.so")
    assert nubo.simulator_path() == path


def test_listing_shows_every_plugin_in_search_order_and_marks_shadowed_ones(folders):
    first, second, installed = folders
    put(first, "libnubo_simulator.so")
    put(second, "libnubo_simulator.so")
    put(second, "other.so")
    (second / "notes.txt").write_text("not a plug-in")
    put(installed, "libnubo_remote.so")
    listed = [(p.name, p.path.parent.name, p.shadowed_by) for p in nubo.list_plugins()]
    assert listed == [
        ("simulator", "first", None),
        ("simulator", "second", first / "libnubo_simulator.so"),
        ("other.so", "second", None),
        ("remote", "installed", None),
    ]


def test_installed_files_live_under_the_environments_data_folder():
    # Outside an installation (here: a source checkout), the data folder of
    # the running environment: the venv's prefix.
    data = pathlib.Path(sysconfig.get_path("data"))
    assert nubo.plugin_dir() == data / "lib" / "nubo" / "plugins"
    assert nubo.cmake_dir() == data / "lib" / "cmake" / "nubo"


def test_the_version_is_the_distributions_everywhere():
    project = tomllib.loads((SOURCE / "pyproject.toml").read_text())["project"]
    cmake = re.search(r"project\(pynubo_device VERSION ([\d.]+)", (SOURCE / "CMakeLists.txt").read_text())
    assert nubo.__version__ == project["version"] == cmake.group(1)


def test_importing_nubo_loads_neither_the_extension_nor_a_plugin():
    code = "import sys, nubo; print(sorted(m for m in sys.modules if 'nubo' in m))"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=build_env(), timeout=30)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["['nubo',", "'nubo._version',", "'nubo.logs',", "'nubo.plugins']"]


def test_the_package_is_typed():
    assert (pathlib.Path(nubo.__file__).parent / "py.typed").is_file()


def test_the_readmes_first_program_is_the_example_and_shows_data_then_ends():
    readme = (SOURCE / "README.md").read_text()
    shown = readme.split("## A first program", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    example = (SOURCE / "examples" / "first_program.py").read_text()
    assert example.split('"""\n\n', 1)[1] == shown
    run = subprocess.run([sys.executable, str(SOURCE / "examples" / "first_program.py")], capture_output=True,
                         text=True, env=build_env(), timeout=30)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[1:] == ["register 0: 4660", "4096 bytes: [0, 1, 2, 3, 4] ...", "4096 bytes: [80, 81, 82, 83, 84] ...",
                         "4096 bytes: [160, 161, 162, 163, 164] ...", "4096 bytes: [240, 241, 242, 243, 244] ...",
                         "4096 bytes: [69, 70, 71, 72, 73] ...", "end of stream"]
