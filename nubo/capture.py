"""Streaming for the command-line tool: capturing a stream to a file, and measuring its rate.

A capture writes the stream's bytes, in order, to a ``.npy`` file (a
one-dimensional uint8 array) or a raw file, with a JSON sidecar beside it
(``<file>.json``) that says what a reader needs to check the data. Both are
written under temporary names in the target's folder and renamed at the
end, so each is either whole or absent.
"""

from __future__ import annotations

import contextlib
import dataclasses
import datetime
import json
import logging
import math
import os
import pathlib
import sys
import tempfile
import threading
import time
from collections.abc import Iterator
from typing import IO, TYPE_CHECKING, Any, Literal, Protocol

from ._version import __version__

if TYPE_CHECKING:
    import pynubo_device

log = logging.getLogger("nubo")

OVERFLOW_REPORT = "Queue Overflow, dropping event"
"""The message of a stream's overflow report: the queue was full and an event was dropped."""

SIDECAR_FORMAT = "nubo-capture/1"
ENDING_TIMEOUT = 10.0  # seconds to wait for the end report after asking the device to stop
SHOWN_DEVICE_ERRORS = 10  # device error reports shown on standard error; the rest are counted
KEPT_DEVICE_ERRORS = 100  # device error messages kept in the sidecar


# --- the stream callback ------------------------------------------------------------


@dataclasses.dataclass
class Tally:
    """What a stream delivered, as counted by its callback."""

    bytes: int = 0
    blocks: int = 0
    overflows: int = 0
    errors: int = 0
    discarded_blocks: int = 0
    error_messages: list[str] = dataclasses.field(default_factory=list)
    # Run-length encoded: [size, count] for each run of blocks of one size, in order.
    block_sizes: list[list[int]] = dataclasses.field(default_factory=list)
    # [byte offset in the data, overflow reports there], in order.
    drops: list[list[int]] = dataclasses.field(default_factory=list)


class Recorder:
    """The callback of a capture or rate stream: counts every event and writes the data, if told to.

    Threads: called on the stream's consumer thread; the main thread reads
    the counters and waits on the events. Nothing it does blocks for long
    except the file write, which releases the interpreter lock.
    """

    def __init__(self, out: IO[bytes] | None = None, max_blocks: int | None = None) -> None:
        self.out = out
        self.max_blocks = max_blocks
        self.tally = Tally()
        self.failure: BaseException | None = None
        self.ended = threading.Event()  # the stream's last call arrived
        self.done = threading.Event()  # no reason to go on: ended, enough blocks, or a write failed

    def __call__(self, data: pynubo_device.ManagedBuffer | None, message: str | None) -> None:
        tally = self.tally
        if self.failure is not None or (self.max_blocks is not None and tally.blocks >= self.max_blocks):
            # Past the end of the capture: what the stream still brings
            # (blocks, drops of later blocks) is none of its business.
            if data is not None:
                tally.discarded_blocks += 1
            elif message is None:
                self.ended.set()
                self.done.set()
            return
        if data is not None:
            if self.out is not None:
                try:
                    size = self.out.write(data)
                except BaseException as error:  # reported by the main thread
                    self.failure = error
                    self.done.set()
                    return
            else:
                size = memoryview(data).nbytes
            tally.bytes += size
            tally.blocks += 1
            runs = tally.block_sizes
            if runs and runs[-1][0] == size:
                runs[-1][1] += 1
            else:
                runs.append([size, 1])
            if self.max_blocks is not None and tally.blocks >= self.max_blocks:
                self.done.set()
        elif message == OVERFLOW_REPORT:
            tally.overflows += 1
            if tally.drops and tally.drops[-1][0] == tally.bytes:
                tally.drops[-1][1] += 1
            else:
                tally.drops.append([tally.bytes, 1])
        elif message is not None:
            tally.errors += 1
            if len(tally.error_messages) < KEPT_DEVICE_ERRORS:
                tally.error_messages.append(message)
            if tally.errors <= SHOWN_DEVICE_ERRORS:
                log.warning("the device reports: %s", message)
            if tally.errors == SHOWN_DEVICE_ERRORS:
                log.warning("further error reports of the device are counted, not shown")
        else:
            self.ended.set()
            self.done.set()


# --- progress --------------------------------------------------------------------------


class Progress(Protocol):
    def update(self, elapsed: float, tally: Tally) -> None: ...

    def close(self, elapsed: float, tally: Tally) -> None: ...


def _megabytes(count: int) -> str:
    return f"{count / 1e6:.1f} MB"


def _summary(elapsed: float, tally: Tally) -> str:
    rate = tally.bytes / elapsed / 1e6 if elapsed > 0 else 0.0
    return f"{_megabytes(tally.bytes)}, {rate:.1f} MB/s, {tally.overflows} drops"


