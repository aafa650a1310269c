"""How fast stream data reach a trivial Python callback.

For 64 B, 4 KiB, 64 KiB and 1 MiB blocks, side by side in one run:
  plain    Device.start_read_stream: owned simulator blocks as ManagedBuffer
  aligned  Device.start_aligned_read_stream (alignment 64): the same blocks as
           DataView objects
  queue    a plain-Python pair of threads joined by queue.Queue: the producer
           makes a new bytes object of the block size per event (as the
           simulator makes a new block), the consumer hands it to the same
           callback
Each run is sized to take about --seconds (a short calibration run measures
the rate first). Then a check that 1 MiB blocks reach Python without a copy.

    PYTHONPATH=build/python .venv/bin/python bench/bench_python_stream.py \\
        --plugin build/plugins/libnubo_simulator.so
"""

import argparse
import queue
import re
import sys
import threading
import time

import numpy as np

import pynubo_device as nd

SIZES = [64, 4096, 65536, 1 << 20]
ALIGNMENT = 64
QUEUE_BYTES = 256 << 20  # at most this much data waits in a queue


def queue_limit(size):
    return max(64, min(1 << 21, QUEUE_BYTES // size))


class Counter:
    """The trivial callback: counts data events and overflow reports, and
    notes the end."""

    def __init__(self):
        self.events = 0
        self.other = 0
        self.done = threading.Event()
        self.end_time = None

    def callback(self):
        done = self.done

        def on_event(data, message):
            if data is not None:
                self.events += 1
            elif message is None:
                self.end_time = time.perf_counter()
                done.set()
            else:
                self.other += 1

        return on_event


def wait_done(counter, expected, began, device=None, limit=60.0):
    """Waits for the end. Should the end report be lost, stops once every
    event was accounted for and the count stood still for a second. Notes in
    counter.sent_time when the device was seen to have sent everything."""
    last_count, last_change = -1, time.perf_counter()
    counter.sent_time = None
    while not counter.done.wait(0.01):
        now = time.perf_counter()
        if device is not None and counter.sent_time is None and "stream: ended" in device.get_status():
            counter.sent_time = now
        count = counter.events + counter.other
        if count != last_count:
            last_count, last_change = count, now
        elif count >= expected and now - last_change > 1.0:
            return last_change, False
        if now - began > limit:
            return now, False
    return counter.end_time, True


def run_stream(manager, kind, size, blocks):
    device = manager.create_device(f"block_size={size} blocks={blocks} data=owned")
    counter = Counter()
    callback = counter.callback()
    began = time.perf_counter()
    if kind == "plain":
        stream = device.start_read_stream(0, callback, max_queue_elements=queue_limit(size))
    else:
        stream = device.start_aligned_read_stream(0, ALIGNMENT, callback, max_queue_elements=queue_limit(size))
    ended, clean = wait_done(counter, blocks, began, device)
    del stream
    # Device-bound: the callback had everything within 20 ms (two polls) of
    # the device sending its last block.
    device_bound = counter.sent_time is None or ended - counter.sent_time < 0.02
    return counter.events, ended - began, counter.other, clean and device_bound


def run_queue(size, blocks):
    counter = Counter()
    callback = counter.callback()
    items = queue.Queue(maxsize=queue_limit(size))
    source = memoryview(bytes((np.arange(size + 251) % 251).astype(np.uint8)))

    def produce():
        put = items.put
        for i in range(blocks):
            phase = (i * size) % 251
            put(bytes(source[phase:phase + size]))  # a new block per event
        put(None)

    def consume():
        get = items.get
        while (item := get()) is not None:
            callback(item, None)
        callback(None, None)

    threads = [threading.Thread(target=produce), threading.Thread(target=consume)]
    began = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return counter.events, counter.end_time - began, 0, False


def rate_of(run, seconds):
    """Runs `run(blocks)` briefly to find the rate, then with enough blocks
    for about `seconds`."""
    probe = 2000
    while True:
        events, elapsed, _, _ = run(probe)
        if elapsed >= 0.1 or probe >= 1 << 24:
            break
        probe *= 4
    blocks = max(200, int(events / elapsed * seconds))
    events, elapsed, dropped, device_bound = run(blocks)
    return events / elapsed, dropped, device_bound


def human(value, unit):
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return f"{value / scale:7.2f} {prefix}{unit}"
    return f"{value:7.2f}  {unit}"


def size_name(size):
    return f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB" if size >= 1024 else f"{size} B"


def unreleased(device):
    return int(re.search(r"owned blocks not yet released: (-?\d+)", device.get_status()).group(1))


def zero_copy_check(manager):
    """Two checks that 1 MiB blocks reach Python without a copy.

    Ownership: Python keeps 8 ManagedBuffers; the simulator's own count of
    blocks handed out and not yet released follows them, so they are the
    simulator's blocks themselves.

    Delivery rate without the producer: the callback is held on the first
    block until the simulator has queued all 256 blocks, then the queued
    blocks are timed as they reach Python (kept, so that freeing them is not
    timed). Compared with the rate of a 1 MiB
    memcpy in this process: any copy on the way would cap delivery there."""
    size = 1 << 20
    device = manager.create_device(f"block_size={size} blocks=8")
    kept, done = [], threading.Event()

    def keep(data, message):
        if data is not None:
            kept.append(data)
        elif message is None:
            done.set()

    stream = device.start_read_stream(0, keep)
    done.wait(30)
    del stream
    holding = unreleased(device)
    same_bytes = all(memoryview(b)[:8].tolist() == [(i * size + k) % 251 for k in range(8)]
                     for i, b in enumerate(kept))
    kept.clear()
    after = unreleased(device)

    blocks = 256
    device = manager.create_device(f"block_size={size} blocks={blocks}")
    gate, done, times, arrived = threading.Event(), threading.Event(), [], []

    def held(data, message):
        if data is not None:
            arrived.append(data)  # freed after the timing: it measures delivery alone
            if not gate.is_set():
                gate.wait(30)
                times.append(time.perf_counter())
        elif message is None:
            times.append(time.perf_counter())
            done.set()

    stream = device.start_read_stream(0, held, max_queue_elements=4096)
    while "stream: ended" not in device.get_status():
        time.sleep(0.005)
    gate.set()
    done.wait(30)
    del stream
    drain_rate = (blocks - 1) * size / (times[1] - times[0])
    arrived.clear()

    a, b = np.empty(size, np.uint8), np.ones(size, np.uint8)
    copies, began = 0, time.perf_counter()
    while time.perf_counter() - began < 0.2:
        np.copyto(a, b)
        copies += 1
    memcpy_rate = copies * size / (time.perf_counter() - began)
    return holding, after, same_bytes, drain_rate, memcpy_rate


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plugin", required=True, help="path of the simulator plug-in library")
    parser.add_argument("--seconds", type=float, default=1.0, help="length of each measured run (default 1)")
    args = parser.parse_args()
    manager = nd.get_device_manager(args.plugin)

    print(f"events and bytes per second delivered to a trivial Python callback, ~{args.seconds:g} s per run")
    header = (f"{'block':>7} | {'plain stream':^28} | {'aligned stream':^28} | {'queue.Queue threads':^28} |"
              f" plain/queue aligned/queue")
    print(header)
    print("-" * len(header))
    notes = []
    plain_64 = None
    plain_1m = None
    for size in SIZES:
        results, marks = {}, {}
        for kind in ("plain", "aligned", "queue"):
            if kind == "queue":
                run = lambda blocks: run_queue(size, blocks)  # noqa: E731
            else:
                run = lambda blocks, kind=kind: run_stream(manager, kind, size, blocks)  # noqa: E731
            rate, dropped, device_bound = rate_of(run, args.seconds)
            results[kind] = rate
            marks[kind] = "*" if device_bound else " "
            if dropped:
                notes.append(f"{size_name(size)} {kind}: {dropped} overflow reports (those blocks not counted)")
        if size == 64:
            plain_64 = results["plain"]
        if size == 1 << 20:
            plain_1m = results["plain"] * size
        cells = " | ".join(f"{human(results[k], 'ev/s')} {human(results[k] * size, 'B/s')}{marks[k]}"
                           for k in ("plain", "aligned", "queue"))
        print(f"{size_name(size):>7} | {cells} | {results['plain'] / results['queue']:10.1f}x"
              f" {results['aligned'] / results['queue']:12.1f}x", flush=True)
    print("* the simulator was the limit: the callback had every block within 20 ms of the device sending the "
          "last one")
    for note in notes:
        print("note:", note)

    print()
    verdict = "met" if plain_64 >= 1e6 else "NOT met"
    print(f"64 B events to Python on the plain stream: {plain_64 / 1e6:.2f} M/s "
          f"(target 1 M/s: {verdict})")

    holding, after, same_bytes, drain_rate, memcpy_rate = zero_copy_check(manager)
    print(f"zero copy, ownership: while Python held 8 ManagedBuffers of 1 MiB (bytes "
          f"{'correct' if same_bytes else 'WRONG'}), the simulator counted {holding} of its own blocks "
          f"handed out and unreleased; {after} once they went")
    print(f"zero copy, rate: 255 queued 1 MiB blocks reached the callback at {drain_rate / 1e9:.1f} GB/s; "
          f"a 1 MiB memcpy here runs at {memcpy_rate / 1e9:.1f} GB/s "
          f"({drain_rate / memcpy_rate:.0f}x)")
    print(f"(with the producer running, 1 MiB blocks arrived at {plain_1m / 1e9:.2f} GB/s: the simulator's "
          f"thread that fills every block with the pattern sets that pace)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
