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

# nubo-server and the remote plug-in: the installed server serves the
# installed simulator to the installed plug-in.
"$work/venv/bin/python" - "$work/venv/bin/nubo-server" <<'PY'
import pathlib, re, subprocess, sys, time
import pynubo_device as nd

plugins = pathlib.Path(sys.prefix) / "lib" / "nubo" / "plugins"
server = subprocess.Popen([sys.argv[1], "--plugin", str(plugins / "libnubo_simulator.so"),
                           "--bind", "tcp://127.0.0.1:*"], stderr=subprocess.PIPE, text=True)
try:
    line = ""
    while "listening on" not in line:
        line = server.stderr.readline()
        assert line, "nubo-server exited"
    endpoint = re.search(r"listening on (\S+)", line).group(1)
    device = nd.get_device_manager(plugins / "libnubo_remote.so").create_device(f"endpoint={endpoint} timeout_ms=5000")
    assert device.set_register_sync(1, 7, 0xFF) == nd.ReturnCode.Success and device.get_register_sync(1) == 7
    del device
finally:
    server.terminate()
    server.wait(15)
print("the installed nubo-server serves the installed simulator to the installed remote plug-in")
PY

cmake="$source_dir/.venv/bin/cmake"
[ -x "$cmake" ] || cmake=cmake
"$cmake" -S "$source_dir/tests/out_of_tree_plugin" -B "$work/plugin" -DCMAKE_PREFIX_PATH="$work/venv" >/dev/null
"$cmake" --build "$work/plugin" >/dev/null
echo "an out-of-tree plug-in builds against the installed package"