class BarProgress:
    """A progress bar on standard error (a terminal): bytes, rate, elapsed time and drops."""

    def __init__(self, label: str, total: float, unit: str) -> None:
        from tqdm import tqdm  # only a terminal needs it

        self.unit = unit
        self.total = total
        try:
            sized = os.get_terminal_size(sys.stderr.fileno()).columns > 0
        except OSError:
            sized = False
        self.bar = tqdm(
            total=total,
            desc=label,
            file=sys.stderr,
            bar_format="{desc}: {percentage:3.0f}%|{bar}| {elapsed}{postfix}",
            # Follow the terminal's width; a terminal that reports none
            # (some containers, serial consoles) gets a fixed one.
            dynamic_ncols=sized,
            ncols=None if sized else 80,
            leave=True,
        )

    def update(self, elapsed: float, tally: Tally) -> None:
        done = elapsed if self.unit == "seconds" else tally.blocks
        self.bar.n = min(done, self.total)
        self.bar.set_postfix_str(_summary(elapsed, tally), refresh=False)
        self.bar.refresh()

    def close(self, elapsed: float, tally: Tally) -> None:
        self.update(elapsed, tally)
        self.bar.close()


class LineProgress:
    """One plain line on standard error every few seconds, for logs and pipes."""

    def __init__(self, label: str, every: float = 2.0) -> None:
        self.label = label
        self.every = every
        self.next = every

    def update(self, elapsed: float, tally: Tally) -> None:
        if elapsed >= self.next:
            self.next = elapsed + self.every
            print(f"nubo {self.label}: {elapsed:.1f} s, {_summary(elapsed, tally)}", file=sys.stderr, flush=True)

    def close(self, elapsed: float, tally: Tally) -> None:
        pass


def make_progress(label: str, *, seconds: float | None, blocks: int | None) -> Progress:
    """A bar when standard error is a terminal, else periodic plain lines."""
    if sys.stderr.isatty():
        if seconds is not None:
            return BarProgress(label, seconds, "seconds")
        if blocks is not None:
            return BarProgress(label, blocks, "blocks")
    return LineProgress(label)


# --- running a stream ---------------------------------------------------------------------


@dataclasses.dataclass
class StreamSettings:
    addr: int = 0
    chunk_size: int = 0
    max_queue_elements: int = 4096
    max_queue_bytes: int | None = None
    wait: Literal["spin", "block"] = "spin"
    seconds: float | None = None
    blocks: int | None = None


@dataclasses.dataclass
class RunResult:
    started: datetime.datetime
    elapsed: float
    ended_by: str  # "limit", "device", "write error"


class StreamRefused(Exception):
    """The device opened no stream, or refused to."""


def run_stream(
    device: pynubo_device.Device, recorder: Recorder, settings: StreamSettings, progress: Progress
) -> RunResult:
    """Streams from ``device`` into ``recorder`` until the limit, the stream's end or a write failure.

    Returns once the stream has ended and its consumer thread is gone, so
    that nothing calls the recorder any more. Ctrl-C (KeyboardInterrupt)
    stops the stream the same way and propagates.

    Raises:
        StreamRefused: The device raised or returned no stream.
    """
    started = datetime.datetime.now(datetime.timezone.utc)
    began = time.monotonic()
    try:
        stream = device.start_read_stream(
            settings.addr,
            recorder,
            chunk_size=settings.chunk_size,
            max_queue_elements=settings.max_queue_elements,
            max_queue_bytes=settings.max_queue_bytes,
            wait=settings.wait,
        )
    except Exception as error:
        raise StreamRefused(f"the device refused to start a stream: {type(error).__name__}: {error}") from error
    if stream is None:
        raise StreamRefused("the device opened no stream")
    deadline = math.inf if settings.seconds is None else began + settings.seconds
    ended_by = "limit"
    try:
        while True:
            now = time.monotonic()
            if now >= deadline:
                break
            if recorder.done.wait(min(0.1, deadline - now)):
                break
            progress.update(time.monotonic() - began, recorder.tally)
        if recorder.failure is not None:
            ended_by = "write error"
        elif recorder.ended.is_set():
            ended_by = "device"
    finally:
        # Blocks queued before the stop still arrive; then the end report.
        stream.stop()
        if not recorder.ended.wait(ENDING_TIMEOUT):
            log.warning("the stream did not report its end within %g s; events still queued are discarded",
                        ENDING_TIMEOUT)
        elapsed = time.monotonic() - began
        # The last reference: the consumer thread is gone once it returns.
        del stream
        progress.close(elapsed, recorder.tally)
    return RunResult(started, elapsed, ended_by)


# --- capture files ---------------------------------------------------------------------------------

_NPY_MAGIC = b"\x93NUMPY\x01\x00"
_NPY_WIDEST_SHAPE = 2**64  # room in the header for any length


def _npy_header_text(length: int) -> str:
    return "{'descr': '|u1', 'fortran_order': False, 'shape': (%d,), }" % length


