// The help texts of the module's classes, methods and functions, in one
// place so that the binding code stays readable. The signature line above
// each text comes from the binding declarations (argument names, defaults,
// positional-only and keyword-only markers).
#pragma once

namespace pynubo::docs {

// --- ReturnCode -------------------------------------------------------------

inline constexpr const char* return_code = R"doc(Result of a device operation: ``Success`` (0) or ``Failure`` (1).

Compare a result with the members (``result == ReturnCode.Success``): a
ReturnCode never equals a plain int. ``int(code)`` gives the number. A device
may return a value other than 0 and 1; it equals neither member.)doc";

// --- DataStream -------------------------------------------------------------

inline constexpr const char* data_stream = R"doc(A running read stream, returned by the stream starters of Device.

Keep it bound to a name for as long as the stream should run: when the
object goes, the stream ends at once and events still waiting for the
callback, the end report included, are discarded. Used as a context
manager, leaving the ``with`` block stops the stream (see stop()). A stream
keeps its device alive.

Made only by Device.start_read_stream and Device.start_aligned_read_stream.)doc";

// Help for DataStream.stop. Its promise that queued events and then the end report, (None, None),
// still reach the callback after stop() matches the start_read_stream text, which calls that
// report the last call, made once. The two texts describe one behaviour, so a change to it must be
// made in both.
inline constexpr const char* data_stream_stop = R"doc(Asks the device to end the stream.

The device then sends the end of the stream: events queued before it are
still delivered, and the callback's last call, ``(None, None)``, follows.
stop() does not wait for that call; wait for it in your callback (for
example with a threading.Event) before you rely on having every block.

Raises:
    RuntimeError: An error of the device (other errors are translated to
        their Python counterparts).

Threads:
    Releases the interpreter lock while the device stops, so the stream's
    callback keeps running meanwhile.)doc";

// A one-line text: pybind11 writes the generated signature line above it, so the text names no
// arguments. Every text here uses the R"doc(...)doc" delimiter, which lets it hold parentheses and
// quotes without escaping.
inline constexpr const char* data_stream_enter = R"doc(Returns the stream itself, for ``with ... as stream:``.)doc";

// All three parameters are listed because Python's context-manager protocol passes all three to
// __exit__. In Python, an __exit__ that returns a false value lets the block's exception
// propagate, which is the behaviour that "not suppressed" describes.
inline constexpr const char* data_stream_exit = R"doc(Stops the stream when the ``with`` block ends, as stop() does.

An exception raised inside the block is not suppressed.

Args:
    exc_type: The exception type, or None (not looked at).
    exc_value: The exception, or None (not looked at).
    traceback: The traceback, or None (not looked at).)doc";

// --- BlockReader --------------------------------------------------------------

inline constexpr const char* block_reader = R"doc(A pull stream: the device's events wait in a bounded queue until the program reads them.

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
    used on any thread.)doc";

// Help for BlockReader.read. The three result shapes repeat the list in the BlockReader text
// above, so a change to what a read returns must be made in both. None is the only timeout that
// waits without limit; a negative or non-numeric value raises ValueError rather than waiting.
inline constexpr const char* block_reader_read = R"doc(Returns the stream's next (data, message) pair, waiting for one if none is queued.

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
    Releases the interpreter lock while it waits.)doc";

// stop() leaves queued events readable until the end pair arrives, while close() (next text)
// discards them. A program that needs every block calls stop() and then reads until it gets (None,
// None).
inline constexpr const char* block_reader_stop = R"doc(Asks the device to end the stream.

What is queued can still be read; the end, ``(None, None)``, follows.

Threads:
    Any thread; releases the interpreter lock while the device stops.)doc";

// By this text, closing twice does nothing. That lets __exit__, which does what close() does, run
// after an explicit close() without error. A read waiting on another thread is woken with the end
// pair rather than an exception.
inline constexpr const char* block_reader_close = R"doc(Ends the stream and releases everything still queued.

