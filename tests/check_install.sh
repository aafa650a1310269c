#!/usr/bin/env bash
# Checks that `pip install .` into a fresh venv gives an importable module
# with a simulator to load, and a CMake package that a plug-in can be built
# against.
#
# Usage: check_install.sh PYTHON   (the interpreter to make the venv from)
set -euo pipefail

python=${1:-python3}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/nubo-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$source_dir"

cd "$work"
"$work/venv/bin/python" - <<'PY'
import pathlib, sys, threading
import pynubo_device as nd

plugin = pathlib.Path(sys.prefix) / "lib" / "nubo" / "plugins" / "libnubo_simulator.so"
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
print("installed module", nd.__file__, "streams from", plugin)
PY

# The console script finds the installed simulator and CMake package.
"$work/venv/bin/nubo" plugins --json >"$work/plugins.json"
"$work/venv/bin/python" - "$work" <<'PY'
import json, pathlib, sys
venv = pathlib.Path(sys.argv[1]) / "venv"
found = {p["name"]: p for p in json.load(open(pathlib.Path(sys.argv[1]) / "plugins.json"))["plugins"]}
simulator = found["simulator"]
installed = venv / "lib" / "nubo" / "plugins" / "libnubo_simulator.so"
assert pathlib.Path(simulator["path"]).resolve() == installed.resolve(), simulator
assert simulator["info"].startswith("NUBO simulator"), simulator
PY
[ -f "$("$work/venv/bin/nubo" --cmakedir)/nuboConfig.cmake" ]
echo "the nubo command lists the installed simulator and names the installed CMake package"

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
(cd "$work" && "$dev_python" -m mypy --strict --no-incremental --python-executable "$work/venv/bin/python" \
  typed_program.py)
if (cd "$work" && "$dev_python" -m mypy --no-incremental --python-executable "$work/venv/bin/python" \
    wrong_program.py) >"$work/mypy.out"; then
  echo "mypy did not see that get_device_manager may return None"; exit 1
fi
grep -q 'Item "None" of "DeviceManager | None" has no attribute "info"' "$work/mypy.out"
(cd "$work" && "$source_dir/.venv/bin/pyright" --pythonpath "$work/venv/bin/python" typed_program.py >/dev/null)
if (cd "$work" && "$source_dir/.venv/bin/pyright" --pythonpath "$work/venv/bin/python" wrong_program.py) \
    >"$work/pyright.out"; then
  echo "pyright did not see that get_device_manager may return None"; exit 1
fi
grep -q 'reportOptionalMemberAccess' "$work/pyright.out"
echo "mypy and pyright find the installed stubs"

cmake="$source_dir/.venv/bin/cmake"
[ -x "$cmake" ] || cmake=cmake
"$cmake" -S "$source_dir/tests/out_of_tree_plugin" -B "$work/plugin" -DCMAKE_PREFIX_PATH="$work/venv" >/dev/null
"$cmake" --build "$work/plugin" >/dev/null
echo "an out-of-tree plug-in builds against the installed package"
