"""Loading manager plug-ins: every failure with its message, the library's
lifetime as the process's own mappings show it, and the manager's texts."""

import gc
import os
import pathlib
import re
import subprocess
import sys
import threading

import pytest

import pynubo_device as nd
from conftest import BUILD, SIMULATOR, is_mapped, plugin_path

HERE = pathlib.Path(__file__).resolve().parent
ABI_VERSION = int(re.search(r"#define NUBO_ABI_VERSION (\d+)", (HERE.parents[1] / "include/nubo/abi.hpp").read_text())[1])

# Loads the plug-in named on the command line in a fresh interpreter, then
# prints the error (if any) and whether the library is still mapped.
LOAD_AND_REPORT = """
import sys
from conftest import is_mapped
import pynubo_device as nd
path = sys.argv[1]
try:
    print(nd.get_device_manager(path))
except RuntimeError as error:
    print(error)
print("mapped" if is_mapped(path) else "unmapped")
"""


def load_in_child(path) -> list:
    """The lines LOAD_AND_REPORT prints for `path`; a crash of the child
    fails the calling test only."""
    env = dict(os.environ, PYNUBO_BUILD=str(BUILD), PYTHONPATH=str(HERE))
    child = subprocess.run([sys.executable, "-c", LOAD_AND_REPORT, str(path)], env=env, capture_output=True,
                           text=True, timeout=60)
    assert child.returncode == 0, f"the child ended with {child.returncode}: {child.stderr}"
    return child.stdout.splitlines()


def exported_symbols(path) -> set:
    """The names a shared library exports, as the dynamic loader sees them."""
    listing = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True)
    return {line.split()[-1] for line in listing.stdout.splitlines() if line.strip()}


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_a_missing_file_is_reported_with_the_path_as_given(in_tmp):
    for path in ["no_such_plugin.so", "sub/dir/missing.so", str(in_tmp / "absent.so")]:
        with pytest.raises(RuntimeError) as error:
            nd.get_device_manager(path)
        assert str(error.value) == f"Device Manager not found: {path}"


def test_a_dangling_symbolic_link_is_not_found(in_tmp):
    os.symlink(in_tmp / "gone.so", "dangling.so")
    with pytest.raises(RuntimeError, match=r"^Device Manager not found: dangling\.so$"):
        nd.get_device_manager("dangling.so")


def test_a_path_whose_status_cannot_be_read_reports_the_file_system_error(in_tmp):
    os.symlink("loop_b.so", "loop_a.so")
    os.symlink("loop_a.so", "loop_b.so")
    with pytest.raises(RuntimeError, match="Too many levels of symbolic links"):
        nd.get_device_manager("loop_a.so")


def test_a_directory_is_not_a_regular_file(in_tmp):
    (in_tmp / "plugins.d").mkdir()
    with pytest.raises(RuntimeError) as error:
        nd.get_device_manager("plugins.d")
    assert str(error.value) == "Not a regular file: plugins.d"


def test_a_file_that_is_not_a_shared_object_is_refused_by_the_dynamic_loader(in_tmp):
    (in_tmp / "fake.so").write_text("not an ELF file\n")
    with pytest.raises(RuntimeError) as error:
        nd.get_device_manager("./fake.so")
    text = str(error.value)
    assert text.startswith("boost::dll::shared_library::load() failed")
    assert "dlerror system message" in text and "fake.so" in text


def test_a_library_without_the_entry_is_refused_and_unloaded(private_plugin):
    path = private_plugin("test_no_entry")
    with pytest.raises(RuntimeError) as error:
        nd.get_device_manager(str(path))
    assert str(error.value) == f"Device Manager does not have create_manager function: {path}"
    assert not is_mapped(path)


def test_an_entry_that_throws_is_reported_with_its_message_and_unloaded(private_plugin):
    path = private_plugin("test_throwing_entry")
    with pytest.raises(RuntimeError) as error:
        nd.get_device_manager(str(path))
    assert str(error.value) == f"Failed to create manager: {path} manager refused to start"
    assert not is_mapped(path)


def test_an_entry_that_returns_no_manager_gives_none_and_unloads(private_plugin):
    path = private_plugin("test_null_entry")
    assert nd.get_device_manager(str(path)) is None
    assert not is_mapped(path)


@pytest.mark.parametrize("name, problem", [
    ("test_null_pointer_entry", "is a null pointer"),
    ("test_function_entry", "is a function, not a pointer to one"),
], ids=["null pointer", "the function itself"])
def test_a_create_manager_that_holds_no_function_address_is_refused_naming_the_path(private_plugin, name, problem):
    path = private_plugin(name)
    assert load_in_child(path) == [f"Device Manager's create_manager {problem}: {path}", "unmapped"]


def test_an_entry_that_throws_something_not_derived_from_std_exception_is_refused_naming_the_path(private_plugin):
    path = private_plugin("test_foreign_exception_entry")
    assert load_in_child(path) == [
        f"Failed to create manager: {path} unknown exception (not derived from std::exception)", "unmapped"]


def test_a_plugin_built_for_another_abi_version_is_refused_naming_both_before_its_entry_runs(private_plugin):
    path = private_plugin("test_other_abi")  # its entry aborts the process
    assert load_in_child(path) == [
        f"Device Manager ABI version mismatch: {path} was built for ABI version {ABI_VERSION + 1}, "
        f"this module has ABI version {ABI_VERSION}", "unmapped"]


def test_a_plugin_without_an_abi_version_loads_as_before(private_plugin):
    path = private_plugin("test_without_abi_version")
    assert exported_symbols(path) == {"create_manager"}
    manager = nd.get_device_manager(str(path))
    assert manager.info() == "plug-in for the ABI version checks"
    del manager
    gc.collect()
    assert not is_mapped(path)


