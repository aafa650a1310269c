"""Read streams to Python: the data and their order, the end report, errors
and overflow reports, failing callbacks, argument checks, the lifetimes of
streams, buffers and plug-in code, interpreter exit with streams running,
and a start/stop soak. The simulator's stream byte at offset k is k % 251."""

import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import numpy as np
import pytest

import pynubo_device as nd
from conftest import (BUILD, DEADLINE, OVERFLOW, SANITIZER, SIMULATOR, blocks_sent, collect, is_mapped, pattern,
                      plugin_path, thread_count, unreleased_blocks, wait_for)

pytestmark = pytest.mark.timeout(30)

class Recorder:
    """A stream callback that records every call: ("data", bytes copied during
    the call, type name), ("error", message) or ("end",)."""

    def __init__(self, on_event=None):
        self.events = []
        self.ended = threading.Event()
        self.on_event = on_event

    def __call__(self, data, message):
        if data is not None:
            self.events.append(("data", memoryview(data).tobytes(), type(data).__name__))
        elif message is not None:
            self.events.append(("error", message))
        else:
            self.events.append(("end",))
            self.ended.set()
        if self.on_event is not None:
            self.on_event(data, message)

    def wait_end(self, timeout=DEADLINE):
        assert self.ended.wait(timeout), f"no (None, None) after {len(self.events)} events"

    def data(self):
        return [e[1] for e in self.events if e[0] == "data"]

    def errors(self):
        return [e[1] for e in self.events if e[0] == "error"]

    def kinds(self):
        return [e[0] for e in self.events]


def start(device, aligned, callback, **kwargs):
    """Starts a plain stream (aligned None) or an aligned one."""
    if aligned is None:
        return device.start_read_stream(0, callback, **kwargs)
    return device.start_aligned_read_stream(0, aligned, callback, **kwargs)


def assert_ends_once_and_last(recorder):
    assert recorder.kinds().count("end") == 1
    assert recorder.kinds()[-1] == "end"


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# --- data ---------------------------------------------------------------


@pytest.mark.parametrize("mode", ["owned", "view"])
@pytest.mark.parametrize("aligned", [None, 1, 8, 7, 4096])
def test_every_byte_of_the_pattern_arrives_once_and_in_order(manager, mode, aligned):
    device = manager.create_device(f"block_size=4099 blocks=200 data={mode}")
    recorder = Recorder()
    stream = start(device, aligned, recorder)
    recorder.wait_end()
    del stream

    chunks = recorder.data()
    assert b"".join(chunks) == pattern(0, 4099 * 200)
    kinds = {e[2] for e in recorder.events if e[0] == "data"}
    if aligned is None:
        assert kinds == {"ManagedBuffer"}
        assert [len(c) for c in chunks] == [4099] * 200
    else:
        assert kinds == {"DataView"}
        assert all(len(c) % aligned == 0 and c for c in chunks[:-1])
        assert 0 < len(chunks[-1])
    assert_ends_once_and_last(recorder)
    assert recorder.errors() == []


@pytest.mark.parametrize(
    "block_size, blocks, alignment, pieces",
    [
        (10, 2, 4, [8, 4, 8]),  # the second block completes a staged piece, no tail
        (10, 3, 4, [8, 4, 8, 8, 2]),  # a short final piece comes just before the end
        (5, 3, 4, [4, 4, 4, 3]),
        (15, 1, 4, [12, 3]),
        (3, 2, 4, [4, 2]),  # a piece built from two blocks
        (1, 3, 4, [3]),  # nothing aligned at all: only the final piece
        (8, 2, 4, [8, 8]),
    ],
)
def test_an_aligned_stream_cuts_blocks_into_multiples_of_the_alignment(manager, block_size, blocks, alignment,
                                                                         pieces):
    device = manager.create_device(f"block_size={block_size} blocks={blocks}")
    recorder = Recorder()
    stream = device.start_aligned_read_stream(0, alignment, recorder)
    recorder.wait_end()
    del stream
    assert [len(c) for c in recorder.data()] == pieces
    assert b"".join(recorder.data()) == pattern(0, block_size * blocks)
    assert recorder.kinds() == ["data"] * len(pieces) + ["end"]


@pytest.mark.parametrize("aligned", [None, 5])
def test_simulated_errors_arrive_between_the_blocks_and_the_data_go_on(manager, aligned):
    device = manager.create_device("block_size=10 blocks=7 error_every=3")
    recorder = Recorder()
    stream = start(device, aligned, recorder)
    recorder.wait_end()
    del stream
    assert recorder.kinds() == ["data"] * 3 + ["error"] + ["data"] * 3 + ["error"] + ["data", "end"]
    assert recorder.errors() == ["simulated error after block 3", "simulated error after block 6"]
    assert b"".join(recorder.data()) == pattern(0, 70)


