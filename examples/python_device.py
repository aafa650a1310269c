"""A device written in Python: subclass Device, implement the register,
trigger and block operations, and the module's own methods (the *_sync
register helpers, write and read with buffer checks) work on it.

    PYTHONPATH=build/python .venv/bin/python examples/python_device.py
"""

import pynubo_device as nd

OK, FAILED = nd.ReturnCode.Success, nd.ReturnCode.Failure


class LoopbackDevice(nd.Device):
    """16 registers with staged and live images, and 256 bytes of memory."""

    def __init__(self) -> None:
        nd.Device.__init__(self)
        self.staged = [0] * 16
        self.live = [0] * 16
        self.snapshot = [0] * 16
        self.memory = bytearray(256)
        self.pulses = 0

    def set_register(self, addr: int, value: int, mask: int) -> nd.ReturnCode:
        if addr >= len(self.staged):
            return FAILED
        self.staged[addr] = (self.staged[addr] & ~mask) | (value & mask)
        return OK

    def send_registers(self) -> nd.ReturnCode:
        self.live = list(self.staged)
        return OK

    def read_registers(self) -> nd.ReturnCode:
        self.snapshot = list(self.live)
        return OK

    def get_register(self, addr: int) -> int:
        return self.snapshot[addr]

    def trigger(self, addr: int, bit: int) -> nd.ReturnCode:
        self.pulses += 1
        return OK

    # Block operations get a memoryview of exactly `length` bytes, valid
    # during the call only, and return how many bytes they moved. Their
    # signatures differ from the module's Device.write(addr, buffer) and
    # Device.read(addr, buffer), which call them: hence the type: ignore.
    def write(self, addr: int, length: int, data: memoryview) -> int:  # type: ignore[override]
        n = max(0, min(length, len(self.memory) - addr))
        self.memory[addr:addr + n] = data[:n]
        return n

    def read(self, addr: int, length: int, data: memoryview) -> int:  # type: ignore[override]
        n = max(0, min(length, len(self.memory) - addr))
        data[:n] = self.memory[addr:addr + n]
        return n

    def get_info(self) -> str:
        return "loopback device written in Python"


def main() -> None:
    device = LoopbackDevice()
    print(device.get_info())

    # set_register_sync and get_register_sync are the module's defaults,
    # built from the two-step operations above.
    print("set_register_sync(2, 0x1234, 0xffff) ->", device.set_register_sync(2, 0x1234, 0xFFFF).name)
    value = device.get_register_sync(2)  # None if read_registers fails
    print("get_register_sync(2) ->", None if value is None else hex(value))

    # The module's write and read check the buffer, then call the methods
    # above; call them through the base class, since the subclass's own
    # write/read have the (addr, length, data) form.
    print("write(250, b'abcdefgh') ->", nd.Device.write(device, 250, b"abcdefgh"), "bytes (the rest is past the end)")
    target = bytearray(4)
    print("read(252, 4 bytes) ->", nd.Device.read(device, 252, target), bytes(target))
    print("trigger(0, 1) ->", device.trigger(0, 1).name)

    # A Python device opens no streams.
    print("start_read_stream ->", device.start_read_stream(0, lambda data, message: None))


if __name__ == "__main__":
    main()
