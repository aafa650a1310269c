"""A tour of pynubo_device on the simulator plug-in: the manager and its
texts, register and memory access on a simulated device, then a few seconds
of streaming with a live progress line and every byte checked.

    PYTHONPATH=build/python .venv/bin/python examples/demo.py \\
        [--plugin build/plugins/libnubo_simulator.so] [--seconds 3] [--block-size 65536] [--rate 20000]

Without --plugin it uses the installed simulator (nubo.simulator_path()).

Exits with 1 when a streamed byte does not match the simulator's pattern
(the byte at stream offset k is k % 251).
"""

import argparse
import sys
import textwrap
import threading
import time

import numpy as np
import numpy.typing as npt

import nubo
import pynubo_device as nd

PERIOD = 251
OVERFLOW = "Queue Overflow, dropping event"


def heading(text: str) -> None:
    print(f"\n== {text} " + "=" * max(0, 70 - len(text)))


def indented(text: str) -> str:
    return textwrap.indent(text.rstrip("\n"), "    ")


def show_manager(manager: nd.DeviceManager) -> None:
    heading("device manager")
    print("info:    ", manager.info())
    print("location:", manager.location())
    print("devices:")
    print(indented(manager.list_devices()))
    print("device options:")
    print(indented(manager.get_device_options()))


def show_device_access(manager: nd.DeviceManager) -> bool:
    heading("registers and memory of a simulated device")
    device = manager.create_device("device=daq16")
    if device is None:
        raise SystemExit("the plug-in made no device")
    print(indented(device.get_info() or ""))

    addr, value, mask = 7, 0xCAFE_F00D, 0xFFFF_FFFF
    result = device.set_register_sync(addr, value, mask)
    print(f"set_register_sync({addr}, {value:#010x}, {mask:#010x}) -> {result.name}")
    back = device.get_register_sync(addr)  # None when the device cannot read its registers
    print(f"get_register_sync({addr}) -> {back:#010x}" if back is not None else "get_register_sync failed")

    # The two-step form: stage under a mask, commit, snapshot, read.
    device.set_register(addr, 0x0000_BEEF, 0x0000_FFFF)
    device.send_registers()
    device.read_registers()
    print(f"after set_register({addr}, 0x0000beef, mask 0x0000ffff) and send_registers: "
          f"{device.get_register(addr):#010x}")

    block = np.random.default_rng(1).integers(0, 256, 4096, dtype=np.uint8)
    written = device.write(0x400, block)
    readback = bytearray(4096)
    read = device.read(0x400, readback)
    same = bytes(readback) == block.tobytes()
    print(f"write(0x400, 4096 random bytes) -> {written}; read(0x400, 4096) -> {read}; "
          f"{'identical' if same else 'DIFFERENT'}")
    print(f"trigger(3, 0) -> {device.trigger(3, 0).name}")
    return same and back == value and written == read == 4096


class PatternChecker:
    """The stream callback: counts and checks every byte against the pattern.

    It runs on the stream's own thread with the interpreter lock held, so it
    does little: one NumPy comparison per block against a slice of a table
    that holds the pattern from every phase. A dropped block (one overflow
    report each) moves the expected offset on by one block."""

    def __init__(self, block_size: int) -> None:
        self.block_size = block_size
        self.table = (np.arange(block_size + PERIOD + 8) % PERIOD).astype(np.uint8)
        self.offset = 0  # stream offset of the next byte expected
        self.bytes = 0
        self.events = 0
        self.overflows = 0
        self.errors: list[str] = []
        self.bad_blocks = 0
        self.first_bad: int | None = None
        self.ended = threading.Event()

    def __call__(self, buffer: nd.ManagedBuffer | None, message: str | None) -> None:
        if buffer is not None:
            # memoryview(): NumPy's stubs for Python 3.11 know only the built-in buffer types.
            data: npt.NDArray[np.generic] = np.frombuffer(memoryview(buffer), dtype=np.uint8)
            n = data.size
            phase = self.offset % PERIOD
            expected: npt.NDArray[np.generic] = self.table[phase:phase + n]
            if n % 8 == 0:  # compare eight bytes at a time
                data, expected = data.view(np.uint64), expected.view(np.uint64)
            if not np.array_equal(data, expected):
                self.bad_blocks += 1
                if self.first_bad is None:
                    self.first_bad = self.offset
            self.offset += n
            self.bytes += n
            self.events += 1
        elif message == OVERFLOW:
            self.overflows += 1
            self.offset += self.block_size
        elif message is not None:
            self.errors.append(message)
        else:
            self.ended.set()


