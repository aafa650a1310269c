#!/usr/bin/env bash
# Checks a wheel as a user gets it: installed into a fresh venv that holds
# nothing else (no compiler, CMake or build packages), the module imports
# and streams verified data from the bundled simulator, the bundled
# nubo-server (if any) serves it to the bundled remote plug-in, every ELF file that
# the wheel installed finds each library it needs inside the venv or among
# the C and C++ runtimes, the nubo command finds the bundled simulator,
# mypy and pyright (run from the project's venv) find the installed stubs,
# and a plug-in builds against the CMake package in
# the wheel (with this project's CMake and the system compiler, as an author
# would), exports only its entry and ABI version, loads, and unloads when
# its manager goes.
#
# Usage: check_wheel.sh PYTHON WHEEL   (PYTHON: the interpreter to make the venv from)
set -euo pipefail

python=$1
wheel=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/nubo-wheel.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$python" -m venv "$work/venv"
py="$work/venv/bin/python"
"$py" -m pip install -q --disable-pip-version-check "$wheel"
cd "$work"

"$py" - <<'PY'
import importlib.metadata, pathlib, subprocess, sys, sysconfig, threading
import pynubo_device as nd

# The C and C++ runtimes, which every manylinux system has.
RUNTIMES = {"linux-vdso.so.1", "libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libpthread.so.0",
            "libdl.so.2", "librt.so.1", "ld-linux-x86-64.so.2",
            "libresolv.so.2"}  # part of glibc too; ZeroMQ's Kerberos library needs it
venv = pathlib.Path(sys.prefix).resolve()
for file in importlib.metadata.distribution("pynubo_device").files:
    path = pathlib.Path(file.locate()).resolve()
    if not path.is_file() or path.read_bytes()[:4] != b"\x7fELF":
        continue
    for line in subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout.splitlines():
        name, _, where = line.strip().partition(" => ")
        name = pathlib.Path(name.split()[0]).name
        where = where.split(" (")[0].strip()
        assert "not found" not in where, f"{path} does not find {name}"
        assert name in RUNTIMES or venv in pathlib.Path(where).resolve().parents, \
            f"{path} needs {name} from outside the venv: {where}"

plugin = pathlib.Path(sysconfig.get_path("data")) / "lib" / "nubo" / "plugins" / "libnubo_simulator.so"
device = nd.get_device_manager(plugin).create_device("block_size=1000 blocks=10")
ended, got = threading.Event(), []
def on_event(data, message):
    if data is not None:
        got.append(bytes(data))
    elif message is None:
        ended.set()
with device.start_read_stream(0, on_event):
    assert ended.wait(30), "the stream did not end"
assert b"".join(got) == bytes(k % 251 for k in range(10000)), "wrong stream data"
print("the wheel's module", nd.__file__, "streams from", plugin)
PY

# nubo-server and the remote plug-in, when the wheel has them: the
# installed server serves the bundled simulator to the installed plug-in.
[ ! -x "$work/venv/bin/nubo-server" ] || "$py" - "$work/venv/bin/nubo-server" <<'PY'
import pathlib, re, subprocess, sys, sysconfig
import pynubo_device as nd

plugins = pathlib.Path(sysconfig.get_path("data")) / "lib" / "nubo" / "plugins"
server = subprocess.Popen([sys.argv[1], "--plugin", str(plugins / "libnubo_simulator.so"),
                           "--bind", "tcp://127.0.0.1:*"], stderr=subprocess.PIPE, text=True)
try:
    line = ""
    while "listening on" not in line:
        line = server.stderr.readline()
        assert line, "nubo-server exited"
    endpoint = re.search(r"listening on (\S+)", line).group(1)
    device = nd.get_device_manager(plugins / "libnubo_remote.so").create_device(f"endpoint={endpoint}")
    assert device.set_register_sync(1, 7, 0xFF) == nd.ReturnCode.Success and device.get_register_sync(1) == 7
    del device
finally:
    server.terminate()
    assert server.wait(15) == 0, "nubo-server did not stop cleanly"
print("the wheel's nubo-server serves the bundled simulator to the wheel's remote plug-in")
PY

