"""The module itself: what it exports, its enum, and the interpreter check."""

import importlib.util
import os
import pathlib
import shutil
import subprocess

import pytest

import pynubo_device as nd
from conftest import BUILD

STANDARD = {"__builtins__", "__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def test_the_module_exports_exactly_its_classes_and_loader_function():
    assert set(vars(nd)) - STANDARD == {
        "ReturnCode", "DataStream", "BlockReader", "ManagedBuffer", "DataView", "Device", "DeviceManager",
        "get_device_manager",
    }
    # Registered in this order, the pull reader beside DataStream.
    assert [name for name in vars(nd) if name not in STANDARD] == ["ReturnCode", "DataStream", "BlockReader", "ManagedBuffer", "DataView", "Device",
                                   "DeviceManager", "get_device_manager"]
    assert nd.__doc__ == "Python binding for NUBO Device"
    assert not hasattr(nd, "__path__"), "a single extension module, not a package"


def test_return_code_behaves_as_a_scoped_enum():
    assert int(nd.ReturnCode.Failure) == 1
    assert nd.ReturnCode(0) == nd.ReturnCode.Success
    assert nd.ReturnCode.Success != 0
    assert repr(nd.ReturnCode.Failure) == "<ReturnCode.Failure: 1>"
    assert str(nd.ReturnCode.Success) == "ReturnCode.Success"
    assert nd.ReturnCode.Failure.name == "Failure" and nd.ReturnCode.Failure.value == 1
    assert list(nd.ReturnCode.__members__) == ["Success", "Failure"]
    assert not hasattr(nd, "Success")
    with pytest.raises(TypeError):
        nd.ReturnCode.Success < nd.ReturnCode.Failure


@pytest.mark.parametrize("cls", ["DataStream", "ManagedBuffer", "DataView", "DeviceManager"])
def test_classes_made_only_by_the_module_have_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined!"):
        getattr(nd, cls)()


def other_python():
    """Another CPython found on PATH (or among pyenv's versions), or None."""
    for name in ("python3.12", "python3.10"):
        candidates = [shutil.which(name)]
        root = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv")) / "versions"
        candidates += sorted(str(p) for p in root.glob(f"{name[6:]}*/bin/{name}"))
        for exe in filter(None, candidates):
            try:
                subprocess.run([exe, "-c", "pass"], check=True, capture_output=True, timeout=30)
                return exe
            except (OSError, subprocess.SubprocessError):
                continue
    return None


def test_another_interpreter_version_is_refused_with_the_version_message(tmp_path):
    exe = other_python()
    if exe is None:
        pytest.skip("no python3.12 or python3.10 on this machine")
    module = pathlib.Path(nd.__file__)
    code = (
        "import importlib.util, sys\n"
        f"found = importlib.util.spec_from_file_location('pynubo_device', {str(module)!r})\n"
        "try:\n"
        "    importlib.util.module_from_spec(found)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "    sys.exit(3)\n"
    )
    run = subprocess.run([exe, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 3, run.stderr
    version = subprocess.run([exe, "-c", "import sys; print(sys.version)"], capture_output=True, text=True).stdout
    assert run.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.11, "
        f"but the interpreter version is incompatible: {version.strip()}."
    )
