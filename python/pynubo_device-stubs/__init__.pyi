"""Python binding for NUBO Device"""
from __future__ import annotations

import os
import pathlib
import sys
from collections.abc import Callable
from types import TracebackType
from typing import Any, ClassVar, Literal, Protocol, type_check_only

from typing_extensions import Buffer, Self, TypeAlias

# What the stream callbacks are called with: (data, None) for data,
# (None, message) for an error or overflow report, (None, None) at the end.
# The return value is ignored.
_ManagedBufferCallback: TypeAlias = Callable[[ManagedBuffer | None, str | None], object]
_DataViewCallback: TypeAlias = Callable[[DataView | None, str | None], object]
# What a BlockReader read gives: the same pairs (DataView pieces for a reader
# opened with an alignment).
_Pair: TypeAlias = tuple[ManagedBuffer | DataView | None, str | None]
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# Objects that export their bytes through the buffer protocol. Before Python
# 3.12, NumPy's stubs show no __buffer__ method on arrays, so arrays are
# recognised by their array interface instead.
if sys.version_info >= (3, 12):
    _Bytes: TypeAlias = Buffer
else:
    @type_check_only
    class _ArrayInterface(Protocol):
        @property
        def __array_interface__(self) -> dict[str, Any]: ...

    _Bytes: TypeAlias = Buffer | _ArrayInterface

@type_check_only
class _BindingType(type):
    """The metaclass that the binding library gives the module's classes."""