@pytest.mark.parametrize("aligned", [None, 4])
@pytest.mark.parametrize("ending", ["by_itself", "after_a_duration", "by_stop"])
def test_the_end_arrives_exactly_once_and_last(manager, aligned, ending):
    options = {"by_itself": "blocks=3", "after_a_duration": "duration_ms=20", "by_stop": ""}[ending]
    device = manager.create_device(f"block_size=64 rate=1000 {options}")
    first = threading.Event()
    recorder = Recorder(on_event=lambda data, message: first.set())
    stream = start(device, aligned, recorder)
    if ending == "by_stop":
        assert first.wait(DEADLINE)
        stream.stop()
    recorder.wait_end()
    del stream  # joins the consumer thread: nothing can arrive after this
    assert_ends_once_and_last(recorder)


# --- failing callbacks ----------------------------------------------------


# Reports go to standard error, never to standard output, where data may go.
LOG_LINE = re.compile(r"^\[[^\]]+\] \[pynubo_device\] \[error\] (Error in callback: .*)$", re.M)


@pytest.mark.parametrize("aligned", [None, 2])
def test_an_exception_in_the_callback_is_logged_and_the_next_event_still_arrives(manager, capfd, aligned):
    def fail_on_first_block(data, message):
        if data is not None and len(recorder.data()) == 1:
            raise ValueError("boom on the first block")

    device = manager.create_device("block_size=10 blocks=3")
    recorder = Recorder(on_event=fail_on_first_block)
    stream = start(device, aligned, recorder)
    recorder.wait_end()
    del stream
    captured = capfd.readouterr()
    assert LOG_LINE.findall(captured.err) == ["Error in callback: ValueError: boom on the first block"]
    assert "Error in callback" not in captured.out
    assert b"".join(recorder.data()) == pattern(0, 30)
    assert recorder.kinds()[-1] == "end"


@pytest.mark.parametrize("aligned", [None, 2])
def test_an_exception_while_receiving_an_error_or_the_end_is_logged_and_harmless(manager, capfd, aligned):
    def fail_unless_data(data, message):
        if data is None:
            raise RuntimeError(f"cannot take {message!r}")

    device = manager.create_device("block_size=10 blocks=2 error_every=1")
    recorder = Recorder(on_event=fail_unless_data)
    stream = start(device, aligned, recorder)
    recorder.wait_end()
    del stream
    assert LOG_LINE.findall(capfd.readouterr().err) == [
        "Error in callback: RuntimeError: cannot take 'simulated error after block 1'",
        "Error in callback: RuntimeError: cannot take 'simulated error after block 2'",
        "Error in callback: RuntimeError: cannot take None",
    ]
    # The device and the module still work.
    again = Recorder()
    stream = start(device, aligned, again)
    again.wait_end()
    assert b"".join(again.data()) == pattern(0, 20)


def test_a_message_that_is_not_utf8_is_logged_and_the_stream_goes_on(capfd):
    # The non-UTF-8 test plug-in's device, when it opens a stream, sends an
    # error report containing the byte 0xff, then the end.
    device = nd.get_device_manager(plugin_path("test_bad_utf8")).create_device("")
    recorder = Recorder()
    stream = device.start_read_stream(0, recorder)
    if stream is None:
        pytest.skip("the non-UTF-8 test plug-in opens no stream")
    recorder.wait_end()
    del stream
    [line] = LOG_LINE.findall(capfd.readouterr().err)
    assert line.startswith("Error in callback: UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff")
    assert recorder.errors() == [] and recorder.kinds()[-1] == "end"


# --- argument checks -------------------------------------------------------


@pytest.mark.parametrize("aligned", [None, 4])
def test_a_none_callback_is_refused_with_type_error_before_anything_starts(device, aligned):
    before = thread_count()
    with pytest.raises(TypeError, match="callback must be a callable, not None"):
        start(device, aligned, None)
    assert thread_count() <= before


def test_alignment_zero_is_refused_with_value_error(device):
    before = thread_count()
    with pytest.raises(ValueError, match="alignment must be greater than 0"):
        device.start_aligned_read_stream(0, 0, Recorder())
    assert thread_count() <= before


@pytest.mark.parametrize("alignment", [
    pytest.param(2**62, marks=pytest.mark.skipif(bool(SANITIZER), reason="a sanitizer ends the process on it")),
    2**63, 2**64 - 1])
def test_an_impossible_alignment_is_refused_before_any_thread_starts(manager, alignment):
    device = manager.create_device("block_size=8 blocks=1")
    before = thread_count()
    with pytest.raises((ValueError, MemoryError)):
        device.start_aligned_read_stream(0, alignment, Recorder())
    assert thread_count() <= before
    # Nothing reached the device: it still starts a stream.
    recorder = Recorder()
    stream = device.start_aligned_read_stream(0, 4, recorder)
    recorder.wait_end()
    del stream