Later reads return the end, ``(None, None)``; a read waiting on another
thread returns it too. Closing again does nothing.

Threads:
    Any thread.)doc";

// Returning the reader itself makes the with target the same object that open_read_stream
// returned, so leaving the block closes the reader that was read from.
inline constexpr const char* block_reader_enter = R"doc(Returns the reader itself, for ``with device.open_read_stream(...) as reader:``.)doc";

// The with block closes the reader rather than stopping it. Events still queued when the block
// ends are therefore discarded, so a program that needs them reads to the end pair inside the
// block.
inline constexpr const char* block_reader_exit = R"doc(Closes the reader when the ``with`` block ends, as close() does.

An exception raised inside the block is not suppressed.

Args:
    exc_type: The exception type, or None (not looked at).
    exc_value: The exception, or None (not looked at).
    traceback: The traceback, or None (not looked at).)doc";

// --- ManagedBuffer and DataView -----------------------------------------------

inline constexpr const char* managed_buffer = R"doc(One block of stream data that this object owns.

It has no methods: read it through the buffer protocol, one-dimensional
unsigned bytes (format "B"), writable. ``memoryview(buffer)`` and
``numpy.frombuffer(buffer, numpy.uint8)`` share its bytes without a copy;
``bytes(buffer)`` copies them. The bytes stay valid for as long as this
object or any view made from it lives, also after the callback has returned
and on any thread, and are released once, when the last of them goes.

Made only by a stream started with Device.start_read_stream.)doc";

// DataView's lifetime rule differs from ManagedBuffer's above. The bytes are lent for one call
// only, and after it the object refuses buffer requests with BufferError; only views taken during
// the call stay valid. The start_aligned_read_stream and BlockReader texts restate this rule and
// must agree with it.
inline constexpr const char* data_view = R"doc(Bytes of an aligned stream, lent to the callback for one call only.

It has no methods: read it through the buffer protocol during the call,
one-dimensional unsigned bytes (format "B"), writable; the bytes belong to
the stream and are reused or released after the call. Once the callback has
returned, the object refuses buffer requests with BufferError. A memoryview
or NumPy array made from it during the call and kept afterwards stays valid:
the object then takes the bytes over. To keep the data otherwise, copy them
during the call (``bytes(view)``).

Made only by a stream started with Device.start_aligned_read_stream.)doc";

// --- Device ---------------------------------------------------------------------

inline constexpr const char* device = R"doc(A device: made by a DeviceManager, or written in Python.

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
    one device at the same time. Only the stream machinery runs elsewhere.)doc";

// device_of in device_calls.cpp enforces this rule. Each fast register method looks up the Device
// part through its holder. If the holder was never constructed, the method raises TypeError "the
// Device was not initialised: call Device.__init__(self)" on the first register call, before any
// argument reaches the device.
inline constexpr const char* device_init = R"doc(Makes a device written in Python.

A subclass that defines ``__init__`` must call ``Device.__init__(self)``
before the object is used.)doc";

// Describes the repr format only; the hexadecimal part is the native device's address, not the
// Python object's id.
inline constexpr const char* device_repr = R"doc(Returns "<pynubo_device.Device at 0x...>" with the native device's address.)doc";

// bind_fast_device_calls reads this text back from the method's __doc__. The first line,
// pybind11's typed signature, becomes the signature in its TypeError message, and the text after
// the blank lines becomes the replacement's doc. For example, set_register_sync(-1, 0, 0xFFFFFFFF)
// raises that TypeError, because PyLong_AsUnsignedLong rejects -1 and load() returns false.
inline constexpr const char* set_register_sync = R"doc(Changes a register and commits the change to the device.

Unless the device does this itself, runs set_register(addr, value, mask),
then send_registers(), whatever the first returned.

Args:
    addr: The register's address (0 to 2**32-1).
    value: The new bits.
    mask: Which bits of the register to change: 0xFFFFFFFF changes all.

Returns:
    ReturnCode: the result of send_registers (by default).