def npy_header(length: int) -> bytes:
    """The header of a .npy file holding ``length`` unsigned bytes.

    Its size does not depend on ``length``, so it can be written first with
    a placeholder and rewritten in place once the length is known. The data
    start at a multiple of 64 bytes, as NumPy's format asks.
    """
    widest = len(_npy_header_text(_NPY_WIDEST_SHAPE)) + 1  # with the final newline
    size = -(-(len(_NPY_MAGIC) + 2 + widest) // 64) * 64 - len(_NPY_MAGIC) - 2
    text = _npy_header_text(length).ljust(size - 1) + "\n"
    return _NPY_MAGIC + size.to_bytes(2, "little") + text.encode("latin-1")


class CaptureFiles:
    """The data file and its sidecar, written under temporary names and renamed when complete."""

    def __init__(self, target: pathlib.Path) -> None:
        self.target = target
        self.sidecar: pathlib.Path | None = target.with_name(target.name + ".json")
        self.format = "npy" if target.suffix.lower() == ".npy" else "raw"
        self.header_size = len(npy_header(0)) if self.format == "npy" else 0
        self._temporaries: list[pathlib.Path] = []
        self.out: IO[bytes] | None = None

    def _temporary(self, name: str) -> tuple[int, pathlib.Path]:
        fd, name_made = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=self.target.parent)
        path = pathlib.Path(name_made)
        self._temporaries.append(path)
        return fd, path

    def open(self) -> IO[bytes]:
        fd, self._data_temporary = self._temporary(self.target.name)
        self.out = os.fdopen(fd, "wb")
        if self.format == "npy":
            self.out.write(npy_header(0))
        return self.out

    def finish(self, byte_count: int, sidecar: dict[str, Any]) -> None:
        """Completes the data file and writes the sidecar, then renames both into place."""
        assert self.out is not None and self.sidecar is not None
        if self.format == "npy":
            self.out.seek(0)
            self.out.write(npy_header(byte_count))
        self.out.flush()
        os.fsync(self.out.fileno())
        self.out.close()
        fd, sidecar_temporary = self._temporary(self.sidecar.name)
        with os.fdopen(fd, "w", encoding="utf-8") as file:
            json.dump(sidecar, file, indent=2)
            file.write("\n")
            file.flush()
            os.fsync(file.fileno())
        os.chmod(self._data_temporary, 0o666 & ~_umask())
        os.chmod(sidecar_temporary, 0o666 & ~_umask())
        os.replace(self._data_temporary, self.target)
        os.replace(sidecar_temporary, self.sidecar)
        self._temporaries.clear()

    def discard(self) -> None:
        """Removes whatever was written; the target files are left as they were."""
        if self.out is not None and not self.out.closed:
            with contextlib.suppress(OSError):
                self.out.close()
        for path in self._temporaries:
            with contextlib.suppress(FileNotFoundError):
                path.unlink()
        self._temporaries.clear()


class StandardOutput(CaptureFiles):
    """Raw bytes to standard output, for a pipe: no sidecar, nothing to rename."""

    def __init__(self) -> None:
        super().__init__(pathlib.Path("-"))
        self.sidecar = None
        self.format = "raw"
        self.header_size = 0

    def open(self) -> IO[bytes]:
        self.out = sys.stdout.buffer
        return self.out

    def finish(self, byte_count: int, sidecar: dict[str, Any]) -> None:
        assert self.out is not None
        self.out.flush()

    def discard(self) -> None:
        pass


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


@contextlib.contextmanager
def capture_files(target: pathlib.Path) -> Iterator[CaptureFiles]:
    """CaptureFiles that are discarded unless finished, also on Ctrl-C; "-" is standard output."""
    files = StandardOutput() if str(target) == "-" else CaptureFiles(target)
    try:
        yield files
    finally:
        files.discard()


def sidecar_record(
    *,
    files: CaptureFiles,
    tally: Tally,
    run: RunResult,
    settings: StreamSettings,
    plugin: pathlib.Path,
    manager_info: str | None,
    options: str,
    device_info: str | None,
) -> dict[str, Any]:
    """What a reader needs to check a capture."""
    return {
        "format": SIDECAR_FORMAT,
        "nubo_version": __version__,
        "data_file": files.target.name,
        "data_format": files.format,
        "data_offset": files.header_size,
        "dtype": "uint8",
        "bytes": tally.bytes,
        "blocks": tally.blocks,
        "block_sizes": tally.block_sizes,
        "overflows": tally.overflows,
        "drops": tally.drops,
        "errors": tally.errors,
        "error_messages": tally.error_messages,
        "plugin": str(plugin),
        "manager_info": manager_info,
        "options": options,
        "device_info": device_info,
        "addr": settings.addr,
        "chunk_size": settings.chunk_size,
        "max_queue_elements": settings.max_queue_elements,
        "max_queue_bytes": settings.max_queue_bytes,
        "wait": settings.wait,
        "limit": {"seconds": settings.seconds} if settings.seconds is not None else {"blocks": settings.blocks},
        "ended_by": run.ended_by,
        "start_time": run.started.isoformat(timespec="microseconds"),
        "duration_s": round(run.elapsed, 6),
    }
