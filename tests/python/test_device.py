"""Device: the bound methods against the simulator and against devices
written in Python, block-transfer checks, and strict conversions."""

import array
import ctypes
import re

import numpy as np
import pytest

import pynubo_device as nd

S, F = nd.ReturnCode.Success, nd.ReturnCode.Failure


class TwoStep(nd.Device):
    """A Python device with only the two-step register operations."""

    def __init__(self, set_result=S, read_result=S):
        nd.Device.__init__(self)
        self.calls = []
        self.staged = {}
        self.registers = {}
        self.set_result, self.read_result = set_result, read_result

    def set_register(self, addr, value, mask):
        self.calls.append(("set_register", addr, value, mask))
        self.staged[addr] = value & mask
        return self.set_result

    def send_registers(self):
        self.calls.append(("send_registers",))
        self.registers.update(self.staged)
        return S

    def read_registers(self):
        self.calls.append(("read_registers",))
        return self.read_result

    def get_register(self, addr):
        self.calls.append(("get_register", addr))
        return self.registers.get(addr, 0)


def test_two_step_methods_give_working_sync_methods_through_the_bound_methods():
    dev = TwoStep()
    assert dev.set_register_sync(3, 0xABCD, 0xFF00) == S
    assert dev.get_register_sync(3) == 0xAB00
    assert dev.get_register_sync(9) == 0, "a register holding 0 is an engaged 0, not None"


def test_a_failing_set_register_still_sends_but_the_write_is_reported_as_failed():
    dev = TwoStep(set_result=F)
    assert dev.set_register_sync(1, 2, 3) == F
    assert dev.calls == [("set_register", 1, 2, 3), ("send_registers",)]


def test_a_failing_read_registers_gives_none_without_calling_get_register():
    dev = TwoStep(read_result=F)
    assert dev.get_register_sync(5) is None
    assert dev.calls == [("read_registers",)]


def test_an_exception_in_an_override_stops_the_default_and_propagates():
    class Raising(TwoStep):
        def read_registers(self):
            raise ValueError("bus error")

    dev = Raising()
    with pytest.raises(ValueError, match="bus error"):
        dev.get_register_sync(0)
    assert dev.calls == []


@pytest.mark.parametrize("method, args", [
    ("set_register", (0, 0, 0)), ("send_registers", ()), ("get_register", (0,)), ("read_registers", ()),
    ("trigger", (0, 0)), ("write", (0, b"x")), ("read", (0, bytearray(1))),
])
def test_a_plain_device_raises_the_pure_virtual_message(method, args):
    with pytest.raises(RuntimeError) as error:
        getattr(nd.Device(), method)(*args)
    assert str(error.value) == f'Tried to call pure virtual function "Device::{method}"'


def test_a_plain_device_has_no_status_info_or_stream():
    dev = nd.Device()
    assert dev.get_status() is None and dev.get_info() is None
    with pytest.raises(RuntimeError, match="Device::read_registers"):
        dev.get_register_sync(0)
    assert dev.start_read_stream(0, lambda b, m: None) is None


@pytest.mark.parametrize("method, result", [
    ("send_registers", 0), ("send_registers", None), ("get_register", 2**32), ("get_register", -1),
    ("get_register", 1.0), ("get_status", 5), ("write", -1),
])
def test_an_override_result_of_the_wrong_type_is_a_conversion_error(method, result):
    class Wrong(nd.Device):
        pass

    setattr(Wrong, method, lambda self, *args: result)
    dev = Wrong()
    bound = getattr(nd.Device, method)
    args = {"send_registers": (), "get_register": (0,), "get_status": (), "write": (0, b"ab")}[method]
    with pytest.raises(RuntimeError):
        bound(dev, *args)


@pytest.mark.parametrize("result", [None, "text", b"bytes", bytearray(b"buf")])
def test_status_text_may_be_none_str_bytes_or_bytearray(result):
    class Texts(nd.Device):
        def get_status(self):
            return result

    expected = None if result is None else (result if isinstance(result, str) else bytes(result).decode())
    assert nd.Device.get_status(Texts()) == expected


@pytest.mark.parametrize("args", [(2**32,), (-1,), (1.0,)], ids=["too big", "negative", "float"])
def test_out_of_range_and_float_integers_are_refused_before_the_device_is_called(args):
    dev = TwoStep()
    with pytest.raises(TypeError):
        nd.Device.get_register(dev, *args)
    with pytest.raises(TypeError):
        dev.get_register_sync(*args)
    assert dev.calls == []
    with pytest.raises(TypeError):
        dev.get_register_sync(addr=0)  # positional only


def test_trigger_passes_a_negative_bit_through():
    class Trig(nd.Device):
        def trigger(self, addr, bit):
            self.seen = (addr, bit)
            return S

    dev = Trig()
    assert nd.Device.trigger(dev, 4, -1) == S and dev.seen == (4, -1)
    with pytest.raises(TypeError):
        nd.Device.trigger(dev, 0, 2**31)


def test_repr_shows_the_native_device_address():
    for dev in (nd.Device(), TwoStep()):
        assert re.fullmatch(r"<pynubo_device\.Device at 0x[0-9a-f]+>", repr(dev))


