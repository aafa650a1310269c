"""How fast and how promptly stream data reach Python, and what register
calls cost, each figure beside a reference measured in the same run.

References (module nubo_bench_reference, built with the benchmarks):
  floor     the per-event floor: a C++ thread with a kept thread state takes
            the interpreter lock for each event, makes one new buffer object
            through pybind11's generic cast, calls the trivial callback and
            drops the lock
  bare      a bare pybind11-bound virtual call returning an optional

Sections, in the order they run (the timing-sensitive ones first, before
the throughput runs churn through memory):
  latency   time from the device's push to the callback's entry, p50, p99
            and p99.9, at 1,000 events/s and at half the maximum rate,
            both wait modes, beside a C++ thread's wake-up on the same kind
            of queue
  idle      the processor time one idle stream costs, from the process's
            own accounting, both wait modes, and a pull reader waiting in
            read()
  queued    64-byte events already waiting in the queue (the simulator has
            sent them all while the callback was held), drained into a
            trivial callback, and iterated by a pull reader: events/s and
            delivered/floor
  producer  the simulator sending as fast as it can while the stream
            delivers, 64 B to 1 MiB blocks: plain and aligned streams, both
            wait modes, a pull reader iterated by a for loop, and a
            plain-Python pair of threads joined by queue.Queue;
            delivered/floor
  fairness  how far a busy Python main thread gets while a stream floods its
            callback, against the same thread alone and against the
            per-event floor flooding it
  calls     register and trigger calls through the simulator against the
            bare call
  zero copy 1 MiB blocks reach Python without a copy, pushed and pulled

    PYTHONPATH=build/python:build/bench .venv/bin/python bench/bench_python_stream.py \\
        --plugin build/plugins/libnubo_simulator.so
"""

import argparse
import os
import platform
import queue
import re
import statistics
import sys
import threading
import time

# NumPy's BLAS threads would spin beside the streams measured here; the
# benches use no BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

import nubo_bench_reference as ref
import pynubo_device as nd

SIZES = [64, 4096, 65536, 1 << 20]
ALIGNMENT = 64
QUEUE_BYTES = 256 << 20  # at most this much data waits in a queue


