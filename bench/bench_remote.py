"""Remote devices over loopback: nubo-server serving the simulator, used
through the remote plug-in, against the same simulator loaded locally.

Figures, each beside its reference measured in the same run:
  stream   64 KiB and 64 B blocks delivered to a trivial Python callback,
           remote (plain, and with CURVE for 64 KiB) against local, and
           ZeroMQ alone between two processes for comparison
  verified the same streams with every byte checked against the
           simulator's pattern in the callback
  calls    get_register_sync round trips, p50 and p99, remote against local
           and against ZeroMQ's own round trip between two processes
Timings taken on a busy machine and on an idle one differ a lot: an idle
machine wakes sleeping threads more slowly, which shows in round trips.

    PYTHONPATH=build/python .venv/bin/python bench/bench_remote.py --build build
"""

import argparse
import os
import pathlib
import platform
import re
import subprocess
import sys
import tempfile
import threading
import time

# NumPy's BLAS threads would spin beside the streams measured here; the
# benches use no BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

import pynubo_device as nd

PERIOD = 251
QUEUE_BYTES = 256 << 20  # at most this much data waits in the local queue


def queue_limit(size):
    return max(64, min(1 << 21, QUEUE_BYTES // size))
TARGETS = {"64 KiB": ("GB/s", 1.5), "64 B": ("M events/s", 0.5)}


class Server:
    def __init__(self, build, log_path, *args):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(
            [str(build / "server" / "nubo-server"), "--plugin", str(build / "plugins" / "libnubo_simulator.so"),
             "--bind", "tcp://127.0.0.1:*", *map(str, args)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        end = time.monotonic() + 10
        while True:
            match = re.search(r"listening on (tcp://\S+)", pathlib.Path(log_path).read_text())
            if match:
                self.endpoint = match.group(1)
                return
            if time.monotonic() > end or self.process.poll() is not None:
                raise RuntimeError("nubo-server did not start:\n" + pathlib.Path(log_path).read_text())
            time.sleep(0.01)

    def stop(self):
        self.process.terminate()
        self.process.wait(15)
        self.log.close()


class Counter:
    """The trivial callback: counts data events and overflow reports."""

    def __init__(self, size, verify=False):
        self.events = 0
        self.dropped = 0
        self.other = []
        self.done = threading.Event()
        self.end_time = None
        self.wrong = 0
        self.offset = 0
        self.size = size
        if verify:
            # Small blocks: comparing a bytes copy costs a tenth of a NumPy
            # comparison. Large blocks: bytes.startswith compares in place,
            # without the copy, in a third of the time.
            self.pattern = (np.arange(PERIOD + size) % PERIOD).astype(np.uint8).tobytes()

    def plain(self):
        def on_event(data, message):
            if data is not None:
                self.events += 1
            elif message is None:
                self.end_time = time.perf_counter()
                self.done.set()
            elif message == "Queue Overflow, dropping event":
                self.dropped += 1
            else:
                self.other.append(message)
        return on_event

    def verifying(self):
        """Checks every byte. A dropped block shifts the pattern by one block;
        the check follows it, since drops are counted."""
        pattern, size = self.pattern, self.size
        if size < 4096:
            def right(data, phase):
                return bytes(data) == pattern[phase:phase + size]
        else:
            def right(data, phase):
                return memoryview(data).nbytes == size and pattern.startswith(data, phase)

        def on_event(data, message):
            if data is not None:
                phase = self.offset % PERIOD
                if not right(data, phase):
                    self.wrong += 1
                self.offset += size
                self.events += 1
            elif message is None:
                self.end_time = time.perf_counter()
                self.done.set()
            elif message == "Queue Overflow, dropping event":
                self.dropped += 1
                self.offset += size
            else:
                self.other.append(message)
        return on_event


def stream_once(manager, options, size, blocks, rate=0, verify=False, wait="spin"):
    """One stream of `blocks` blocks: from a simulator producing as fast as it
    can (rate 0) into queues deep enough, on the server and in the module,
    that nothing is dropped; or paced at `rate` blocks per second, with the
    usual queues. Returns (data events per second, events dropped, blocks
    with wrong bytes). `wait`: the consumer mode of the local stream."""
    counter = Counter(size, verify)
    text = f"block_size={size} blocks={blocks} rate={rate}"
    queue = blocks + 64 if rate == 0 else 4096
    device = manager.create_device(options(text, queue) if options else text)
    began = time.perf_counter()
    stream = device.start_read_stream(0, counter.verifying() if verify else counter.plain(),
                                      max_queue_elements=queue if rate == 0 else queue_limit(size), wait=wait)
    if not counter.done.wait(300):
        raise RuntimeError("the stream did not end")
    elapsed = counter.end_time - began
    del stream, device
    if counter.other:
        raise RuntimeError(f"unexpected reports: {counter.other[:3]}")
    if counter.events + counter.dropped != blocks:
        raise RuntimeError(f"{counter.events} blocks and {counter.dropped} drops of {blocks} arrived")
    return counter.events / elapsed, counter.dropped, counter.wrong


def stream_rate(manager, options, size, blocks, tries, verify=False, wait="spin"):
    """The best of `tries` unpaced runs (noise from other work on the machine
    only ever slows a run down), and the wrong blocks seen in all of them."""
    results = [stream_once(manager, options, size, blocks, verify=verify, wait=wait) for _ in range(tries)]
    if any(dropped for _, dropped, _ in results):
        raise RuntimeError("a block was dropped despite the deep queues")
    return max(rate for rate, _, _ in results), sum(wrong for _, _, wrong in results)


ZMQ_SENDER = """
import sys, zmq
size, count, endpoint = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
context = zmq.Context()
push = context.socket(zmq.PUSH)
push.connect(endpoint)
block = zmq.Frame(bytes(size))
for _ in range(count):
    push.send(block, copy=False)
push.close(linger=-1)
context.term()
"""


def zeromq_rate(size, count):
    """ZeroMQ's own rate between two processes on this machine: PUSH to
    PULL over tcp on 127.0.0.1, blocks sent and received without copies."""
    import zmq
    context = zmq.Context()
    pull = context.socket(zmq.PULL)
    port = pull.bind_to_random_port("tcp://127.0.0.1")
    sender = subprocess.Popen([sys.executable, "-c", ZMQ_SENDER, str(size), str(count),
                               f"tcp://127.0.0.1:{port}"])
    first = pull.recv(copy=False)
    began = time.perf_counter()
    for _ in range(count - 1):
        pull.recv(copy=False)
    elapsed = time.perf_counter() - began
    sender.wait(60)
    pull.close(0)
    context.term()
    del first
    return (count - 1) / elapsed


ZMQ_ECHO = """
import sys, zmq
context = zmq.Context()
router = context.socket(zmq.ROUTER)
router.connect(sys.argv[1])
while True:
    frames = router.recv_multipart()
    if frames[-1] == b"quit":
        break
    router.send_multipart(frames)
"""


def zeromq_round_trips(calls):
    """ZeroMQ's own round trip between two processes on this machine: a
    DEALER sends 16 bytes over tcp on 127.0.0.1, a ROUTER echoes them."""
    import zmq
    context = zmq.Context()
    dealer = context.socket(zmq.DEALER)
    port = dealer.bind_to_random_port("tcp://127.0.0.1")
    echo = subprocess.Popen([sys.executable, "-c", ZMQ_ECHO, f"tcp://127.0.0.1:{port}"])
    times = np.empty(calls)
    try:
        for _ in range(2000):
            dealer.send(b"0123456789abcdef")
            dealer.recv()
        for i in range(calls):
            began = time.perf_counter_ns()
            dealer.send(b"0123456789abcdef")
            dealer.recv()
            times[i] = time.perf_counter_ns() - began
        dealer.send(b"quit")
        echo.wait(10)
    finally:
        dealer.close(0)
        context.term()
    return np.percentile(times, 50) / 1e3, np.percentile(times, 99) / 1e3


def round_trips(device, calls):
    times = np.empty(calls)
    for i in range(calls):
        began = time.perf_counter_ns()
        device.get_register_sync(1)
        times[i] = time.perf_counter_ns() - began
    return np.percentile(times, 50) / 1e3, np.percentile(times, 99) / 1e3


def compiler(build):
    cache = (build / "CMakeCache.txt").read_text(errors="replace")
    path = re.search(r"CMAKE_CXX_COMPILER:\w+=(.*)", cache)
    try:
        return subprocess.run([path.group(1), "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except Exception:
        return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="the build folder (default: build)")
    parser.add_argument("--tries", type=int, default=3, help="unpaced runs of each stream; the best counts (default 3)")
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the blocks of unpaced streams (default 1)")
    parser.add_argument("--seconds", type=float, default=2.0, help="length of the paced streams (default 2)")
    parser.add_argument("--calls", type=int, default=20000, help="round trips measured (default 20000)")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    os.environ.pop("NUBO_REMOTE_OPTIONS", None)

    print(f"{os.cpu_count()} cores, Python {platform.python_version()}, {compiler(build)}, "
          f"load average {os.getloadavg()[0]:.1f}")
    local = nd.get_device_manager(build / "plugins" / "libnubo_simulator.so")
    remote = nd.get_device_manager(build / "plugins" / "libnubo_remote.so")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="nubo-bench-"))
    plain = Server(build, folder / "plain.log")
    keys = {}
    for name in ("server", "client"):
        subprocess.run([str(build / "server" / "nubo-server"), "--generate-keys", str(folder / name)], check=True,
                       stdout=subprocess.DEVNULL)
    (folder / "authorized").mkdir()
    (folder / "authorized" / "client.pub").write_bytes((folder / "client.pub").read_bytes())
    curve = Server(build, folder / "curve.log", "--key-file", folder / "server.key",
                   "--authorized-keys", folder / "authorized")
    keys = f"server_key_file={folder / 'server.pub'} client_key_file={folder / 'client.key'}"

    def options(server, extra=""):
        return lambda text, queue: (f"endpoint={server.endpoint} plugin=simulator options='{text}' "
                                    f"server_queue={queue} {extra}")

    failures = []
    try:
        print(f"\ncapacity: streams to a trivial Python callback, best of {args.tries} runs; the simulator "
              "produces as fast as it can into queues deep enough that no block is dropped")
        print(f"{'':34} {'rate':>20} {'reference':>22} {'ratio':>7}")
        sizes = ((65536, "64 KiB", 6000), (64, "64 B", 1000000))
        for size, label, blocks in sizes:
            unit, target = TARGETS[label]
            scale = size / 1e9 if unit == "GB/s" else 1e-6
            blocks = max(64, int(blocks * args.scale))
            references = {}
            # wait=block: on a machine with few cores the spinning
            # consumer takes processor time from the socket's threads.
            rows = [("remote", options(plain), False, "spin"), ("remote, wait=block", options(plain), False, "block")]
            if size == 65536:
                rows.append(("remote, CURVE", options(curve, keys), False, "spin"))
            rows.append(("remote, every byte checked", options(plain), True, "spin"))
            for name, opts, verify, wait in rows:
                rate, wrong = stream_rate(remote, opts, size, blocks, args.tries, verify=verify, wait=wait)
                if verify not in references:
                    references[verify], _ = stream_rate(local, None, size, blocks, args.tries, verify=verify)
                reference = references[verify]
                print(f"{label + ' ' + name:34} {rate * scale:9.2f} {unit:>10} {reference * scale:11.2f} {unit:>10}"
                      f" {rate / reference:6.2f}x  (reference: the simulator loaded locally"
                      f"{', every byte checked' if verify else ''})", flush=True)
                if wrong:
                    failures.append(f"{label} {name}: {wrong} blocks with wrong bytes")
            if size == 65536:
                raw = zeromq_rate(size, blocks * 3)
                print(f"{label + ' ZeroMQ alone':34} {raw * scale:9.2f} {unit:>10}"
                      f"{'':23}          (PUSH to PULL between two processes, for comparison)", flush=True)

        print(f"\ntargets: the simulator paced at the target rate for ~{args.seconds:g} s, usual queues "
              "(server_queue 4096); every block must arrive, every byte checked")
        for size, label, _ in sizes:
            unit, target = TARGETS[label]
            scale = size / 1e9 if unit == "GB/s" else 1e-6
            pace = int(round(target / scale))
            for wait in ("spin", "block"):
                rate, dropped, wrong = stream_once(remote, options(plain), size, int(pace * args.seconds), rate=pace,
                                                   verify=True, wait=wait)
                met = dropped == 0 and rate * scale >= 0.97 * target and not wrong
                print(f"{label + ' remote at ' + f'{pace}/s, ' + wait:34} {rate * scale:9.2f} {unit:>10}, "
                      f"{dropped} dropped: target {target} {unit} {'met' if met else 'NOT met'}", flush=True)

        device = remote.create_device(options(plain)("", 4096))
        local_device = local.create_device("")
        round_trips(device, 2000)  # warm up
        p50, p99 = round_trips(device, args.calls)
        l50, l99 = round_trips(local_device, args.calls)
        print(f"\nget_register_sync round trips ({args.calls} calls)")
        print(f"  remote p50 {p50:7.1f} us  p99 {p99:7.1f} us  (targets 60 and 250 us: "
              f"{'met' if p50 < 60 and p99 < 250 else 'NOT met'})")
        print(f"  local  p50 {l50:7.1f} us  p99 {l99:7.1f} us  (remote/local p50 {p50 / l50:.0f}x)")
        z50, z99 = zeromq_round_trips(args.calls)
        print(f"  ZeroMQ alone p50 {z50:7.1f} us  p99 {z99:7.1f} us  (a 16-byte echo between two processes; "
              f"remote/ZeroMQ p50 {p50 / z50:.2f}x)")
        del device, local_device
    finally:
        plain.stop()
        curve.stop()
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