Raises:
    TypeError: An argument is not an int from 0 to 2**32-1.)doc";

// For a Python subclass, PyDevice::set_register calls the override and converts its result
// strictly. A None result raises the cast error naming ReturnCode instead of a misleading argument
// mismatch. Without an override, pure() raises the RuntimeError listed here, naming
// "Device::set_register".
inline constexpr const char* set_register = R"doc(Stages a change of a register; send_registers() commits it.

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
    RuntimeError: Called on a Python device that does not define it.)doc";

// The result passes through to_python in device_calls.cpp. A status that matches a ReturnCode
// member comes back as that member, with a new reference taken. Any other value is cast, which is
// why the ReturnCode text says that such values equal neither member.
inline constexpr const char* send_registers = R"doc(Commits every staged register change to the device.

Returns:
    ReturnCode: the device's result.

Raises:
    RuntimeError: Called on a Python device that does not define it.)doc";

// The None result comes from the std::optional<unsigned int> that to_python maps: an empty
// optional becomes None, and a value becomes an int. A Python override that returns None converts
// to the same empty optional. Without an override, PyDevice falls back to
// Device::get_register_sync.
inline constexpr const char* get_register_sync = R"doc(Reads one register from the device.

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
        other devices raise their own errors.)doc";

// load() takes an int, or an object with __index__, but never a float. So get_register(1.0) raises
// the TypeError listed here even though the value is whole, and 2**32 fails the check against
// UINT_MAX the same way. The result goes out through PyLong_FromUnsignedLong, which keeps the full
// unsigned range.
inline constexpr const char* get_register = R"doc(Returns a register's value from the snapshot of the last read_registers().

Args:
    addr: The register's address (0 to 2**32-1).

Returns:
    int: the value, 0 to 2**32-1.

Raises:
    TypeError: addr is not an int from 0 to 2**32-1.
    IndexError: The simulator's error for an address it does not have;
        other devices raise their own errors.)doc";

// get_register reads only this snapshot, so a polling loop calls read_registers() and then
// get_register() on each round. get_register_sync does both in one call.
inline constexpr const char* read_registers = R"doc(Takes a snapshot of the device's registers for get_register().

Returns:
    ReturnCode: the device's result.

Raises:
    RuntimeError: Called on a Python device that does not define it.)doc";

// bit goes through the int overload of load(), which calls PyLong_AsLong and then checks the value
// against INT_MIN and INT_MAX. For example, 2**31 exceeds INT_MAX and raises the TypeError, while
// -1 is passed through and the device decides whether to accept it.
inline constexpr const char* trigger = R"doc(Fires a trigger: a pulse on one bit at an address.

Args:
    addr: The trigger's address (0 to 2**32-1).
    bit: The bit to pulse, a signed 32-bit int (the simulator: 0 to 31).

Returns:
    ReturnCode: Failure when the device refuses.

Raises:
    TypeError: An argument does not fit its range.)doc";

// For a Python subclass, PyDevice::write does not give the override this buffer. Through
// forward_block it passes a read-only memoryview of exactly length bytes, released when the
// override returns, so a reference the override keeps cannot reach the lent memory afterwards. The
// returned count may be smaller than the buffer.
inline constexpr const char* write = R"doc(Writes bytes from a buffer to device memory.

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
    TypeError: buffer does not support the buffer protocol.)doc";

// read mirrors write. The buffer's length is the number of bytes asked for, and a Python override
// receives a writable memoryview of exactly that many bytes, valid only during the call. The
// returned count says how many bytes, from the start of the buffer, were filled in.
inline constexpr const char* read = R"doc(Reads bytes from device memory into a buffer.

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
    TypeError: buffer does not support the buffer protocol.)doc";

// PyDevice does not forward start_read_stream, which is why a device written in Python returns
// None here. The byte limit works as follows: with max_queue_bytes=1000 and 600 bytes waiting, a
// 500-byte block is dropped with an overflow report, while a 2000-byte block still passes when the
// queue is empty.
inline constexpr const char* start_read_stream = R"doc(Starts a read stream whose data reach ``callback`` as ManagedBuffer objects.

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
    nubo.route_errors_to_logging() has been called.)doc";