@pytest.mark.parametrize(
    "limit, accepted",
    [(0, False), (63, False), (64, True), (4096, True), (2**31 - 1, True), (2**31, False), (2**32, False),
     (2**32 + 64, False), (2**64 - 1, False)],
)
def test_max_queue_elements_is_refused_below_64_and_beyond_what_the_queue_counts(manager, limit, accepted):
    device = manager.create_device("block_size=8 blocks=2")
    recorder = Recorder()
    if not accepted:
        before = thread_count()
        with pytest.raises(RuntimeError, match="^max_elements must be greater than init_elements$"):
            device.start_read_stream(0, recorder, max_queue_elements=limit)
        assert thread_count() <= before
        return
    stream = device.start_read_stream(0, recorder, max_queue_elements=limit)
    recorder.wait_end()
    del stream
    assert b"".join(recorder.data()) == pattern(0, 16)


def test_chunk_size_and_max_queue_elements_are_keyword_only(device):
    with pytest.raises(TypeError):
        device.start_read_stream(0, Recorder(), 1024)
    with pytest.raises(TypeError):
        device.start_aligned_read_stream(0, 4, Recorder(), 1024)
    with pytest.raises(TypeError):
        device.start_read_stream(0, Recorder(), 0, 4096)


@pytest.mark.parametrize("aligned", [None, 512])
def test_all_arguments_may_be_given_by_name_and_chunk_size_sets_the_block_size(manager, aligned):
    device = manager.create_device("block_size=10 blocks=3")
    recorder = Recorder()
    if aligned is None:
        stream = device.start_read_stream(addr=0, callback=recorder, chunk_size=1024, max_queue_elements=64)
    else:
        stream = device.start_aligned_read_stream(addr=0, alignment=aligned, callback=recorder, chunk_size=1024,
                                                  max_queue_elements=64)
    recorder.wait_end()
    del stream
    assert [len(c) for c in recorder.data()] == [1024] * 3  # 1024 is already a multiple of 512
    assert b"".join(recorder.data()) == pattern(0, 3072)


# --- the with statement ------------------------------------------------------


@pytest.mark.parametrize("aligned", [None, 4])
@pytest.mark.parametrize("raising", [False, True])
def test_leaving_a_with_block_stops_the_stream_and_propagates_its_exception(manager, aligned, raising):
    device = manager.create_device("block_size=64 rate=1000")  # runs until stopped
    first = threading.Event()
    recorder = Recorder(on_event=lambda data, message: first.set())

    class Raised(Exception):
        pass

    try:
        with start(device, aligned, recorder) as stream:
            assert isinstance(stream, nd.DataStream)
            assert first.wait(DEADLINE)
            if raising:
                raise Raised()
    except Raised:
        assert raising
    else:
        assert not raising
    recorder.wait_end()
    assert "stream: ended" in device.get_status()
    stream.stop()  # a second stop of an ended stream does nothing
    del stream
    assert_ends_once_and_last(recorder)


# --- overflow ---------------------------------------------------------------


def test_a_slow_callback_with_a_small_queue_gets_overflow_reports_then_the_end(manager):
    device = manager.create_device("block_size=64 blocks=1000")
    base = unreleased_blocks(device)
    release = threading.Event()
    recorder = Recorder(on_event=lambda data, message: release.wait(DEADLINE))
    stream = device.start_read_stream(0, recorder, max_queue_elements=64)
    # The device is never held up by the slow consumer: it sends every block
    # while the callback is held on the first one (or not yet called).
    wait_for(lambda: "stream: ended" in device.get_status(), what="the device to send all blocks")
    assert len(recorder.events) <= 1
    release.set()
    recorder.wait_end()
    del stream

    received = len(recorder.data())
    assert 64 <= received <= 66, "the queue held its limit (and the callback perhaps one or two more)"
    assert recorder.errors() == [OVERFLOW] * (1000 - received), "every dropped block is reported once"
    # Each report stands where its dropped block would have been.
    offset = 0
    for event in recorder.events[:-1]:
        if event[0] == "data":
            assert event[1] == pattern(offset, 64), f"the block at offset {offset}"
        offset += 64
    assert offset == 64 * 1000
    assert_ends_once_and_last(recorder)
    del recorder
    collect()
    assert unreleased_blocks(device) == base, "dropped blocks were released"


def test_a_held_callback_does_not_let_the_queue_grow_without_bound(manager):
    device = manager.create_device("block_size=64")  # as fast as possible, no end of its own
    release = threading.Event()
    collect()
    before = resident_bytes()
    stream = device.start_read_stream(0, lambda data, message: release.wait(DEADLINE), max_queue_elements=64)
    try:
        wait_for(lambda: blocks_sent(device) >= 500_000,
                 what="half a million blocks")
        growth = resident_bytes() - before
    finally:
        release.set()
        del stream
    assert growth < 16 * 2**20, f"resident memory grew by {growth >> 20} MiB behind a queue of 64"