# The console script finds the bundled simulator and CMake package.
"$work/venv/bin/nubo" plugins --json >"$work/plugins.json"
"$py" - "$work" <<'PY'
import json, pathlib, sys
venv = pathlib.Path(sys.argv[1]) / "venv"
found = {p["name"]: p for p in json.load(open(pathlib.Path(sys.argv[1]) / "plugins.json"))["plugins"]}
simulator = found["simulator"]
installed = venv / "lib" / "nubo" / "plugins" / "libnubo_simulator.so"
assert pathlib.Path(simulator["path"]).resolve() == installed.resolve(), simulator
assert simulator["info"].startswith("NUBO simulator"), simulator
PY
[ -f "$("$work/venv/bin/nubo" --cmakedir)/nuboConfig.cmake" ]
echo "the nubo command lists the bundled simulator and names the bundled CMake package"

# Type checkers find the module's stubs and the nubo package with no
# configuration: a typed program passes, a wrong one is caught.
cat >"$work/typed_program.py" <<'PY'
import nubo
import pynubo_device as nd

manager = nd.get_device_manager(nubo.simulator_path())
if manager is not None:
    device = manager.create_device("")
    if device is not None:
        value: int | None = device.get_register_sync(0)
        count: int = device.write(0, bytearray(b"abc"))
        code: nd.ReturnCode = device.trigger(0, 1)
PY
cat >"$work/wrong_program.py" <<'PY'
import pynubo_device as nd

nd.get_device_manager("x.so").info()
PY
dev_python="$source_dir/.venv/bin/python"
"$dev_python" -m mypy --strict --no-incremental --python-executable "$py" typed_program.py
if "$dev_python" -m mypy --no-incremental --python-executable "$py" wrong_program.py >"$work/mypy.out"; then
    echo "mypy did not see that get_device_manager may return None" >&2
    exit 1
fi
grep -q 'Item "None" of "DeviceManager | None" has no attribute "info"' "$work/mypy.out"
"$source_dir/.venv/bin/pyright" --pythonpath "$py" typed_program.py >/dev/null
if "$source_dir/.venv/bin/pyright" --pythonpath "$py" wrong_program.py >"$work/pyright.out"; then
    echo "pyright did not see that get_device_manager may return None" >&2
    exit 1
fi
grep -q 'reportOptionalMemberAccess' "$work/pyright.out"
echo "mypy and pyright find the installed stubs"

# Where the wheel put its CMake package: `nubo --cmakedir` once the nubo
# package is there, else the environment's data folder.
if "$py" -c "import nubo" 2>/dev/null; then
    cmakedir=$("$py" -m nubo --cmakedir)
else
    cmakedir=$("$py" -c 'import sysconfig; print(sysconfig.get_path("data") + "/lib/cmake/nubo")')
fi
cmake="$source_dir/.venv/bin/cmake"
[ -x "$cmake" ] || cmake=cmake
"$cmake" -S "$source_dir/tests/out_of_tree_plugin" -B "$work/plugin" -Dnubo_DIR="$cmakedir" \
    -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/plugin" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
plugin="$work/plugin/libnubo_out_of_tree_plugin.so"
exports=$(nm -D --defined-only "$plugin" | awk '{ print $NF }' | sort | tr '\n' ' ')
if [ "$exports" != "create_manager nubo_abi_version " ]; then
    echo "the plug-in built against the wheel's package exports: $exports" >&2
    exit 1
fi

"$py" - "$plugin" <<'PY'
import gc, pathlib, sys
import pynubo_device as nd

plugin = pathlib.Path(sys.argv[1]).resolve()
def mapped():
    with open("/proc/self/maps") as maps:
        return any(line.rstrip().endswith(str(plugin)) for line in maps)

manager = nd.get_device_manager(plugin)
device = manager.create_device("")
assert device.set_register_sync(0, 0x1234, 0xFFFFFFFF) == nd.ReturnCode.Success
assert device.get_register_sync(0) == 0x1234
assert mapped()
del manager, device
gc.collect()
assert not mapped(), "the plug-in stayed loaded after its manager went"
print("a plug-in built against the wheel's CMake package exports only its entry and ABI version, loads and unloads")
PY