class ReturnCode(metaclass=_BindingType):
    """Result of a device operation: ``Success`` (0) or ``Failure`` (1).

    Compare a result with the members (``result == ReturnCode.Success``): a
    ReturnCode never equals a plain int. ``int(code)`` gives the number. A device
    may return a value other than 0 and 1; it equals neither member.
    """
    Success: ClassVar[ReturnCode]
    Failure: ClassVar[ReturnCode]
    __members__: ClassVar[dict[str, ReturnCode]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class DataStream(metaclass=_BindingType):
    """A running read stream, returned by the stream starters of Device.

    Keep it bound to a name for as long as the stream should run: when the
    object goes, the stream ends at once and events still waiting for the
    callback, the end report included, are discarded. Used as a context
    manager, leaving the ``with`` block stops the stream (see stop()). A stream
    keeps its device alive.

    Made only by Device.start_read_stream and Device.start_aligned_read_stream.
    """
    def stop(self) -> None:
        """Asks the device to end the stream.

        The device then sends the end of the stream: events queued before it are
        still delivered, and the callback's last call, ``(None, None)``, follows.
        stop() does not wait for that call; wait for it in your callback (for
        example with a threading.Event) before you rely on having every block.

        Raises:
            RuntimeError: An error of the device (other errors are translated to
                their Python counterparts).

        Threads:
            Releases the interpreter lock while the device stops, so the stream's
            callback keeps running meanwhile.
        """
    def __enter__(self) -> Self:
        """Returns the stream itself, for ``with ... as stream:``."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None:
        """Stops the stream when the ``with`` block ends, as stop() does.

        An exception raised inside the block is not suppressed.

        Args:
            exc_type: The exception type, or None (not looked at).
            exc_value: The exception, or None (not looked at).
            traceback: The traceback, or None (not looked at).
        """

class BlockReader(metaclass=_BindingType):
    """A pull stream: the device's events wait in a bounded queue until the program reads them.

    Made by Device.open_read_stream(). No thread of the module's own runs:
    read the stream with read() (with a timeout), as an iterator
    (``for data, message in reader:``, which ends at the end of the stream), or
    from asyncio (``await reader.read_async()``, ``async for``). Each read gives
    the pair that a stream callback would receive:

    - ``(ManagedBuffer, None)``: a block of data, owned by the object; for a
      reader opened with an alignment, ``(DataView, None)``: a piece of whole
      alignment units (only the last piece before the end may be shorter);
    - ``(None, message)``: an error report from the device, or
      "Queue Overflow, dropping event" in the place of an event that was
      dropped because the queue was full;
    - ``(None, None)``: the end of the stream, and every read after it.

    Leaving a ``with`` (or ``async with``) block closes the reader; so does
    dropping the last reference to it.

    Threads:
        One thread or asyncio task reads at a time: a read from another while
        one waits raises RuntimeError. stop() and close() may come from any
        thread. A read releases the interpreter lock while it waits. The
        device's thread never waits for the reader: when the queue is full,
        events are dropped and reported. A DataView is valid until the next
        read or close (a memoryview or NumPy array made from it and kept stays
        valid: the bytes then stay with it); a ManagedBuffer may be kept and
        used on any thread.
    """
    def read(self, timeout: float | None = None) -> _Pair:
        """Returns the stream's next (data, message) pair, waiting for one if none is queued.

        Args:
            timeout: Seconds to wait at most; None waits for ever.

        Returns:
            tuple: ``(ManagedBuffer or DataView, None)`` for data,
            ``(None, message)`` for an error or overflow report, ``(None, None)``
            at the end of the stream and on every read after it.

        Raises:
            TimeoutError: Nothing arrived within the timeout.
            ValueError: timeout is negative or not a number.
            RuntimeError: Another thread is reading this reader.
            KeyboardInterrupt: Ctrl-C while waiting (so does any exception that a
                signal handler raises).

        Threads:
            Releases the interpreter lock while it waits.
        """
    def stop(self) -> None:
        """Asks the device to end the stream.

        What is queued can still be read; the end, ``(None, None)``, follows.

        Threads:
            Any thread; releases the interpreter lock while the device stops.
        """
    def close(self) -> None:
        """Ends the stream and releases everything still queued.

        Later reads return the end, ``(None, None)``; a read waiting on another
        thread returns it too. Closing again does nothing.

        Threads:
            Any thread.
        """
    def __enter__(self) -> Self:
        """Returns the reader itself, for ``with device.open_read_stream(...) as reader:``."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None:
        """Closes the reader when the ``with`` block ends, as close() does.

        An exception raised inside the block is not suppressed.

        Args:
            exc_type: The exception type, or None (not looked at).
            exc_value: The exception, or None (not looked at).
            traceback: The traceback, or None (not looked at).
        """
    def __iter__(self) -> Self: ...
    def __next__(self) -> _Pair: ...
    async def read_async(self, timeout: float | None = None) -> _Pair:
        """Awaits the next (data, message) pair of the stream.

        As read(), for asyncio: the event loop is woken through a descriptor
        that the device's thread signals when the queue turns non-empty; no
        thread waits and nothing polls.

        Args:
            timeout: seconds to wait at most; None waits for ever.

        Returns:
            The pair, exactly as read() returns it ((None, None) at and after
            the end).

        Raises:
            TimeoutError: nothing arrived within the timeout.
            RuntimeError: another task or thread is reading this reader.
        """
    def __aiter__(self) -> Self:
        """Returns the reader itself, for ``async for data, message in reader:``."""
    async def __anext__(self) -> _Pair:
        """Awaits the next (data, message) pair; the end of the stream ends the loop.

        Raises:
            StopAsyncIteration: The stream has ended.
        """
    async def __aenter__(self) -> Self:
        """Returns the reader itself, for ``async with ... as reader:``."""
    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        """Closes the reader when the ``async with`` block ends, as close() does.

        Args:
            exc_type: The exception type, or None (not looked at).
            exc: The exception, or None (not looked at).
            traceback: The traceback, or None (not looked at).
        """

class ManagedBuffer(metaclass=_BindingType):
    """One block of stream data that this object owns.

    It has no methods: read it through the buffer protocol, one-dimensional
    unsigned bytes (format "B"), writable. ``memoryview(buffer)`` and
    ``numpy.frombuffer(buffer, numpy.uint8)`` share its bytes without a copy;
    ``bytes(buffer)`` copies them. The bytes stay valid for as long as this
    object or any view made from it lives, also after the callback has returned
    and on any thread, and are released once, when the last of them goes.

    Made only by a stream started with Device.start_read_stream.
    """
    # The buffer protocol, which the class implements natively.
    def __buffer__(self, flags: int, /) -> memoryview: ...

class DataView(metaclass=_BindingType):
    """Bytes of an aligned stream, lent to the callback for one call only.

    It has no methods: read it through the buffer protocol during the call,
    one-dimensional unsigned bytes (format "B"), writable; the bytes belong to
    the stream and are reused or released after the call. Once the callback has
    returned, the object refuses buffer requests with BufferError. A memoryview
    or NumPy array made from it during the call and kept afterwards stays valid:
    the object then takes the bytes over. To keep the data otherwise, copy them
    during the call (``bytes(view)``).

    Made only by a stream started with Device.start_aligned_read_stream.
    """
    # The buffer protocol, which the class implements natively.
    def __buffer__(self, flags: int, /) -> memoryview: ...

class Device(metaclass=_BindingType):
    """A device: made by a DeviceManager, or written in Python.

    Registers are 32 bits wide at 32-bit addresses and are written and read in
    two steps (set_register + send_registers, read_registers + get_register);
    set_register_sync and get_register_sync combine them. write() and read()
    move bytes between device memory and Python buffers; the stream starters
    deliver data that the device produces on a thread of its own.

    To write a device in Python, subclass Device, call ``Device.__init__(self)``
    from your ``__init__``, and define set_register, send_registers,
    read_registers, get_register and trigger with the signatures shown here,
    and ``write(addr, length, data)`` / ``read(addr, length, data)``, which
    receive a memoryview of exactly ``length`` bytes (read-only for write,
    writable for read), valid during the call only, and return a byte count.
    get_status, get_info, set_register_sync and get_register_sync may be
    defined too. The module's own methods then call yours. A device written in
    Python opens no streams.

    Threads:
        Every method runs the device operation on the calling thread with the
        interpreter lock held, so two Python threads never run operations of
        one device at the same time. Only the stream machinery runs elsewhere.
    """
    def __init__(self) -> None:
        """Makes a device written in Python.

        A subclass that defines ``__init__`` must call ``Device.__init__(self)``
        before the object is used.
        """
    def __repr__(self) -> str:
        """Returns "<pynubo_device.Device at 0x...>" with the native device's address."""
    def set_register_sync(self, addr: int, value: int, mask: int, /) -> ReturnCode:
        """Changes a register and commits the change to the device.

        Unless the device does this itself, runs set_register(addr, value, mask),
        then send_registers(), whatever the first returned.

        Args:
            addr: The register's address (0 to 2**32-1).
            value: The new bits.
            mask: Which bits of the register to change: 0xFFFFFFFF changes all.

        Returns:
            ReturnCode: the result of send_registers (by default).

        Raises:
            TypeError: An argument is not an int from 0 to 2**32-1.
        """
    def set_register(self, addr: int, value: int, mask: int, /) -> ReturnCode:
        """Stages a change of a register; send_registers() commits it.

        The bits of register ``addr`` that are set in ``mask`` take the bits of
        ``value``; the others keep their staged value.

        Args:
            addr: The register's address (0 to 2**32-1).
            value: The new bits.
            mask: Which bits to change: 0xFFFFFFFF changes all.

        Returns:
            ReturnCode: Failure when the device refuses (the simulator: an address
            it does not have).

        Raises:
            TypeError: An argument is not an int from 0 to 2**32-1.
            RuntimeError: Called on a Python device that does not define it.
        """
    def send_registers(self) -> ReturnCode:
        """Commits every staged register change to the device.

        Returns:
            ReturnCode: the device's result.

        Raises:
            RuntimeError: Called on a Python device that does not define it.
        """
    def get_register_sync(self, addr: int, /) -> int | None:
        """Reads one register from the device.

        Unless the device does this itself, runs read_registers() and, if that
        succeeded, get_register(addr).

        Args:
            addr: The register's address (0 to 2**32-1).

        Returns:
            int | None: the register's value, or None when the device could not
            read its registers (read_registers returned Failure).

        Raises:
            TypeError: addr is not an int from 0 to 2**32-1.
            IndexError: The simulator's error for an address it does not have;
                other devices raise their own errors.
        """
    def get_register(self, addr: int, /) -> int:
        """Returns a register's value from the snapshot of the last read_registers().

        Args:
            addr: The register's address (0 to 2**32-1).

        Returns:
            int: the value, 0 to 2**32-1.

        Raises:
            TypeError: addr is not an int from 0 to 2**32-1.
            IndexError: The simulator's error for an address it does not have;
                other devices raise their own errors.
        """
    def read_registers(self) -> ReturnCode:
        """Takes a snapshot of the device's registers for get_register().

        Returns:
            ReturnCode: the device's result.

        Raises:
            RuntimeError: Called on a Python device that does not define it.
        """
    def trigger(self, addr: int, bit: int, /) -> ReturnCode:
        """Fires a trigger: a pulse on one bit at an address.

        Args:
            addr: The trigger's address (0 to 2**32-1).
            bit: The bit to pulse, a signed 32-bit int (the simulator: 0 to 31).

        Returns:
            ReturnCode: Failure when the device refuses.

        Raises:
            TypeError: An argument does not fit its range.
        """
    def write(self, addr: int, buffer: _Bytes, /) -> int:
        """Writes bytes from a buffer to device memory.

        Args:
            addr: The device address to write to (0 to 2**32-1).
            buffer: The bytes: any object with the buffer protocol that exports
                one-dimensional, contiguous unsigned bytes (format "B"), such as
                bytes, bytearray, memoryview, array.array("B") or a uint8 NumPy
                array. It is read in place, not copied.

        Returns:
            int: how many bytes the device took; may be fewer than the buffer holds
            (the simulator: what fits before the end of its memory).

        Raises:
            RuntimeError: "ndim != 1", "Unsupported buffer format!" or
                "strides[0] != 1" for a buffer of another shape, item format or
                layout.
            TypeError: buffer does not support the buffer protocol.
        """
    def read(self, addr: int, buffer: _Bytes, /) -> int:
        """Reads bytes from device memory into a buffer.

        Args:
            addr: The device address to read from (0 to 2**32-1).
            buffer: Where the bytes go: a writable object with the buffer protocol
                that exports one-dimensional, contiguous unsigned bytes (format
                "B"), such as bytearray, a writable memoryview or a uint8 NumPy
                array. Its length is the number of bytes asked for.

        Returns:
            int: how many bytes the device filled in, from the start of buffer.

        Raises:
            RuntimeError: "buffer is readonly" for a read-only buffer; "ndim != 1",
                "Unsupported buffer format!" or "strides[0] != 1" for a buffer of
                another shape, item format or layout.
            TypeError: buffer does not support the buffer protocol.
        """
    def start_read_stream(
        self,
        addr: int,
        callback: _ManagedBufferCallback,
        *,
        chunk_size: int = 0,
        max_queue_elements: int = 4096,
        max_queue_bytes: int | None = None,
        wait: Literal["spin", "block"] = "spin",
    ) -> DataStream | None:
        """Starts a read stream whose data reach ``callback`` as ManagedBuffer objects.

        The device produces data on a thread of its own. The module queues its
        events and calls ``callback(data, message)`` once per event, in order:

        - ``(ManagedBuffer, None)``: a block of data, owned by the object;
        - ``(None, message)``: an error report from the device, or
          "Queue Overflow, dropping event" in the place of an event that was
          dropped because the queue was full;
        - ``(None, None)``: the end of the stream, always the last call, made once.

        Args:
            addr: The stream's address on the device (0 to 2**32-1).
            callback: Called with (data, message); its return value is ignored.
            chunk_size: Passed to the device unchanged; what it means is up to the
                device (the simulator: bytes per block, 0 for its own default).
            max_queue_elements: How many events may wait for the callback; when
                the queue is full, new events are dropped with an overflow report.
                64 to 2**31-1.
            max_queue_bytes: How many bytes of data may wait; a block that would
                go beyond is dropped with an overflow report (a larger block still
                passes when nothing else waits). None: no limit on bytes.
            wait: How the consumer thread waits while the queue is empty: "spin"
                polls and yields the processor (the lowest latency, a busy core),
                "block" sleeps until an event arrives.

        Returns:
            DataStream | None: the running stream, or None when the device opens no
            stream (a device written in Python never does). Keep the DataStream
            while the stream runs: when it goes, the stream ends.

        Raises:
            TypeError: callback is None, or an argument does not fit its range.
            ValueError: max_queue_bytes is 0, or wait is neither "spin" nor
                "block".
            RuntimeError: "max_elements must be greater than init_elements" for a
                max_queue_elements out of range; errors of the device (the
                simulator: "a stream is already running").

        Threads:
            The callback runs on the stream's own consumer thread, one call at a
            time, with the interpreter lock held; the device's thread never waits
            for it. No other Python thread runs meanwhile, so keep it short: a slow
            callback fills the queue, and then events are dropped. It must not wait
            for a later call of itself (the end report cannot arrive while it
            runs). A ManagedBuffer may be kept and used after the call, on any
            thread. An exception raised by the callback is reported as
            "Error in callback: ..." and the stream goes on; reports go to standard
            error, or to the logger "pynubo_device" of Python's logging once
            nubo.route_errors_to_logging() has been called.
        """
    def start_aligned_read_stream(
        self,
        addr: int,
        alignment: int,
        callback: _DataViewCallback,
        *,
        chunk_size: int = 0,
        max_queue_elements: int = 4096,
        max_queue_bytes: int | None = None,
        wait: Literal["spin", "block"] = "spin",
    ) -> DataStream | None:
        """Starts a read stream whose data reach ``callback`` as DataView pieces of whole ``alignment`` units.

        The device's blocks are re-cut into pieces whose lengths are multiples of
        ``alignment`` (only the last piece before the end may be shorter), without
        copying where the bytes allow it. The module calls
        ``callback(data, message)`` once per event, in order:

        - ``(DataView, None)``: a piece of data, lent for this call only;
        - ``(None, message)``: an error report from the device, or
          "Queue Overflow, dropping event" in the place of an event that was
          dropped because the queue was full;
        - ``(None, None)``: the end of the stream, always the last call, made once.

        Args:
            addr: The stream's address on the device (0 to 2**32-1).
            alignment: The unit in bytes, for example the size of one record.
            callback: Called with (data, message); its return value is ignored.
            chunk_size: Passed to the device unchanged; what it means is up to the
                device (the simulator: bytes per block, 0 for its own default).
            max_queue_elements: How many events may wait for the callback; when
                the queue is full, new events are dropped with an overflow report.
                64 to 2**31-1.
            max_queue_bytes: How many bytes of data may wait; a block that would
                go beyond is dropped with an overflow report (a larger block still
                passes when nothing else waits). None: no limit on bytes.
            wait: How the consumer thread waits while the queue is empty: "spin"
                polls and yields the processor (the lowest latency, a busy core),
                "block" sleeps until an event arrives.

        Returns:
            DataStream | None: the running stream, or None when the device opens no
            stream (a device written in Python never does). Keep the DataStream
            while the stream runs: when it goes, the stream ends.

        Raises:
            ValueError: alignment is 0 or too large, max_queue_bytes is 0, or wait
                is neither "spin" nor "block".
            MemoryError: no memory for a piece of ``alignment`` bytes.
            TypeError: callback is None, or an argument does not fit its range.
            RuntimeError: "max_elements must be greater than init_elements" for a
                max_queue_elements out of range; errors of the device.

        Threads:
            The callback runs on the stream's own consumer thread, one call at a
            time, with the interpreter lock held; the device's thread never waits
            for it. No other Python thread runs meanwhile, so keep it short: a slow
            callback fills the queue, and then events are dropped. It must not wait
            for a later call of itself. A DataView is valid during the call only:
            afterwards it refuses buffer requests. Copy what must outlive the call,
            or keep a memoryview or NumPy array made from it during the call (the
            bytes then stay with it). An exception raised by the callback is
            reported as "Error in callback: ..." and the stream goes on; reports go
            to standard error, or to the logger "pynubo_device" of Python's logging
            once nubo.route_errors_to_logging() has been called.
        """
    def open_read_stream(
        self,
        addr: int,
        *,
        alignment: int | None = None,
        chunk_size: int = 0,
        max_queue_elements: int = 4096,
        max_queue_bytes: int | None = None,
    ) -> BlockReader:
        """Opens a pull stream: a BlockReader from which the program reads the device's data when it likes.

        The device produces data on a thread of its own into the stream's bounded
        queue; nothing calls back into Python. See BlockReader for the ways to
        read it.

        Args:
            addr: The stream's address on the device (0 to 2**32-1).
            alignment: None for ManagedBuffer blocks as the device sends them; a
                size in bytes for DataView pieces whose lengths are multiples of
                it (only the last piece before the end may be shorter).
            chunk_size: Passed to the device unchanged; what it means is up to the
                device (the simulator: bytes per block, 0 for its own default).
            max_queue_elements: How many events may wait to be read; when the
                queue is full, new events are dropped with an overflow report.
                64 to 2**31-1.
            max_queue_bytes: How many bytes of data may wait; a block that would
                go beyond is dropped with an overflow report (a larger block still
                passes when nothing else waits). None: no limit on bytes.

        Returns:
            BlockReader: the running stream. Keep it while the stream runs: when
            it goes, the stream ends.

        Raises:
            RuntimeError: "the device opened no read stream at address ..." when
                the device opens none (a device written in Python never does);
                "max_elements must be greater than init_elements" for a
                max_queue_elements out of range; errors of the device (the
                simulator: "a stream is already running").
            ValueError: alignment or max_queue_bytes is 0, or alignment is too
                large.
            MemoryError: No memory for a piece of ``alignment`` bytes.
            TypeError: An argument does not fit its range.

        Threads:
            The device's thread only queues events and never waits for the
            reader; reads happen on the threads that call them (see BlockReader).
        """
    def get_status(self) -> str | None:
        """Returns the device's status text.

        Returns:
            str | None: the status, or None when the device reports none.

        Raises:
            UnicodeDecodeError: The device's text is not valid UTF-8.
        """
    def get_info(self) -> str | None:
        """Returns a description of the device.

        Returns:
            str | None: the description, or None when the device gives none.

        Raises:
            UnicodeDecodeError: The device's text is not valid UTF-8.
        """

class DeviceManager(metaclass=_BindingType):
    """A loaded device manager plug-in: its descriptions and the devices it makes.

    Made by get_device_manager(). The plug-in stays loaded while this object,
    or a device or stream that the manager made, lives.
    """
    def info(self) -> str:
        """Returns the manager's description: its name, version and what it drives.

        Raises:
            UnicodeDecodeError: The plug-in's text is not valid UTF-8.
        """
    def location(self) -> pathlib.Path:
        """Returns the plug-in's location, as a pathlib.Path."""
    def list_devices(self) -> str:
        """Returns a text that lists the devices the manager can make.

        Raises:
            UnicodeDecodeError: The plug-in's text is not valid UTF-8.
        """
    def get_device_options(self) -> str:
        """Returns a text that describes the options string of create_device().

        Raises:
            UnicodeDecodeError: The plug-in's text is not valid UTF-8.
        """
    def create_device(self, options: str | bytes | bytearray, /) -> Device | None:
        """Makes a device from an options string.

        Args:
            options: The device's options, as get_device_options() describes them:
                a str, or bytes taken as they are.

        Returns:
            Device | None: the new device, or None when the manager makes no device
            for these options.

        Raises:
            ValueError: The simulator's error for options it refuses, naming the
                option; other plug-ins raise their own errors.

        Threads:
            Releases the interpreter lock while the plug-in makes the device, so
            other Python threads run meanwhile.
        """

def get_device_manager(path: _Path, /) -> DeviceManager | None:
    """Loads a device manager plug-in and returns its manager.

    Every call loads the plug-in anew and makes a new manager. Installed
    plug-ins are found by name with nubo.find_plugin() (for example
    ``get_device_manager(nubo.simulator_path())``).

    Args:
        path: The plug-in's file: a str, bytes or os.PathLike.

    Returns:
        DeviceManager | None: the manager, or None when the plug-in makes none.

    Raises:
        RuntimeError: The file is missing or not a regular file, cannot be
            loaded, has no create_manager entry, or the entry failed; the
            message says which, with the path.
        TypeError: path is not a path.
    """