@pytest.mark.parametrize("name", ["simulator", "test_bad_utf8", "test_throwing_entry"])
def test_a_plugin_built_by_nubo_add_plugin_exports_only_its_entry_and_abi_version(name):
    assert exported_symbols(plugin_path(name)) == {"create_manager", "nubo_abi_version"}


def test_a_path_that_is_not_utf8_reports_the_real_failure_with_the_bytes_escaped(in_tmp):
    odd = os.fsencode(in_tmp) + b"/odd\xff"
    os.mkdir(odd)
    fake = odd + b"/fake.so"
    with open(fake, "wb") as file:
        file.write(b"not an ELF file\n")
    cases = [
        (b"/data/x\xff/nothere.so", "Device Manager not found: "),
        (odd + b"/nothere\xfe.so", "Device Manager not found: "),
        (odd, "Not a regular file: "),
        (fake, "boost::dll::shared_library::load() failed"),
    ]
    for path, start in cases:
        for convert in (bytes, os.fsdecode):  # a str with surrogate escapes stands for the same bytes
            with pytest.raises(RuntimeError) as error:
                nd.get_device_manager(convert(path))
            text = str(error.value)
            assert text.startswith(start) and text.count(os.fsdecode(path)) >= 1, text
            if start.endswith(": "):
                assert text == start + os.fsdecode(path)


def test_a_symbolic_link_to_a_plugin_loads_it(in_tmp):
    os.symlink(SIMULATOR, "sim_link.so")
    manager = nd.get_device_manager("sim_link.so")
    assert "simulator" in manager.info()


def test_a_bare_file_name_is_opened_from_the_current_directory_only(in_tmp, private_plugin):
    copy = private_plugin()
    manager = nd.get_device_manager(copy.name)  # tmp_path is the current directory
    assert is_mapped(copy)
    del manager
    # A name that exists only on the system library path is not looked up there.
    with pytest.raises(RuntimeError, match="^Device Manager not found: libc.so.6$"):
        nd.get_device_manager("libc.so.6")


@pytest.mark.parametrize("convert", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "Path"])
def test_the_path_may_be_str_bytes_or_a_path_object(convert):
    assert "simulator" in nd.get_device_manager(convert(SIMULATOR)).info()


@pytest.mark.parametrize("bad", [42, None, "nul\0byte.so"], ids=["int", "None", "embedded NUL"])
def test_a_path_that_does_not_convert_is_a_type_error(bad):
    with pytest.raises(TypeError):
        nd.get_device_manager(bad)


def test_the_library_stays_loaded_exactly_as_long_as_its_manager(private_plugin):
    path = private_plugin()
    manager = nd.get_device_manager(str(path))
    assert is_mapped(path)
    del manager
    gc.collect()
    assert not is_mapped(path)


def test_two_loads_give_independent_managers(private_plugin):
    path = private_plugin()
    first = nd.get_device_manager(str(path))
    second = nd.get_device_manager(str(path))
    assert first is not second
    del first
    gc.collect()
    assert is_mapped(path)
    device = second.create_device("")
    assert device.set_register_sync(1, 7, 0xFFFFFFFF) == nd.ReturnCode.Success
    assert device.get_register_sync(1) == 7
    del device, second
    gc.collect()
    assert not is_mapped(path)


def test_the_simulator_describes_itself(manager):
    assert "simulator" in manager.info()
    location = manager.location()
    assert isinstance(location, pathlib.Path)
    assert location == SIMULATOR
    assert manager.list_devices().strip()
    assert "block_size" in manager.get_device_options()


def test_the_manager_texts_are_methods_not_properties(manager):
    assert callable(manager.info)


@pytest.mark.parametrize("method", ["info", "list_devices", "get_device_options"])
def test_text_that_is_not_utf8_raises_unicode_decode_error(method):
    bad = nd.get_device_manager(plugin_path("test_bad_utf8"))
    with pytest.raises(UnicodeDecodeError):
        getattr(bad, method)()


def test_create_device_gets_the_same_options_from_str_bytes_and_bytearray():
    bad = nd.get_device_manager(plugin_path("test_bad_utf8"))
    texts = {bad.create_device(opts).get_info() for opts in ["mode=é 1", "mode=é 1".encode(), bytearray("mode=é 1".encode())]}
    assert texts == {"mode=é 1"}
    with pytest.raises(UnicodeDecodeError):
        bad.create_device("x").get_status()
    assert bad.create_device("none") is None


def test_unknown_or_malformed_options_raise_an_error_naming_the_option(manager):
    with pytest.raises(Exception, match="colour"):
        manager.create_device("colour=blue")
    with pytest.raises(Exception, match="block_size"):
        manager.create_device("block_size=lots")


def test_a_slow_create_device_lets_other_python_threads_run(manager):
    ticks = []
    started = threading.Event()
    done = threading.Event()

    def create():
        started.set()
        manager.create_device("create_delay_ms=500")
        done.set()

    worker = threading.Thread(target=create)
    worker.start()
    assert started.wait(10)
    while not done.is_set():
        ticks.append(1)  # the main thread runs while the plug-in blocks
        done.wait(0.01)
    worker.join(10)
    assert len(ticks) > 5


def test_a_device_outlives_its_python_manager_object(private_plugin):
    path = private_plugin()
    device = nd.get_device_manager(str(path)).create_device("")
    gc.collect()
    assert is_mapped(path), "the device's deleter keeps its manager and library"
    assert device.write(0, b"abcd") == 4
    buf = bytearray(4)
    assert device.read(0, buf) == 4 and buf == b"abcd"
    del device
    gc.collect()
    assert not is_mapped(path)
