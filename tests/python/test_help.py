"""What help() shows: a docstring on every class, method and function, with
named arguments that stay positional-only where calls are positional; and
stubs whose signatures and docstrings match the built module's."""

import ast
import inspect

import pytest

import pynubo_device as nd
from conftest import BUILD, SIMULATOR

STUB = BUILD / "python" / "pynubo_device.pyi"  # linked to the stubs package by the build

# Members of the stubs that have no counterpart to compare at run time: the
# enum's generated operations, the iterator slots, and __buffer__, which
# Python 3.11 does not show for the natively implemented buffer protocol.
UNCOMPARED = {"ReturnCode.__init__", "ReturnCode.__eq__", "ReturnCode.__ne__", "ReturnCode.__hash__",
              "ReturnCode.__index__", "ReturnCode.__int__", "ReturnCode.__getstate__", "ReturnCode.__setstate__",
              "ReturnCode.name", "ReturnCode.value", "ManagedBuffer.__buffer__", "DataView.__buffer__",
              "BlockReader.__iter__", "BlockReader.__next__"}
FUNCTIONS = (ast.FunctionDef, ast.AsyncFunctionDef)


def stub_functions() -> dict[str, ast.FunctionDef | ast.AsyncFunctionDef | ast.ClassDef]:
    """Every function and method of the stubs, by qualified name, private ones left out."""
    tree = ast.parse(STUB.read_text())
    found = {}
    for node in tree.body:
        if isinstance(node, FUNCTIONS):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            found[node.name] = node
            for item in node.body:
                if isinstance(item, FUNCTIONS):
                    found[f"{node.name}.{item.name}"] = item
    return found


STUBS = stub_functions()
COMPARED = sorted(name for name in STUBS if name not in UNCOMPARED)


def runtime(name: str):
    obj = nd
    for part in name.split("."):
        obj = getattr(obj, part)
    return obj


def split_doc(name: str) -> tuple[ast.FunctionDef | None, str]:
    """The runtime signature (parsed) and the docstring's text below it."""
    obj = runtime(name)
    doc = obj.__doc__
    if isinstance(obj, type):
        return None, inspect.cleandoc(doc.split("\n\nMembers:")[0])
    if inspect.isfunction(obj):  # written in Python: a real signature
        parsed = ast.parse(f"def {obj.__name__}{inspect.signature(obj)}: ...").body[0]
        return parsed, inspect.cleandoc(doc)
    signature, _, text = doc.partition("\n")
    parsed = ast.parse(f"def {signature.split(' -> ')[0]}: ...").body[0]
    return parsed, inspect.cleandoc(text)


def parameters(function: ast.FunctionDef) -> list[tuple[str, str, str | None]]:
    """(name, kind, default) for every parameter."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    result = [(a.arg, "positional-only" if a in args.posonlyargs else "positional", d)
              for a, d in zip(positional, defaults)]
    result += [(a.arg, "keyword-only", None if d is None else ast.unparse(d))
               for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return result


@pytest.mark.parametrize("name", COMPARED)
def test_every_class_method_and_function_has_a_docstring_that_the_stubs_repeat(name):
    signature, text = split_doc(name)
    first = text.split("\n")[0]
    assert first and first.endswith("."), f"{name}: the first line is a sentence"
    if signature is not None and [p for p in parameters(signature) if p[0] != "self"]:
        assert "\nArgs:\n" in text, f"{name} describes its arguments"
    assert inspect.cleandoc(ast.get_docstring(STUBS[name], clean=False) or "") == text, \
        f"the stubs' docstring of {name} is the module's"


@pytest.mark.parametrize("name", [n for n in COMPARED if "." in n or n == "get_device_manager"])
def test_the_stubs_signatures_match_the_modules(name):
    signature, _ = split_doc(name)
    if signature is None:
        pytest.skip("a class")
    assert parameters(STUBS[name]) == parameters(signature)


@pytest.mark.parametrize("name", ["Device.start_read_stream", "Device.start_aligned_read_stream",
                                  "Device.open_read_stream", "DataStream.stop", "DeviceManager.create_device",
                                  "Device", "BlockReader", "BlockReader.read"])
def test_calls_that_involve_other_threads_say_which_thread_runs_what(name):
    assert "\nThreads:\n" in split_doc(name)[1]


@pytest.mark.parametrize("name", ["Device.get_register_sync", "Device.get_status", "Device.get_info",
                                  "Device.start_read_stream", "Device.start_aligned_read_stream",
                                  "DeviceManager.create_device", "get_device_manager"])
def test_results_that_can_be_none_say_what_none_means(name):
    assert "or None when" in split_doc(name)[1]


def test_signatures_show_the_argument_names():
    assert nd.Device.get_register.__doc__.startswith("get_register(self: pynubo_device.Device, addr: int, /) -> int")
    assert nd.Device.write.__doc__.startswith("write(self: pynubo_device.Device, addr: int, buffer: Buffer, /)")
    assert nd.get_device_manager.__doc__.startswith("get_device_manager(path: os.PathLike, /)")


@pytest.fixture(scope="module")
def sim_device():
    return nd.get_device_manager(SIMULATOR).create_device("")


@pytest.mark.parametrize("call", [
    lambda d: d.get_register(addr=0),
    lambda d: d.get_register_sync(addr=0),
    lambda d: d.set_register(addr=0, value=1, mask=1),
    lambda d: d.set_register_sync(0, 1, mask=1),
    lambda d: d.trigger(0, bit=1),
    lambda d: d.write(0, buffer=b"x"),
    lambda d: d.read(addr=0, buffer=bytearray(1)),
    lambda d: nd.get_device_manager(path=SIMULATOR),
    lambda d: nd.get_device_manager(SIMULATOR).create_device(options=""),
    lambda d: d.start_read_stream(0, print).__exit__(exc_type=None, exc_value=None, traceback=None),
], ids=["get_register", "get_register_sync", "set_register", "set_register_sync", "trigger", "write", "read",
        "get_device_manager", "create_device", "__exit__"])
def test_named_arguments_stay_positional_only(sim_device, call):
    with pytest.raises(TypeError, match="incompatible function arguments|takes no keyword arguments"):
        call(sim_device)