@pytest.mark.parametrize("aligned", [None, 4])
def test_overflow_reports_arrive_while_the_device_is_silent(manager, aligned):
    # A burst into a full queue, then nothing: the device waits (say, for a
    # trigger) and sends no further event that could carry the reports.
    device = manager.create_device("block_size=64 quiet_after=200")
    release = threading.Event()
    recorder = Recorder(on_event=lambda data, message: release.wait(DEADLINE))
    stream = start(device, aligned, recorder, max_queue_elements=64)
    wait_for(lambda: blocks_sent(device) == 200,
             what="the burst")
    release.set()
    # Every block is accounted for while the stream still runs: delivered
    # (64-byte blocks are one piece each on the aligned stream too), or
    # reported in its place.
    wait_for(lambda: len(recorder.errors()) + len(recorder.data()) == 200,
             what="every block or its report, with the device silent")
    assert len(recorder.errors()) >= 200 - 64 - 2 and "end" not in recorder.kinds()
    stream.stop()
    recorder.wait_end()
    del stream
    assert set(recorder.errors()) == {OVERFLOW}
    assert recorder.kinds()[-1] == "end"


@pytest.mark.parametrize("aligned", [None, 4])
def test_max_queue_bytes_bounds_the_waiting_bytes_and_reports_the_rest_in_place(manager, aligned):
    size = 1 << 20
    device = manager.create_device(f"block_size={size} blocks=40")
    base = unreleased_blocks(device)
    release = threading.Event()
    peak = []

    def hold_first(data, message):
        release.wait(DEADLINE)
        peak.append(unreleased_blocks(device) - base)

    recorder = Recorder(on_event=hold_first)
    stream = start(device, aligned, recorder, max_queue_bytes=8 * size)
    wait_for(lambda: "stream: ended" in device.get_status(), what="the device to send every block")
    waiting = unreleased_blocks(device) - base
    release.set()
    recorder.wait_end()
    del stream
    assert waiting <= 8 + 1, f"{waiting} blocks of 1 MiB waited behind a limit of 8 MiB"
    errors = recorder.errors()
    assert errors and set(errors) == {OVERFLOW}
    if aligned is None:
        assert len(recorder.data()) + len(errors) == 40
        offset = 0
        for event in recorder.events[:-1]:
            if event[0] == "data":
                assert event[1][:8] == pattern(offset, 8), f"the block at offset {offset}"
            offset += size
    collect()
    assert unreleased_blocks(device) == base


@pytest.mark.parametrize("keyword, value, error", [
    ("max_queue_bytes", 0, ValueError),
    ("max_queue_bytes", -1, TypeError),
    ("wait", "sleep", ValueError),
    ("wait", None, TypeError),
])
def test_bad_queue_keywords_are_refused_before_anything_starts(device, keyword, value, error):
    before = thread_count()
    with pytest.raises(error):
        device.start_read_stream(0, Recorder(), **{keyword: value})
    assert thread_count() <= before


# --- buffers kept past their callback ------------------------------------------


def test_a_managed_buffer_kept_after_the_callback_stays_valid_and_numpy_shares_its_bytes(manager):
    device = manager.create_device("block_size=1000 blocks=3")
    base = unreleased_blocks(device)  # the count covers the whole plug-in
    kept = []
    recorder = Recorder(on_event=lambda data, message: data is not None and kept.append(data))
    stream = device.start_read_stream(0, recorder)
    recorder.wait_end()
    del stream
    collect()
    assert [type(b) for b in kept] == [nd.ManagedBuffer] * 3
    assert unreleased_blocks(device) == base + 3

    view = memoryview(kept[1])
    assert (view.format, view.ndim, view.shape, view.readonly) == ("B", 1, (1000,), False)
    assert view.tobytes() == pattern(1000, 1000)
    array = np.asarray(kept[1])
    assert array.dtype == np.uint8 and array.shape == (1000,) and array.flags.writeable
    array[:4] = [1, 2, 3, 4]
    assert view[:4].tolist() == [1, 2, 3, 4], "numpy and memoryview share the buffer's bytes"

    del view
    kept.clear()
    collect()
    assert unreleased_blocks(device) == base + 1, "the array keeps its block"
    assert array[:4].tolist() == [1, 2, 3, 4] and array[4:].tobytes() == pattern(1004, 996)
    del array
    collect()
    assert unreleased_blocks(device) == base