def queue_limit(size):
    return max(64, min(1 << 21, QUEUE_BYTES // size))


def human(value, unit):
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return f"{value / scale:7.2f} {prefix}{unit}"
    return f"{value:7.2f}  {unit}"


def size_name(size):
    return f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB" if size >= 1024 else f"{size} B"


def status_number(device, name):
    return int(re.search(rf"{name}: (-?\d+)", device.get_status()).group(1))


class Counter:
    """The trivial callback: counts data events and other reports, notes the
    end."""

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


def trivial(data, message):
    pass


def start(device, kind, callback, wait, limit):
    if kind == "aligned":
        return device.start_aligned_read_stream(0, ALIGNMENT, callback, max_queue_elements=limit, wait=wait)
    return device.start_read_stream(0, callback, max_queue_elements=limit, wait=wait)


# --- references ----------------------------------------------------------------------------------------


def floor_rate(events=300_000, runs=3):
    """The per-event floor, best of `runs` runs."""
    return max(events / ref.per_event_floor(trivial, events) for _ in range(runs))


def call_ns(function, *args, seconds=0.3):
    """Nanoseconds per call, best of five batches."""
    best = float("inf")
    n = 20_000
    for _ in range(5):
        began = time.perf_counter()
        for _ in range(n):
            function(*args)
        best = min(best, (time.perf_counter() - began) / n)
    return best * 1e9


# --- queued --------------------------------------------------------------------------------------------


def queued_drain(manager, kind, wait, blocks):
    """Events/s draining `blocks` 64-byte events that already wait."""
    device = manager.create_device(f"block_size=64 blocks={blocks}")
    gate, done, times = threading.Event(), threading.Event(), []
    count = [0]

    def held(data, message):
        if data is not None:
            if not gate.is_set():
                gate.wait(60)
                times.append(time.perf_counter())
            count[0] += 1
        elif message is None:
            times.append(time.perf_counter())
            done.set()

    stream = start(device, kind, held, wait, blocks + 64)
    while "stream: ended" not in device.get_status():
        time.sleep(0.005)
    gate.set()
    done.wait(60)
    del stream
    return (count[0] - 1) / (times[1] - times[0])


# --- producer running ----------------------------------------------------------------------------------


def run_stream(manager, kind, wait, size, blocks):
    device = manager.create_device(f"block_size={size} blocks={blocks} data=owned")
    counter = Counter()
    began = time.perf_counter()
    stream = start(device, kind, counter.callback(), wait, queue_limit(size))
    counter.done.wait(120)
    del stream
    return counter.events, counter.end_time - began, counter.other


def run_pull(manager, size, blocks):
    """A pull reader iterated by a for loop, counting the data events."""
    device = manager.create_device(f"block_size={size} blocks={blocks} data=owned")
    events = other = 0
    began = time.perf_counter()
    with device.open_read_stream(0, max_queue_elements=queue_limit(size)) as reader:
        for data, message in reader:
            if data is not None:
                events += 1
            else:
                other += 1
    return events, time.perf_counter() - began, other


def queued_pull(manager, blocks):
    """Events/s iterating `blocks` 64-byte events that already wait."""
    device = manager.create_device(f"block_size=64 blocks={blocks}")
    with device.open_read_stream(0, max_queue_elements=blocks + 64) as reader:
        while "stream: ended" not in device.get_status():
            time.sleep(0.005)
        count = 0
        began = time.perf_counter()
        for data, message in reader:
            count += 1
        elapsed = time.perf_counter() - began
    return count / elapsed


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
    return counter.events, counter.end_time - began, 0


def rate_of(run, seconds):
    """Runs `run(blocks)` briefly to find the rate, then with enough blocks
    for about `seconds`. Returns (events/s, overflow and other reports)."""
    probe = 2000
    while True:
        events, elapsed, _ = run(probe)
        if elapsed >= 0.1 or probe >= 1 << 24:
            break
        probe *= 4
    blocks = max(200, int(events / elapsed * seconds))
    # Best of two runs: a machine's other load only ever slows a run down.
    runs = [run(blocks) for _ in range(2)]
    events, elapsed, other = max(runs, key=lambda r: r[0] / r[1])
    return events / elapsed, max(r[2] for r in runs)


# --- fairness ------------------------------------------------------------------------------------------


def python_progress(until):
    """Loop iterations per second of a busy Python thread until until()."""
    n = 0
    began = time.perf_counter()
    while not until():
        for _ in range(100):
            n += 1
    return n / (time.perf_counter() - began)


def fairness(manager, floor, rounds=5, window=0.3):
    """How far a busy main thread gets while the per-event floor floods a
    trivial callback, and while a stream drains queued events into one, each
    as a share of what it gets alone just before; medians over
    `rounds` rounds (so that the machine's other load falls on all three
    alike). Also the stream's delivery rate meanwhile."""
    against_floor, against_stream, delivered = [], [], []

    def window_over():
        end = time.perf_counter() + window
        return lambda: time.perf_counter() > end

    for _ in range(rounds):
        # Each share against its own measurement alone, taken just before:
        # this machine's speed drifts from one second to the next.
        alone = python_progress(window_over())
        flood = threading.Thread(target=ref.per_event_floor, args=(trivial, int(floor * window * 4)))
        flood.start()
        time.sleep(0.02)
        against_floor.append(python_progress(window_over()) / alone)
        flood.join()

        blocks = 1_000_000
        device = manager.create_device(f"block_size=64 blocks={blocks}")
        gate, done, count = threading.Event(), threading.Event(), [0]

        def held(data, message):
            if not gate.is_set():
                gate.wait(60)
            count[0] += 1
            if data is None and message is None:
                done.set()

        stream = device.start_read_stream(0, held, max_queue_elements=blocks + 64)
        while "stream: ended" not in device.get_status():
            time.sleep(0.005)
        alone = python_progress(window_over())
        gate.set()
        time.sleep(0.02)
        before = count[0]
        against_stream.append(python_progress(window_over()) / alone)
        delivered.append((count[0] - before) / window)
        stream.stop()
        done.wait(60)
        del stream
    median = statistics.median
    return median(against_floor), median(against_stream), median(delivered)


# --- latency and idle cost -----------------------------------------------------------------------------


def percentiles_us(nanoseconds):
    return tuple(np.percentile(np.asarray(nanoseconds, dtype=np.float64) / 1000.0, [50, 99, 99.9]))


def latencies(manager, wait, rate, seconds, blocks=None):
    """Push-to-callback latencies in microseconds (p50, p99, p99.9), the
    count of overflow reports and the events/s delivered. The callback only
    notes the time and keeps the block (the stamps are read afterwards), so
    that it costs little. rate 0: as fast as the simulator can."""
    blocks = blocks or max(1000, int(rate * seconds))
    device = manager.create_device(f"block_size=64 blocks={blocks} rate={rate} stamp=1")
    # Made in advance: growing a list of a million items now and then
    # copies it, which the latencies would show.
    arrivals, kept = [0] * blocks, [None] * blocks
    count, other = [0], [0]
    done = threading.Event()
    clock = time.perf_counter_ns  # CLOCK_MONOTONIC, as the stamps

    def on_event(data, message):
        if data is not None:
            i = count[0]
            arrivals[i] = clock()
            kept[i] = data
            count[0] = i + 1
        elif message is None:
            done.set()
        else:
            other[0] += 1

    began = time.perf_counter()
    stream = device.start_read_stream(0, on_event, wait=wait, max_queue_elements=1 << 20)
    done.wait(seconds * 10 + 30)
    elapsed = time.perf_counter() - began
    del stream
    n = count[0]
    stamps = [int.from_bytes(memoryview(block)[:8], "little") for block in kept[:n]]
    return percentiles_us([a - s for a, s in zip(arrivals[:n], stamps)]) + (other[0], n / elapsed)


def idle_cost(manager, wait, seconds=1.0):
    """Share of one core that an idle stream costs, from the process's own
    processor time (the main thread sleeps meanwhile). wait "pull": a reader
    waiting in read() on another thread."""
    device = manager.create_device("block_size=64 quiet_after=1")
    first = threading.Event()
    if wait == "pull":
        reader = device.open_read_stream(0)
        reader.read(timeout=10)
        waiting = threading.Thread(target=reader.read)
        waiting.start()
    else:
        stream = device.start_read_stream(0, lambda data, message: first.set(), wait=wait)
        first.wait(10)
    time.sleep(0.05)  # past any spin before blocking
    cpu, wall = time.process_time(), time.perf_counter()
    time.sleep(seconds)
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    if wait == "pull":
        reader.stop()
        waiting.join()
        reader.close()
    else:
        stream.stop()
        del stream
    return cpu / wall


# --- zero copy -----------------------------------------------------------------------------------------


def zero_copy_check(manager):
    """1 MiB blocks reach Python without a copy: Python keeps 8 ManagedBuffers
    and the simulator's own count of unreleased blocks follows them; and
    queued 1 MiB blocks reach the callback far faster than a memcpy of
    them could."""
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
    holding = status_number(device, "owned blocks not yet released")
    same_bytes = all(memoryview(b)[:8].tolist() == [(i * size + k) % 251 for k in range(8)]
                     for i, b in enumerate(kept))
    kept.clear()
    after = status_number(device, "owned blocks not yet released")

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


def pull_zero_copy(manager):
    """A pull reader hands out the simulator's own 1 MiB blocks: while Python
    holds 8 of them, the simulator counts 8 blocks unreleased."""
    size = 1 << 20
    device = manager.create_device(f"block_size={size} blocks=8")
    base = status_number(device, "owned blocks not yet released")
    with device.open_read_stream(0) as reader:
        kept = [data for data, message in reader if data is not None]
    holding = status_number(device, "owned blocks not yet released") - base
    same_bytes = all(memoryview(b)[:8].tolist() == [(i * size + k) % 251 for k in range(8)]
                     for i, b in enumerate(kept))
    return holding, len(kept), same_bytes


# --- report --------------------------------------------------------------------------------------------


def verdict(ok):
    return "met" if ok else "NOT met"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plugin", required=True, help="path of the simulator plug-in library")
    parser.add_argument("--seconds", type=float, default=1.0, help="length of each measured run (default 1)")
    args = parser.parse_args()
    manager = nd.get_device_manager(args.plugin)

    print(f"machine: {os.cpu_count()} cores, {platform.machine()}; Python {platform.python_version()}; "
          f"compiled with {getattr(ref, 'compiler', 'an unknown compiler')}")
    floor = floor_rate()
    bare = call_ns(ref.make_registers().get_register_sync, 3)
    print(f"references: per-event floor {human(floor, 'ev/s')} ({1e9 / floor:.0f} ns/event); "
          f"bare bound virtual call {bare:.0f} ns")
    targets = []

    print("\nlatency: device push to callback entry, microseconds (p50 / p99 / p99.9)")
    reference = percentiles_us(ref.queue_wake_latencies(2000, 1000))
    print(f"  reference: a C++ thread blocked on the same kind of queue, woken at 1000 ev/s: "
          f"{reference[0]:8.1f} {reference[1]:8.1f} {reference[2]:9.1f}")
    # The maximum of this same measuring callback: the best of a few
    # unpaced runs.
    maximum = max(latencies(manager, "spin", 0, 0, blocks=300_000)[4] for _ in range(3))
    half = max(1000, int(maximum / 2))
    print(f"  (the maximum of the measuring stream, 64 B, spinning, the simulator unpaced: "
          f"{human(maximum, 'ev/s')})")
    for rate in (1000, half):
        for wait in ("spin", "block"):
            p50, p99, p999, other, _ = latencies(manager, wait, rate, 2.0 if rate == 1000 else 0.3)
            print(f"  {rate:>9} ev/s wait={wait:5} {p50:8.1f} {p99:8.1f} {p999:9.1f}"
                  f"{f'  ({other} overflow reports)' if other else ''}"
                  f"{f'  p99 {p99 / reference[1]:.1f}x the reference' if rate == 1000 and wait == 'block' else ''}")
            if rate == 1000 and wait == "block":
                targets.append(("block mode wake-up p99 < 100 us at 1,000 ev/s", p99 < 100))

    print("\nidle: processor time of one idle stream, share of one core")
    for wait in ("spin", "block", "pull"):
        share = idle_cost(manager, wait)
        print(f"  {'pull reader in read()' if wait == 'pull' else 'wait=' + wait:22} {share:7.2%}")
        if wait == "block":
            targets.append(("an idle blocking stream costs under 1 % of a core", share < 0.01))
        if wait == "pull":
            targets.append(("an idle reader blocked in read costs no processor (< 1 %)", share < 0.01))

    print("\nqueued: 64-byte events already waiting, drained into a trivial callback (best of 3)")
    drains = {}
    for kind, wait in (("plain", "spin"), ("plain", "block"), ("aligned", "spin")):
        drains[kind, wait] = rate = max(queued_drain(manager, kind, wait, 1_000_000) for _ in range(3))
        print(f"  {kind:7} wait={wait:5} {human(rate, 'ev/s')}  {rate / floor:5.2f}x floor")
    drains["pull", None] = rate = max(queued_pull(manager, 1_000_000) for _ in range(3))
    print(f"  pull    for loop   {human(rate, 'ev/s')}  {rate / floor:5.2f}x floor")
    targets.append(("queued 64 B plain >= 4 M ev/s", drains["plain", "spin"] >= 4e6))
    targets.append(("queued 64 B plain >= 1.0x floor", drains["plain", "spin"] >= floor))

    print(f"\nproducer: the simulator sending as fast as it can, ~{args.seconds:g} s per run, best of 2")
    header = f"{'block':>7} | {'stream':<14} | {'events/s':>13} {'bytes/s':>12} | {'/floor':>6} | overflow"
    print(header)
    print("-" * len(header))
    rows = [("plain", "spin"), ("plain", "block"), ("aligned", "spin"), ("pull", None), ("queue.Queue", None)]
    producer = {}
    for size in SIZES:
        for kind, wait in rows:
            if kind == "queue.Queue":
                run = lambda blocks: run_queue(size, blocks)  # noqa: E731
                name = "queue.Queue"
            elif kind == "pull":
                run = lambda blocks: run_pull(manager, size, blocks)  # noqa: E731
                name = "pull for loop"
            else:
                run = lambda blocks, kind=kind, wait=wait: run_stream(manager, kind, wait, size, blocks)  # noqa
                name = f"{kind} {wait}"
            rate, other = rate_of(run, args.seconds)
            producer[size, kind, wait] = (rate, other)
            print(f"{size_name(size):>7} | {name:<14} | {human(rate, 'ev/s')} {human(rate * size, 'B/s')} |"
                  f" {rate / floor:5.2f}x | {other}", flush=True)
    spin64, spin64_over = producer[64, "plain", "spin"]
    block64, _ = producer[64, "plain", "block"]
    targets.append(("producer 64 B plain >= 2.5 M ev/s, no overflow", spin64 >= 2.5e6 and spin64_over == 0))
    targets.append(("block mode at full load within 10 % of spin", block64 >= 0.9 * spin64))
    pull64, _ = producer[64, "pull", None]
    targets.append(("pull at 64 B at least as fast as the callback stream", pull64 >= spin64))

    against_floor, against_stream, delivered = fairness(manager, floor)
    print("\nfairness: a busy Python main thread's progress, as a share of its progress alone (median of 5 rounds)")
    print(f"  while the per-event floor floods a callback {against_floor:.0%}; while a stream drains queued events "
          f"into one {against_stream:.0%} (the stream delivering {human(delivered, 'ev/s')} meanwhile): "
          f"{against_stream / against_floor:.2f}x")
    targets.append(("main thread within 10 % of its progress against the per-event floor",
                    against_stream >= 0.9 * against_floor))

    # Measured again beside the calls: a slow moment of the machine at the
    # start would flatter them.
    bare = min(bare, call_ns(ref.make_registers().get_register_sync, 3))
    print(f"\ncalls: nanoseconds per call through the simulator, against the bare call ({bare:.0f} ns)")
    device = manager.create_device("")
    calls = [
        ("get_register_sync", device.get_register_sync, (3,)),
        ("get_register", device.get_register, (3,)),
        ("read_registers", device.read_registers, ()),
        ("set_register", device.set_register, (3, 5, 0xFFFFFFFF)),
        ("send_registers", device.send_registers, ()),
        ("set_register_sync", device.set_register_sync, (3, 5, 0xFFFFFFFF)),
        ("trigger", device.trigger, (3, 1)),
    ]
    worst = 0.0
    for name, function, call_args in calls:
        ns = call_ns(function, *call_args)
        worst = max(worst, ns / bare)
        print(f"  {name:18} {ns:6.0f} ns  {ns / bare:5.2f}x")
    targets.append(("every register and trigger call within 1.2x of the bare call", worst <= 1.2))

    holding, after, same_bytes, drain_rate, memcpy_rate = zero_copy_check(manager)
    print(f"\nzero copy, ownership: while Python held 8 ManagedBuffers of 1 MiB (bytes "
          f"{'correct' if same_bytes else 'WRONG'}), the simulator counted {holding} of its own blocks "
          f"handed out and unreleased; {after} once they went")
    print(f"zero copy, rate: 255 queued 1 MiB blocks reached the callback at {drain_rate / 1e9:.1f} GB/s; "
          f"a 1 MiB memcpy here runs at {memcpy_rate / 1e9:.1f} GB/s ({drain_rate / memcpy_rate:.0f}x)")

    holding, kept, same_bytes = pull_zero_copy(manager)
    print(f"zero copy, pull: while Python held {kept} blocks of 1 MiB read from a BlockReader (bytes "
          f"{'correct' if same_bytes else 'WRONG'}), the simulator counted {holding} of its own blocks unreleased")
    targets.append(("1 MiB blocks reach Python without a copy, pushed and pulled", holding == kept == 8 and after == 0))

    print("\ntargets:")
    for name, ok in targets:
        print(f"  {verdict(ok):7}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
