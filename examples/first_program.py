"""A first program: load the installed simulator, write and read a register,
and stream a few blocks of data to a callback, then end cleanly.

    python examples/first_program.py

From a build tree instead of an installation:

    PYTHONPATH=build/python NUBO_PLUGIN_PATH=build/plugins .venv/bin/python examples/first_program.py
"""

import threading

import nubo
import pynubo_device as nd

manager = nd.get_device_manager(nubo.simulator_path())
if manager is None:
    raise SystemExit("the plug-in made no device manager")
print(manager.info())

# The options are the plug-in's own: `nubo info simulator` describes them.
# This device ends its stream by itself after 5 blocks of 4096 bytes.
device = manager.create_device("block_size=4096 blocks=5")
if device is None:
    raise SystemExit("the plug-in made no device")

device.set_register_sync(0, 0x1234, 0xFFFFFFFF)
print("register 0:", device.get_register_sync(0))  # None if the device could not read it

ended = threading.Event()


def on_data(buffer: nd.ManagedBuffer | None, message: str | None) -> None:
    # Runs on the stream's own thread, once per event, in order.
    if buffer is not None:
        data = memoryview(buffer)  # the block's bytes, without a copy
        print(f"{data.nbytes} bytes: {list(data[:5])} ...")
    elif message is not None:
        print("device says:", message)  # an error report, or a dropped event
    else:
        print("end of stream")  # (None, None): always the last call
        ended.set()


stream = device.start_read_stream(0, on_data)
if stream is None:
    raise SystemExit("the device opened no stream")
with stream:  # leaving the block stops the stream
    if not ended.wait(timeout=10):  # here the device ends it after 5 blocks
        print("no end within 10 s; stopping")