@pytest.mark.parametrize("mode", ["owned", "view"])
def test_a_data_view_kept_after_its_callback_refuses_buffer_requests(manager, mode):
    device = manager.create_device(f"block_size=16 blocks=2 data={mode}")
    kept = []
    recorder = Recorder(on_event=lambda data, message: data is not None and kept.append(data))
    stream = device.start_aligned_read_stream(0, 4, recorder)
    recorder.wait_end()
    del stream
    assert len(kept) == 2 and b"".join(recorder.data()) == pattern(0, 32), "valid during the call"
    for view in kept:
        with pytest.raises(BufferError):
            memoryview(view)
        with pytest.raises(BufferError):
            bytes(view)


@pytest.mark.parametrize("block_size, data", [(4099, "owned"), (4099, "view"), (1 << 20, "owned")])
def test_views_exported_from_a_data_view_and_kept_keep_their_bytes(manager, block_size, data):
    # 4099-byte blocks make every input leave a tail that the next one
    # completes in the staging buffer, so kept arrays cover both staged
    # chunks and the aligned middles of blocks; the next blocks and chunks
    # would overwrite or release them.
    device = manager.create_device(f"block_size={block_size} blocks=8 data={data}")
    base = unreleased_blocks(device)
    kept, sliced = [], []

    def keep(view, message):
        if view is not None:
            kept.append(np.frombuffer(view, np.uint8))
            sliced.append(memoryview(view)[1:])

    recorder = Recorder(on_event=keep)
    stream = device.start_aligned_read_stream(0, 4, recorder)
    recorder.wait_end()
    del stream
    collect()
    assert b"".join(a.tobytes() for a in kept) == pattern(0, 8 * block_size)
    assert all(s.tobytes() == a.tobytes()[1:] for s, a in zip(sliced, kept))
    kept.clear()
    sliced.clear()
    del recorder
    collect()
    assert unreleased_blocks(device) == base, "the blocks went with the last views of them"


# --- stopping and dropping streams -------------------------------------------------


@pytest.mark.parametrize("aligned", [None, 4])
def test_stop_from_inside_the_callback_ends_the_stream(manager, aligned):
    device = manager.create_device("block_size=64 rate=2000")
    started = threading.Event()
    holder = {}

    def stop_on_third_block(data, message):
        if data is not None and len(recorder.data()) == 3:
            assert started.wait(DEADLINE)
            holder["stream"].stop()

    recorder = Recorder(on_event=stop_on_third_block)
    holder["stream"] = start(device, aligned, recorder)
    started.set()
    recorder.wait_end()
    holder.clear()
    assert_ends_once_and_last(recorder)
    assert "stream: ended" in device.get_status()


@pytest.mark.parametrize("aligned", [None, 4])
def test_dropping_the_last_reference_inside_its_own_callback_ends_the_stream(manager, aligned):
    device = manager.create_device("block_size=64")  # as fast as possible, no end of its own
    baseline = thread_count()
    started, dropped = threading.Event(), threading.Event()
    holder = {}

    def drop_on_third_block(data, message):
        if data is not None and len(recorder.data()) == 3:
            assert started.wait(DEADLINE)
            holder.clear()  # the DataStream goes here, on its own consumer thread
            dropped.set()

    recorder = Recorder(on_event=drop_on_third_block)
    watch = weakref.ref(recorder)
    holder["stream"] = start(device, aligned, recorder)
    started.set()
    assert dropped.wait(DEADLINE)
    calls = len(recorder.events)
    del recorder
    wait_for(lambda: thread_count() <= baseline, what="the stream's threads to end")
    collect()
    assert watch() is None, "the callback was released"
    assert calls >= 3 and "stream: ended" in device.get_status()


@pytest.mark.parametrize("aligned", [None, 4])
def test_a_stream_never_stopped_is_ended_by_its_deallocation(manager, aligned):
    device = manager.create_device("block_size=64")
    baseline = thread_count()
    first = threading.Event()
    recorder = Recorder(on_event=lambda data, message: first.set())
    watch = weakref.ref(recorder)
    stream = start(device, aligned, recorder)
    del recorder
    assert first.wait(DEADLINE)
    del stream
    wait_for(lambda: thread_count() <= baseline, what="deallocation to end the stream's threads")
    collect()
    assert watch() is None


@pytest.mark.parametrize("temporary", ["device", "manager_and_device"])
def test_a_stream_keeps_a_temporary_device_alive(manager, temporary):
    recorder = Recorder()
    options = "block_size=100 blocks=50"
    if temporary == "device":
        stream = manager.create_device(options).start_read_stream(0, recorder)
    else:
        stream = nd.get_device_manager(SIMULATOR).create_device(options).start_read_stream(0, recorder)
    collect()
    recorder.wait_end()
    del stream
    assert b"".join(recorder.data()) == pattern(0, 5000)