// The pieces are cut from the device's blocks as they arrive. For example, with alignment 8, a
// stream that ends after 204 bytes delivers pieces totalling 200 bytes, each a multiple of 8, and
// then one last piece of 4 bytes.
inline constexpr const char* start_aligned_read_stream = R"doc(Starts a read stream whose data reach ``callback`` as DataView pieces of whole ``alignment`` units.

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
    once nubo.route_errors_to_logging() has been called.)doc";

// alignment chooses between ManagedBuffer blocks and DataView pieces, as choosing between the two
// callback starters does. There is no callback and no wait argument, because a read waits on its
// own thread. Unlike those starters, this one raises RuntimeError when the device opens no stream,
// instead of returning None.
inline constexpr const char* open_read_stream = R"doc(Opens a pull stream: a BlockReader from which the program reads the device's data when it likes.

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
    reader; reads happen on the threads that call them (see BlockReader).)doc";

// For a Python subclass, PyDevice::get_status converts the override's result into
// std::optional<std::string>, so None means no status; without an override it falls back to
// Device::get_status. The UnicodeDecodeError comes from pybind11's strict UTF-8 decoding of the
// returned std::string.
inline constexpr const char* get_status = R"doc(Returns the device's status text.

Returns:
    str | None: the status, or None when the device reports none.

Raises:
    UnicodeDecodeError: The device's text is not valid UTF-8.)doc";

// Follows the same path as get_status: the result is forwarded, converted into an optional string,
// and falls back to Device::get_info when there is no override.
inline constexpr const char* get_info = R"doc(Returns a description of the device.

Returns:
    str | None: the description, or None when the device gives none.

Raises:
    UnicodeDecodeError: The device's text is not valid UTF-8.)doc";

// --- DeviceManager -------------------------------------------------------------

inline constexpr const char* device_manager = R"doc(A loaded device manager plug-in: its descriptions and the devices it makes.

Made by get_device_manager(). The plug-in stays loaded while this object,
or a device or stream that the manager made, lives.)doc";

// The UnicodeDecodeError arises because pybind11 decodes the returned std::string strictly. Unlike
// load_manager's error path, no file system decoding is applied to these texts.
inline constexpr const char* manager_info = R"doc(Returns the manager's description: its name, version and what it drives.

Raises:
    UnicodeDecodeError: The plug-in's text is not valid UTF-8.)doc";

// The method returns a std::filesystem::path, which the pybind11/stl/filesystem.h caster turns
// into a pathlib.Path.
inline constexpr const char* manager_location = R"doc(Returns the plug-in's location, as a pathlib.Path.)doc";

// The result is decoded strictly as UTF-8, in the same way as info().
inline constexpr const char* manager_list_devices = R"doc(Returns a text that lists the devices the manager can make.

Raises:
    UnicodeDecodeError: The plug-in's text is not valid UTF-8.)doc";

// The text describes the string that create_device passes to the plug-in as a const std::string&.
inline constexpr const char* manager_get_device_options = R"doc(Returns a text that describes the options string of create_device().

Raises:
    UnicodeDecodeError: The plug-in's text is not valid UTF-8.)doc";

// The binding runs manager.create_device inside without_gil, which is what the Threads section
// describes. options is bound as a positional-only std::string, so pybind11 accepts a str (encoded
// as UTF-8) or bytes unchanged, and options= as a keyword is refused.
inline constexpr const char* manager_create_device = R"doc(Makes a device from an options string.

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
    other Python threads run meanwhile.)doc";

// --- module functions ----------------------------------------------------------------

inline constexpr const char* get_device_manager = R"doc(Loads a device manager plug-in and returns its manager.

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
    TypeError: path is not a path.)doc";

}  // namespace pynubo::docs
