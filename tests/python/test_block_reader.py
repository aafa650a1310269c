"""Pull streams: BlockReader read with a timeout, as an iterator and from
asyncio; its end, stop and close; overflow reports; aligned views; one
reader per thread; interpreter exit. The simulator's stream byte at offset
k is k % 251."""

import asyncio
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import pynubo_device as nd
from conftest import (BUILD, DEADLINE, OVERFLOW, SIMULATOR, blocks_sent, collect, pattern, thread_count,
                      unreleased_blocks, wait_for)

pytestmark = pytest.mark.timeout(30)

def by_read(reader):
    events = []
    while True:
        data, message = reader.read(timeout=DEADLINE)
        if data is None and message is None:
            return events
        events.append(bytes(data) if data is not None else message)


def by_iteration(reader):
    return [bytes(data) if data is not None else message for data, message in reader]


def by_asyncio(reader):
    async def collect_all():
        events = []
        async with reader:
            async for data, message in reader:
                events.append(bytes(data) if data is not None else message)
        return events

    return asyncio.run(collect_all())


WAYS = {"read": by_read, "iteration": by_iteration, "asyncio": by_asyncio}


@pytest.mark.parametrize("way", sorted(WAYS))
@pytest.mark.parametrize("alignment", [None, 8])
@pytest.mark.parametrize("mode", ["owned", "view"])
def test_every_byte_arrives_once_and_in_order(manager, way, alignment, mode):
    # A rate, so that the reader waits for data as well as finding it queued.
    device = manager.create_device(f"block_size=4099 blocks=60 rate=3000 data={mode} error_every=25")
    reader = device.open_read_stream(0, alignment=alignment)
    events = WAYS[way](reader)
    data = [e for e in events if isinstance(e, bytes)]
    assert b"".join(data) == pattern(0, 4099 * 60)
    assert [e for e in events if isinstance(e, str)] == ["simulated error after block 25",
                                                         "simulated error after block 50"]
    if alignment is None:
        assert [len(d) for d in data] == [4099] * 60
    else:
        assert all(len(d) % alignment == 0 for d in data[:-1])


def test_the_end_is_returned_again_and_iteration_stops_there(manager):
    reader = manager.create_device("block_size=8 blocks=2").open_read_stream(0)
    assert [bytes(d) for d, _ in reader] == [pattern(0, 8), pattern(8, 8)]
    assert list(reader) == []
    assert reader.read() == (None, None)
    assert reader.read(timeout=0) == (None, None)


@pytest.mark.parametrize("timeout", [0, 0.05])
def test_a_read_with_nothing_to_read_raises_timeout_error(manager, timeout):
    reader = manager.create_device("block_size=8 quiet_after=1").open_read_stream(0)
    assert bytes(reader.read(timeout=DEADLINE)[0]) == pattern(0, 8)
    began = time.monotonic()
    with pytest.raises(TimeoutError):
        reader.read(timeout=timeout)
    assert time.monotonic() - began < DEADLINE
    with pytest.raises(ValueError):
        reader.read(timeout=-1)
    reader.close()


def test_stop_from_another_thread_ends_a_waiting_read(manager):
    device = manager.create_device("block_size=8 quiet_after=1")
    reader = device.open_read_stream(0)
    reader.read(timeout=DEADLINE)
    got = []
    waiting = threading.Thread(target=lambda: got.append(reader.read()))
    waiting.start()
    wait_for(lambda: "waiting" in reader_state(reader, waiting), what="the read to wait")
    reader.stop()
    waiting.join(DEADLINE)
    assert got == [(None, None)]


def reader_state(reader, thread):
    """'waiting' once the thread is inside read (a second read is refused)."""
    try:
        reader.read(timeout=0)
    except RuntimeError:
        return "waiting"
    except TimeoutError:
        return "idle"
    return "data"


def test_a_second_thread_reading_at_the_same_time_is_refused(manager):
    reader = manager.create_device("block_size=8 quiet_after=1").open_read_stream(0)
    reader.read(timeout=DEADLINE)
    waiting = threading.Thread(target=lambda: reader.read(timeout=2))
    waiting.start()
    wait_for(lambda: reader_state(reader, waiting) == "waiting", what="the read to wait")
    with pytest.raises(RuntimeError, match="another thread"):
        next(iter(reader))
    reader.stop()
    waiting.join(DEADLINE)


def test_an_idle_reader_waiting_in_read_costs_no_processor(manager):
    reader = manager.create_device("block_size=8 quiet_after=1").open_read_stream(0)
    reader.read(timeout=DEADLINE)
    waiting = threading.Thread(target=_read_until_stopped, args=(reader,))
    waiting.start()
    time.sleep(0.05)
    began = time.process_time()
    time.sleep(0.3)
    assert time.process_time() - began < 0.1
    reader.stop()
    waiting.join(DEADLINE)


def _read_until_stopped(reader):
    while reader.read() != (None, None):
        pass