@pytest.mark.parametrize("aligned", [None, 4])
def test_a_python_device_returns_no_stream_and_leaves_no_thread(aligned):
    class PythonDevice(nd.Device):
        pass

    device = PythonDevice()
    before = thread_count()
    recorder = Recorder()
    watch = weakref.ref(recorder)
    assert start(device, aligned, recorder) is None
    # The consumer thread was joined, but a joined thread may stay listed
    # for a moment.
    wait_for(lambda: thread_count() <= before, what="the refused stream's thread to go")
    del recorder
    collect()
    assert watch() is None, "the refused callback was released"


def test_a_stream_in_a_cycle_with_its_callbacks_owner_is_collected_and_stops(manager):
    device = manager.create_device("block_size=64 rate=2000")
    baseline = thread_count()

    class Owner:
        def __init__(self):
            self.first = threading.Event()
            self.stream = device.start_read_stream(0, self.on_data)

        def on_data(self, data, message):
            self.first.set()

    owner = Owner()
    assert owner.first.wait(DEADLINE)
    watch = weakref.ref(owner)
    del owner
    collect()
    wait_for(lambda: watch() is None and thread_count() <= baseline,
             what="the unreachable owner, its stream and the stream's thread to go")
    assert "stream: ended" in device.get_status()


def test_two_callbacks_that_each_drop_the_others_stream_do_not_deadlock(manager):
    streams = {}
    both_inside = threading.Barrier(2, timeout=DEADLINE)
    dropped = []

    def dropper(other):
        def callback(data, message):
            if data is not None and not dropped.count(other):
                try:
                    both_inside.wait()  # neither stream can end before the other drops it
                except threading.BrokenBarrierError:
                    pass
                streams.pop(other, None)
                dropped.append(other)
        return callback

    baseline = thread_count()
    first = manager.create_device("block_size=64 rate=1000")
    second = manager.create_device("block_size=64 rate=1000")
    streams["a"] = first.start_read_stream(0, dropper("b"))
    streams["b"] = second.start_read_stream(0, dropper("a"))
    wait_for(lambda: sorted(dropped) == ["a", "b"], what="both callbacks to drop the other's stream")
    wait_for(lambda: thread_count() <= baseline, what="both streams' threads to end")


# --- waiting: spin or block -------------------------------------------------------------


@pytest.mark.parametrize("wait", ["spin", "block"])
@pytest.mark.parametrize("aligned", [None, 8])
def test_bursts_and_silence_deliver_every_event_in_order(manager, wait, aligned):
    device = manager.create_device("block_size=100 rate=4000 burst=40 blocks=400")
    recorder = Recorder()
    stream = start(device, aligned, recorder, wait=wait)
    recorder.wait_end()
    del stream
    assert b"".join(recorder.data()) == pattern(0, 100 * 400)
    assert recorder.errors() == []
    assert_ends_once_and_last(recorder)


def cpu_seconds_while_idle(seconds=0.3):
    """The process's processor time over `seconds` of the main thread
    sleeping."""
    began = time.process_time()
    time.sleep(seconds)
    return time.process_time() - began


@pytest.mark.parametrize("aligned", [None, 4])
@pytest.mark.parametrize("ending", ["stop", "stop_inside_the_callback", "deallocation"])
def test_a_blocked_consumer_sleeps_and_wakes_at_once_to_end(manager, aligned, ending):
    device = manager.create_device("block_size=64 quiet_after=3")
    baseline = thread_count()
    holder = {}
    third = threading.Event()

    def on_event(data, message):
        if data is not None and len(recorder.data()) == 3:
            third.set()
            if ending == "stop_inside_the_callback":
                holder["stream"].stop()

    recorder = Recorder(on_event=on_event)
    holder["stream"] = start(device, aligned, recorder, wait="block")
    assert third.wait(DEADLINE)
    if ending != "stop_inside_the_callback":
        # Silent device, blocked consumer: it costs (next to) no processor.
        assert cpu_seconds_while_idle() < 0.1
    if ending == "stop":
        holder["stream"].stop()
    if ending == "deallocation":
        holder.clear()
        wait_for(lambda: thread_count() <= baseline, what="the blocked consumer to wake and end")
        assert "end" not in recorder.kinds(), "dropped, not stopped: no last call"
        return
    recorder.wait_end()
    holder.clear()
    wait_for(lambda: thread_count() <= baseline, what="the stream's threads to end")
    assert_ends_once_and_last(recorder)