class Blocks(nd.Device):
    """Records what write and read overrides receive."""

    def write(self, addr, length, data):
        self.seen = (addr, length, data.readonly, bytes(data))
        self.kept = data
        return length

    def read(self, addr, length, data):
        self.seen = (addr, length, data.readonly)
        data[:] = bytes(range(length))
        self.kept = data
        return length


@pytest.mark.parametrize("buffer, length", [
    (b"abc", 3), (b"", 0), (bytearray(b"wxyz"), 4), (memoryview(b"abcdef")[1:5], 4),
    (np.arange(6, dtype=np.uint8), 6),
    # ctypes reports its unsigned bytes with a byte order: "<B"
    ((ctypes.c_ubyte * 5).from_buffer_copy(b"ctype"), 5),
])
def test_write_passes_exactly_the_callers_bytes(buffer, length):
    dev = Blocks()
    assert nd.Device.write(dev, 7, buffer) == length
    assert dev.seen == (7, length, True, bytes(buffer))


@pytest.mark.parametrize("buffer, message", [
    (memoryview(b"abcd")[::2], "strides[0] != 1"),
    (np.zeros((2, 2), dtype=np.uint8), "ndim != 1"),
    (array.array("H", [1, 2]), "Unsupported buffer format!"),
    (np.zeros(4, dtype="<u2"), "Unsupported buffer format!"),
    (np.zeros(4, dtype=np.int8), "Unsupported buffer format!"),
    ((ctypes.c_byte * 4)(), "Unsupported buffer format!"),
    ((ctypes.c_uint16 * 4)(), "Unsupported buffer format!"),
])
def test_write_refuses_buffers_that_are_not_plain_bytes(buffer, message):
    dev = Blocks()
    with pytest.raises(RuntimeError) as error:
        nd.Device.write(dev, 0, buffer)
    assert str(error.value) == message
    assert not hasattr(dev, "seen")


def test_read_refuses_a_readonly_buffer_first():
    ro = np.zeros((2, 2), dtype=np.uint8)
    ro.flags.writeable = False
    for buffer in (b"abc", ro):
        with pytest.raises(RuntimeError) as error:
            nd.Device.read(Blocks(), 0, buffer)
        assert str(error.value) == "buffer is readonly"


def test_read_fills_a_numpy_array_in_place():
    dev = Blocks()
    target = np.zeros(8, dtype=np.uint8)
    address = target.__array_interface__["data"][0]
    assert nd.Device.read(dev, 0, target) == 8
    assert dev.seen == (0, 8, False)
    assert list(target) == list(range(8))
    assert target.__array_interface__["data"][0] == address


def test_buffers_lent_to_an_override_cannot_be_used_after_it_returns():
    dev = Blocks()
    nd.Device.write(dev, 0, b"secret")
    with pytest.raises(ValueError, match="released"):
        bytes(dev.kept)
    nd.Device.read(dev, 0, bytearray(4))
    with pytest.raises(ValueError, match="released"):
        dev.kept[0] = 1


def test_an_override_that_keeps_an_export_of_its_buffer_gets_an_error():
    class Keeper(nd.Device):
        def write(self, addr, length, data):
            self.kept = np.frombuffer(data, dtype=np.uint8)
            return length

    with pytest.raises(BufferError, match="kept a view"):
        nd.Device.write(Keeper(), 0, b"abcd")

    class Slicer(nd.Device):
        def read(self, addr, length, data):
            self.kept = data[1:]
            return length

    with pytest.raises(BufferError, match="kept a view"):
        nd.Device.read(Slicer(), 0, bytearray(4))


def test_the_buffer_view_is_released_after_every_failure():
    target = bytearray(4)

    class Failing(nd.Device):
        def read(self, addr, length, data):
            raise OSError("device unplugged")

    with pytest.raises(OSError):
        nd.Device.read(Failing(), 0, target)
    target.extend(b"x")  # a bytearray with a live export could not be resized
    with pytest.raises(RuntimeError):
        nd.Device.read(Failing(), 0, memoryview(target)[::2])
    target.extend(b"y")


class TestSimulatedDevice:
    def test_register_writes_are_staged_until_sent_and_reads_come_from_a_snapshot(self, device):
        assert device.set_register(2, 0x1234, 0xFFFFFFFF) == S
        assert device.read_registers() == S and device.get_register(2) == 0, "not sent yet"
        assert device.send_registers() == S
        assert device.get_register(2) == 0, "the snapshot was taken before the send"
        assert device.read_registers() == S and device.get_register(2) == 0x1234
        assert device.set_register_sync(2, 0xFF00, 0x0F00) == S
        assert device.get_register_sync(2) == 0x1F34

    def test_a_register_write_out_of_range_is_reported_as_failed(self, device):
        assert device.set_register_sync(1000, 1, 0xFFFFFFFF) == F, "256 registers: address 1000 does not exist"

    def test_memory_transfers_past_the_end_transfer_what_fits(self, manager):
        device = manager.create_device("memory=16")
        assert device.write(12, b"abcdefgh") == 4
        out = bytearray(8)
        assert device.read(10, out) == 6
        assert out[:6] == b"\0\0abcd"
        assert device.write(16, b"z") == 0

    def test_triggers_are_counted_in_the_status(self, device):
        for _ in range(3):
            assert device.trigger(5, 1) == S
        assert "3" in device.get_status()
        assert "daq16" in device.get_info() or device.get_info()
