"""An aligned stream read as records: the simulator's bytes, cut into pieces
whose lengths are whole records of 3 channels x 4-byte samples, are summed
per channel with NumPy inside the callback.

    PYTHONPATH=build/python .venv/bin/python examples/aligned_stream.py \\
        [--plugin build/plugins/libnubo_simulator.so]

Without --plugin it uses the installed simulator (nubo.simulator_path()).

A DataView lends its bytes for the duration of the callback only: whatever
must outlive the call is copied (here: the per-channel sums).
"""

import argparse
import threading

import numpy as np

import nubo
import pynubo_device as nd

CHANNELS = 3
RECORD = CHANNELS * 4  # bytes per record: one little-endian uint32 per channel


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--plugin", help="path of the simulator plug-in library (default: the installed one)")
    args = parser.parse_args()

    manager = nd.get_device_manager(args.plugin or nubo.simulator_path())
    if manager is None:
        raise SystemExit("the plug-in made no device manager")
    # 1000-byte blocks are not whole records: the stream re-cuts them.
    device = manager.create_device("block_size=1000 blocks=120")
    if device is None:
        raise SystemExit("the plug-in made no device")

    sums = np.zeros(CHANNELS, dtype=np.uint64)
    lengths: list[int] = []
    done = threading.Event()

    def on_data(view: nd.DataView | None, message: str | None) -> None:
        if view is not None:
            samples = np.frombuffer(memoryview(view), dtype="<u4")  # no copy
            lengths.append(samples.nbytes)
            whole = samples[: samples.size // CHANNELS * CHANNELS]  # the final piece may be short
            sums[:] += whole.reshape(-1, CHANNELS).sum(axis=0, dtype=np.uint64)
        elif message is not None:
            print("device says:", message)
        else:
            done.set()

    stream = device.start_aligned_read_stream(0, RECORD, on_data)
    if stream is None:
        raise SystemExit("the device opened no stream")
    with stream:
        if not done.wait(10):
            raise SystemExit("the stream did not end")

    print(f"{len(lengths)} pieces, {sum(lengths)} bytes; lengths seen: {sorted(set(lengths))}")
    print("every piece but the last is whole records:",
          all(n % RECORD == 0 for n in lengths[:-1]))

    # The same sums computed from the pattern directly (byte k is k % 251).
    data = (np.arange(1000 * 120) % 251).astype(np.uint8)
    whole = data[: data.size // RECORD * RECORD].view("<u4").reshape(-1, CHANNELS)
    expected = whole.sum(axis=0, dtype=np.uint64)
    print("per-channel sums:", sums.tolist(), "match" if np.array_equal(sums, expected) else "DIFFER")


if __name__ == "__main__":
    main()