@pytest.mark.parametrize("mode", ["owned", "view"])
@pytest.mark.parametrize("wait", ["spin", "block"])
def test_views_delivered_in_one_run_are_each_invalidated_as_their_own_call_returns(manager, mode, wait):
    # The callback is held on the first block until the device has queued all
    # of them: the rest arrive in one run under one hold of the lock.
    device = manager.create_device(f"block_size=16 blocks=50 data={mode}")
    gate = threading.Event()
    kept, valid_during_call = [], []

    def on_event(view, message):
        if view is None:
            return
        gate.wait(DEADLINE)
        valid_during_call.append(bytes(view))
        kept.append(view)
        if len(kept) > 1:
            with pytest.raises(BufferError):
                memoryview(kept[-2])  # the previous call has returned

    recorder = Recorder(on_event=on_event)
    stream = device.start_aligned_read_stream(0, 4, recorder, wait=wait)
    wait_for(lambda: "stream: ended" in device.get_status(), what="the device to queue every block")
    gate.set()
    recorder.wait_end()
    del stream
    assert b"".join(valid_during_call) == pattern(0, 16 * 50)
    for view in kept:
        with pytest.raises(BufferError):
            memoryview(view)


# --- interpreter exit ------------------------------------------------------------------

EXIT_SCRIPTS = {
    "plain_stream_in_module_globals": """
        manager = nd.get_device_manager(PLUGIN)
        device = manager.create_device("block_size=4096")
        stream = device.start_read_stream(0, on_event)
    """,
    "aligned_stream_in_module_globals": """
        manager = nd.get_device_manager(PLUGIN)
        device = manager.create_device("block_size=4099 data=view")
        stream = device.start_aligned_read_stream(0, 8, on_event)
    """,
    "stream_reachable_only_from_its_callback": """
        def begin():
            holder = []
            def callback(data, message):
                on_event(data, message)
                return holder  # the only path to the stream: a reference cycle
            holder.append(nd.get_device_manager(PLUGIN).create_device("block_size=64").start_read_stream(0, callback))
        begin()
    """,
    "callback_busy_in_python_at_exit": """
        def busy(data, message):
            on_event(data, message)
            sum(range(20000))
        stream = nd.get_device_manager(PLUGIN).create_device("block_size=64").start_aligned_read_stream(0, 4, busy)
    """,
    "callback_raising_at_exit": """
        def raising(data, message):
            on_event(data, message)
            raise ValueError("still raising")
        stream = nd.get_device_manager(PLUGIN).create_device("block_size=64").start_read_stream(0, raising)
    """,
}