def stream(manager: nd.DeviceManager, seconds: float, block_size: int, rate: int) -> bool:
    pace = f"{rate} blocks/s" if rate else "as fast as the device makes them"
    heading(f"streaming {block_size}-byte owned blocks for {seconds:g} s, {pace}")
    device = manager.create_device(f"block_size={block_size} rate={rate} data=owned")
    if device is None:
        raise SystemExit("the plug-in made no device")
    checker = PatternChecker(block_size)
    began = time.monotonic()
    last_time, last_bytes, last_events = began, 0, 0
    # Bound to a name: a DataStream that goes away discards what it still
    # holds, the end report included. Leaving the block stops the stream.
    handle = device.start_read_stream(0, checker, max_queue_elements=1024)
    if handle is None:
        raise SystemExit("the device opened no stream")
    with handle:
        deadline = began + seconds
        while (now := time.monotonic()) < deadline:
            # The main thread only waits here, so the stream's thread gets
            # the interpreter lock whenever it needs it.
            checker.ended.wait(min(0.25, deadline - now))
            now = time.monotonic()
            total, events = checker.bytes, checker.events
            dt = max(now - last_time, 1e-9)
            print(f"\r  {now - began:5.1f} s  {(total - last_bytes) / dt / 1e6:9.1f} MB/s  "
                  f"{(events - last_events) / dt:10.0f} events/s  overflow reports: {checker.overflows}",
                  end="", flush=True)
            last_time, last_bytes, last_events = now, total, events
    print()
    # Blocks still queued at the stop arrive before the end report.
    if not checker.ended.wait(5):
        print("warning: the end of the stream was not reported within 5 s")
    elapsed = time.monotonic() - began
    del handle, device

    print(f"received {checker.bytes / 1e6:.1f} MB in {checker.events} blocks in {elapsed:.2f} s: "
          f"{checker.bytes / elapsed / 1e6:.1f} MB/s, {checker.events / elapsed:.0f} events/s")
    print(f"overflow reports: {checker.overflows}"
          + (" (blocks dropped while the queue was full; the check skips each one)" if checker.overflows else ""))
    if checker.errors:
        print(f"other error reports: {len(checker.errors)}, first: {checker.errors[0]}")
    if checker.events == 0:
        print("verification FAILED: no data arrived")
        return False
    if checker.bad_blocks:
        print(f"verification FAILED: {checker.bad_blocks} blocks differ from the pattern, "
              f"the first at stream offset {checker.first_bad}")
        return False
    print(f"verification passed: all {checker.bytes} bytes match the pattern k % {PERIOD}")
    return True


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--plugin", help="path of the simulator plug-in library (default: the installed one)")
    parser.add_argument("--seconds", type=float, default=3.0, help="how long to stream (default 3)")
    parser.add_argument("--block-size", type=int, default=65536, help="bytes per block (default 65536)")
    parser.add_argument("--rate", type=int, default=20000,
                        help="blocks per second the device sends (default 20000, a pace the checking "
                             "callback keeps up with; 0: as fast as the device can, with overflow)")
    args = parser.parse_args()

    manager = nd.get_device_manager(args.plugin or nubo.simulator_path())
    if manager is None:
        raise SystemExit("the plug-in made no device manager")
    show_manager(manager)
    access_ok = show_device_access(manager)
    stream_ok = stream(manager, args.seconds, args.block_size, args.rate)
    if not access_ok:
        print("register or memory round trip FAILED")
    return 0 if access_ok and stream_ok else 1


if __name__ == "__main__":
    sys.exit(main())