@pytest.mark.parametrize("alignment", [None, 4])
def test_leaving_the_with_block_stops_the_device_and_releases_every_queued_block(manager, alignment):
    device = manager.create_device("block_size=64 quiet_after=100")
    base = unreleased_blocks(device)
    with device.open_read_stream(0, alignment=alignment) as reader:
        first, _ = reader.read(timeout=DEADLINE)
        wait_for(lambda: blocks_sent(device) == 100, what="the device to queue its blocks")
        assert unreleased_blocks(device) - base >= 99
        del first
    assert "stream: ended" in device.get_status()
    collect()
    assert unreleased_blocks(device) == base
    assert reader.read() == (None, None)


def test_overflow_reports_stand_in_the_place_of_the_dropped_blocks(manager):
    device = manager.create_device("block_size=64 quiet_after=300")
    reader = device.open_read_stream(0, max_queue_elements=64)
    wait_for(lambda: blocks_sent(device) == 300, what="the burst")
    events = []
    while len(events) < 300:
        data, message = reader.read(timeout=DEADLINE)
        events.append(bytes(data) if data is not None else message)
    reader.stop()
    assert reader.read(timeout=DEADLINE) == (None, None)
    assert events[:64] == [pattern(64 * i, 64) for i in range(64)]
    assert events[64:] == [OVERFLOW] * (300 - 64), "the device never waited: 236 blocks dropped, each reported"


def test_an_aligned_view_lends_its_bytes_until_the_next_read_unless_a_view_of_it_is_kept(manager):
    reader = manager.create_device("block_size=10 blocks=3").open_read_stream(0, alignment=4)
    first, _ = reader.read(timeout=DEADLINE)
    kept = np.frombuffer(first, np.uint8)  # a view made while lent keeps the bytes
    assert kept.tobytes() == pattern(0, 8)
    second, _ = reader.read(timeout=DEADLINE)
    with pytest.raises(BufferError):
        memoryview(first)
    staged = memoryview(second)
    assert staged.tobytes() == pattern(8, 4)  # a staged piece: two blocks' bytes
    rest = [bytes(v) for v, _ in reader]
    with pytest.raises(BufferError):
        memoryview(second)
    assert kept.tobytes() == pattern(0, 8) and staged.tobytes() == pattern(8, 4)
    assert b"".join([kept.tobytes(), staged.tobytes()] + rest) == pattern(0, 30)


@pytest.mark.parametrize("keyword, value, error", [
    ("alignment", 0, ValueError),
    ("max_queue_elements", 63, RuntimeError),
    ("max_queue_elements", 2**32 + 64, RuntimeError),
    ("max_queue_bytes", 0, ValueError),
    ("alignment", 2**63, (ValueError, MemoryError)),
])
def test_bad_arguments_are_refused_before_the_device_starts(manager, keyword, value, error):
    device = manager.create_device("block_size=8 blocks=1")
    with pytest.raises(error):
        device.open_read_stream(0, **{keyword: value})
    assert "streams started: 0" in device.get_status()


def test_a_device_that_opens_no_stream_is_an_error():
    with pytest.raises(RuntimeError, match="opened no read stream"):
        nd.Device().open_read_stream(0)


def test_asyncio_reads_time_out_and_serve_one_task_at_a_time(manager):
    reader = manager.create_device("block_size=8 quiet_after=1").open_read_stream(0)

    async def scenario():
        data, _ = await reader.read_async(timeout=DEADLINE)
        assert bytes(data) == pattern(0, 8)
        with pytest.raises(TimeoutError):
            await reader.read_async(timeout=0.05)
        waiting = asyncio.ensure_future(reader.read_async())
        await asyncio.sleep(0.05)
        with pytest.raises(RuntimeError, match="another task"):
            await reader.read_async()
        reader.stop()
        assert await asyncio.wait_for(waiting, DEADLINE) == (None, None)

    asyncio.run(scenario())


def test_a_reader_does_not_start_a_thread(manager):
    before = thread_count()
    device = manager.create_device("block_size=8 quiet_after=1")
    reader = device.open_read_stream(0)
    assert thread_count() <= before + 1, "only the device's own producer thread"
    reader.close()


def test_the_interpreter_exits_cleanly_with_readers_open():
    script = textwrap.dedent("""
        import sys, threading
        import pynubo_device as nd
        manager = nd.get_device_manager(sys.argv[1])
        busy = manager.create_device("block_size=4096").open_read_stream(0)
        busy.read(timeout=10)
        quiet = manager.create_device("block_size=64 quiet_after=1").open_read_stream(0, alignment=4)
        quiet.read(timeout=10)
        waiting = threading.Thread(target=quiet.read, daemon=True)
        waiting.start()
        print("leaving", flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    run = subprocess.run([sys.executable, "-c", script, str(SIMULATOR)], capture_output=True, text=True, timeout=20,
                         env=env)
    assert run.returncode == 0, run.stderr
    assert "leaving" in run.stdout