@pytest.mark.parametrize("scenario", sorted(EXIT_SCRIPTS))
def test_the_interpreter_exits_cleanly_with_a_stream_running(scenario):
    script = textwrap.dedent("""
        import sys, threading
        import pynubo_device as nd
        PLUGIN = sys.argv[1]
        first = threading.Event()
        def on_event(data, message):
            first.set()
    """) + textwrap.dedent(EXIT_SCRIPTS[scenario]) + textwrap.dedent("""
        assert first.wait(10), "the stream never delivered"
        print("leaving", flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    run = subprocess.run([sys.executable, "-c", script, str(SIMULATOR)], capture_output=True, text=True,
                         timeout=10, env=env)
    assert run.returncode == 0, run.stderr
    assert "leaving" in run.stdout
    assert "Fatal" not in run.stderr and "terminate" not in run.stderr, run.stderr


def run_script(body, runs=1, timeout=20):
    """Runs a script (with PLUGIN and nd defined) in a fresh interpreter,
    `runs` times; returns the completed processes."""
    script = "import sys, threading, time\nimport pynubo_device as nd\nPLUGIN = sys.argv[1]\n" + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    return [subprocess.run([sys.executable, "-c", script, str(SIMULATOR)], capture_output=True, text=True,
                           timeout=timeout, env=env) for _ in range(runs)]


@pytest.mark.parametrize("aligned", [False, True])
def test_the_interpreter_exits_at_once_with_a_blocked_consumer(aligned):
    [run] = run_script(f"""
        device = nd.get_device_manager(PLUGIN).create_device("block_size=64 quiet_after=2")
        first = threading.Event()
        if {aligned}:
            stream = device.start_aligned_read_stream(0, 4, lambda d, m: first.set(), wait="block")
        else:
            stream = device.start_read_stream(0, lambda d, m: first.set(), wait="block")
        assert first.wait(10)
        time.sleep(0.05)  # the consumer is asleep on its empty queue
        print("leaving", flush=True)
    """, timeout=10)
    assert run.returncode == 0, run.stderr
    assert "leaving" in run.stdout


@pytest.mark.parametrize("call", ["stream.stop()", "stream.__exit__(None, None, None)",
                                  "manager.create_device('create_delay_ms=1')"])
def test_exit_with_a_daemon_thread_inside_a_call_that_released_the_lock_does_not_abort(call):
    # The interpreter ends daemon threads that take the lock back during
    # finalisation: that must never pass through a destructor.
    runs = run_script(f"""
        manager = nd.get_device_manager(PLUGIN)
        stream = manager.create_device("rate=1000").start_read_stream(0, lambda b, x: None)
        def hammer():
            while True:
                {call}
        threading.Thread(target=hammer, daemon=True).start()
        time.sleep(0.05)
    """, runs=6)
    for run in runs:
        assert run.returncode == 0, run.stderr
        assert "terminate" not in run.stderr


@pytest.mark.parametrize("aligned", [False, True])
def test_a_child_forked_while_a_stream_runs_exits_cleanly(aligned):
    [run] = run_script(f"""
        import os
        manager = nd.get_device_manager(PLUGIN)
        device = manager.create_device("block_size=64 rate=5000")
        def slow(data, message):
            time.sleep(0.0005)
        if {aligned}:
            stream = device.start_aligned_read_stream(0, 4, slow)
        else:
            stream = device.start_read_stream(0, slow)
        time.sleep(0.05)
        children = []
        for _ in range(10):
            pid = os.fork()
            if pid == 0:
                del stream  # the parent's stream: the child leaves its threads alone
                sys.exit(0)
            children.append(pid)
        for pid in children:
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, status
        print("children done", flush=True)
    """)
    assert run.returncode == 0, run.stderr
    assert "children done" in run.stdout


# --- plug-in code outliving its manager ------------------------------------------------------


def test_managed_buffers_keep_the_plugin_loaded_until_they_go(private_plugin):
    path = private_plugin()
    manager = nd.get_device_manager(str(path))
    device = manager.create_device("block_size=100 blocks=5")
    kept = []
    recorder = Recorder(on_event=lambda data, message: data is not None and kept.append(data))
    stream = device.start_read_stream(0, recorder)
    recorder.wait_end()
    del stream, device, manager, recorder
    collect()
    assert is_mapped(path), "the buffers' release code is still needed"
    assert [memoryview(b).tobytes() for b in kept] == [pattern(100 * i, 100) for i in range(5)]
    kept.clear()
    collect()
    assert not is_mapped(path)


@pytest.mark.parametrize("aligned", [None, 4])
def test_the_plugin_unloads_once_stream_device_and_manager_are_gone(private_plugin, aligned):
    path = private_plugin()
    manager = nd.get_device_manager(str(path))
    recorder = Recorder()
    stream = start(manager.create_device("block_size=100 blocks=5"), aligned, recorder)
    del manager
    recorder.wait_end()
    collect()
    assert is_mapped(path), "the stream keeps its device and so the plug-in"
    del stream
    collect()
    assert not is_mapped(path)


# --- soak -----------------------------------------------------------------------------------------


@pytest.mark.timeout(60)
def test_a_thousand_start_stop_cycles_leave_no_threads_memory_or_callbacks_behind(manager):
    device = manager.create_device("block_size=65536 blocks=1")
    callbacks = weakref.WeakSet()

    def cycle(n):
        for i in range(n):
            recorder = Recorder()
            callbacks.add(recorder)
            if i % 2:
                stream = device.start_read_stream(0, recorder)
            else:
                stream = device.start_aligned_read_stream(0, 4096, recorder)
            if i % 3 == 0:
                recorder.wait_end()  # a block reached Python
            stream.stop()
            del stream

    cycle(100)  # warm-up: allocator pools, thread-state caches
    collect()
    threads, memory, blocks = thread_count(), resident_bytes(), unreleased_blocks(device)
    began = time.monotonic()
    cycle(1000)
    elapsed = time.monotonic() - began
    collect()
    wait_for(lambda: thread_count() <= threads, what="the streams' threads to end")
    growth = resident_bytes() - memory
    if not SANITIZER:  # a sanitizer's quarantine and shadow memory grow by design
        assert growth < 4 * 2**20, f"resident memory grew by {growth} bytes over 1000 streams"
    assert len(callbacks) == 0, "every callback was released"
    assert unreleased_blocks(device) == blocks
    assert elapsed < 20, f"1000 start/stop cycles took {elapsed:.1f} s"


# --- a device that refuses to start -----------------------------------------------


@pytest.mark.parametrize("aligned", [None, 4], ids=["plain", "aligned"])
def test_a_device_that_throws_from_its_start_leaves_no_thread_and_releases_the_callback(manager, aligned):
    device = manager.create_device("block_size=64")
    before = thread_count()
    recorder = Recorder()
    watch = weakref.ref(recorder)
    with pytest.raises(ValueError, match="chunk size"):
        start(device, aligned, recorder, chunk_size=2**40)
    running = start(device, aligned, Recorder())
    with pytest.raises(RuntimeError, match="a stream is already running"):
        start(device, aligned, recorder)
    running.stop()
    del running
    wait_for(lambda: thread_count() <= before, what="the streams' threads to end")
    del recorder
    collect()
    assert watch() is None, "the refused callback was released"
