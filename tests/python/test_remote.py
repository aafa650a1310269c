"""Remote devices: nubo-server serving the simulator, used through the
remote plug-in as if local. Every server runs as a child process on
127.0.0.1 with a free port; clients that are killed run as child processes
too. The simulator's stream byte at offset k is k % 251."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import pynubo_device as nd
from conftest import BUILD, DEADLINE, SIMULATOR, collect, pattern, plugin_path, wait_for

zmq = pytest.importorskip("zmq")

pytestmark = pytest.mark.timeout(60)

SERVER = BUILD / "server" / "nubo-server"
REMOTE = plugin_path("remote")
S, F = nd.ReturnCode.Success, nd.ReturnCode.Failure


# nubo-server's environment: without a preloaded sanitizer runtime, which a
# sanitized build of the server carries linked in already.
SERVER_ENV = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}


class Server:
    """A nubo-server child process serving the simulator on 127.0.0.1."""

    def __init__(self, log_path, *args, plugin=SIMULATOR, peer_timeout_ms=1500, bind="tcp://127.0.0.1:*"):
        self.log_path = log_path
        self.log_file = open(log_path, "wb")
        self.process = subprocess.Popen(
            [str(SERVER), "--plugin", str(plugin), "--bind", bind,
             "--peer-timeout-ms", str(peer_timeout_ms), "--log-level", "debug", *map(str, args)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log_file, env=SERVER_ENV)
        match = self.wait_log(r"listening on ((?:tcp|ipc)://\S+)")
        self.endpoint = match.group(1)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_log(self, regex, timeout=DEADLINE, count=1):
        end = time.monotonic() + timeout
        while True:
            matches = list(re.finditer(regex, self.log()))
            if len(matches) >= count:
                return matches[count - 1]
            if self.process.poll() is not None and not matches:
                pytest.fail(f"nubo-server exited with {self.process.returncode}:\n{self.log()}")
            if time.monotonic() > end:
                pytest.fail(f"nubo-server logged no {regex!r} within {timeout} s:\n{self.log()}")
            time.sleep(0.01)

    def options(self, device_options="", **extra):
        items = [f"endpoint={self.endpoint}", "plugin=simulator", f"options='{device_options}'"]
        items += [f"{key}={value}" for key, value in extra.items()]
        return " ".join(items)

    def stop(self):
        if self.process.poll() is None:
            try:
                os.kill(self.process.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self.log_file.close()


@pytest.fixture(autouse=True)
def no_environment_defaults(monkeypatch):
    monkeypatch.delenv("NUBO_REMOTE_OPTIONS", raising=False)


@pytest.fixture
def start_server(tmp_path):
    servers = []

    def start(*args, **kwargs):
        server = Server(tmp_path / f"server{len(servers)}.log", *args, **kwargs)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def server(start_server):
    return start_server()


@pytest.fixture
def remote():
    return nd.get_device_manager(REMOTE)


class Recorder:
    """A stream callback that records ("data", bytes), ("error", message) and
    ("end",), each with the time it arrived."""

    def __init__(self):
        self.events = []
        self.ended = threading.Event()

    def __call__(self, data, message):
        now = time.monotonic()
        if data is not None:
            self.events.append(("data", memoryview(data).tobytes(), now))
        elif message is not None:
            self.events.append(("error", message, now))
        else:
            self.events.append(("end", None, now))
            self.ended.set()

    def wait_end(self, timeout=DEADLINE):
        assert self.ended.wait(timeout), f"no end of stream after {len(self.events)} events"

    def data(self):
        return [e[1] for e in self.events if e[0] == "data"]

    def errors(self):
        return [e[1] for e in self.events if e[0] == "error"]


# ------------------------------------------------------------------ operations


def test_every_device_operation_gives_what_the_local_simulator_gives(server, remote):
    options = "registers=16 memory=4096"
    local = nd.get_device_manager(SIMULATOR).create_device(options)
    far = remote.create_device(server.options(options))
    buffer_local, buffer_far = bytearray(64), bytearray(64)
    steps = [
        ("set_register_sync", lambda d: d.set_register_sync(3, 0x12345678, 0x0000FFFF)),
        ("get_register_sync", lambda d: d.get_register_sync(3)),
        ("set_register", lambda d: d.set_register(4, 0xCAFEBABE, 0xFFFFFFFF)),
        ("set_register out of range", lambda d: d.set_register(99, 1, 1)),
        ("send_registers", lambda d: d.send_registers()),
        ("read_registers", lambda d: d.read_registers()),
        ("get_register", lambda d: d.get_register(4)),
        ("trigger", lambda d: d.trigger(7, 3)),
        ("trigger refused", lambda d: d.trigger(7, 40)),
        ("trigger with -1", lambda d: d.trigger(7, -1)),
        ("write", lambda d: d.write(4090, b"0123456789")),
        ("write read-only bytes", lambda d: d.write(0, memoryview(b"abc"))),
        ("read", lambda d: d.read(4080, buffer_local if d is local else buffer_far)),
        ("read beyond the end", lambda d: d.read(5000, bytearray(8))),
        ("empty read", lambda d: d.read(0, bytearray(0))),
        ("get_info", lambda d: d.get_info()),
        ("get_status", lambda d: d.get_status()),
    ]
    for name, step in steps:
        assert step(far) == step(local), name
    assert buffer_far == buffer_local
    assert "address 7 bit 3: 1" in far.get_status()
    with pytest.raises(IndexError, match="register address 99 is out of range"):
        far.get_register(99)
    with pytest.raises(TypeError):
        far.get_register(-1)


def test_a_stream_arrives_byte_for_byte_with_the_devices_error_reports_in_place(server, remote):
    device = remote.create_device(server.options("block_size=1000 blocks=25 error_every=10"))
    recorder = Recorder()
    with device.start_read_stream(0, recorder):
        recorder.wait_end()
    print(recorder.errors(), server.log())
    kinds = [e[0] for e in recorder.events]
    assert kinds == ["data"] * 10 + ["error"] + ["data"] * 10 + ["error"] + ["data"] * 5 + ["end"]
    assert recorder.errors() == ["simulated error after block 10", "simulated error after block 20"]
    assert b"".join(recorder.data()) == pattern(0, 25000)


@pytest.mark.parametrize("block_size", [1, 100, 16383, 16384, 65536, 1 << 20])
def test_blocks_of_every_size_arrive_as_owned_buffers(server, remote, block_size):
    blocks = max(3, min(50, (4 << 20) // block_size))
    device = remote.create_device(server.options(f"block_size={block_size} blocks={blocks} data=view"))
    kept, ended = [], threading.Event()

    def keep(data, message):
        if data is not None:
            kept.append(data)
        elif message is None:
            ended.set()

    stream = device.start_read_stream(0, keep)
    assert ended.wait(DEADLINE)
    del stream
    assert all(type(b).__name__ == "ManagedBuffer" for b in kept)
    # The buffers own their bytes: kept past the stream, the device and the
    # manager, they still hold the data.
    del device
    collect()
    assert b"".join(memoryview(b).tobytes() for b in kept) == pattern(0, blocks * block_size)


def test_an_aligned_stream_recuts_remote_blocks(server, remote):
    device = remote.create_device(server.options("block_size=1000 blocks=20"))
    pieces, ended = [], threading.Event()

    def on_view(view, message):
        if view is not None:
            pieces.append(memoryview(view).tobytes())
        elif message is None:
            ended.set()

    with device.start_aligned_read_stream(0, 64, on_view):
        assert ended.wait(DEADLINE)
    assert all(len(p) % 64 == 0 for p in pieces[:-1])
    assert b"".join(pieces) == pattern(0, 20000)


@pytest.mark.parametrize("alignment", [None, 64])
def test_a_block_reader_reads_a_remote_stream_on_the_programs_own_thread(server, remote, alignment):
    device = remote.create_device(server.options("block_size=1000 blocks=30 rate=3000 error_every=20"))
    events = []
    with device.open_read_stream(0, alignment=alignment) as reader:
        for data, message in reader:
            events.append(bytes(data) if data is not None else message)
    assert b"".join(e for e in events if isinstance(e, bytes)) == pattern(0, 30000)
    assert [e for e in events if isinstance(e, str)] == ["simulated error after block 20"]


def test_stop_ends_an_endless_stream_and_a_new_one_can_start(server, remote):
    device = remote.create_device(server.options("block_size=256 rate=2000"))
    for _ in range(2):
        recorder = Recorder()
        stream = device.start_read_stream(0, recorder, chunk_size=512)
        wait_for(lambda: len(recorder.data()) >= 5, what="data")
        stream.stop()
        recorder.wait_end()
        del stream
        assert recorder.errors() == []
        assert all(len(b) == 512 for b in recorder.data())
        assert b"".join(recorder.data()) == pattern(0, 512 * len(recorder.data()))


def test_a_device_that_refuses_a_stream_raises_as_it_does_locally(server, remote):
    device = remote.create_device(server.options("block_size=256 rate=100"))
    with pytest.raises(ValueError, match="larger than the largest block"):
        device.start_read_stream(0, Recorder(), chunk_size=1 << 30)
    first = device.start_read_stream(0, Recorder())
    with pytest.raises(RuntimeError, match="a stream is already running"):
        device.start_read_stream(0, Recorder())
    first.stop()


def test_an_overflow_on_the_server_is_reported_in_band_and_nothing_goes_missing(server, remote):
    blocks = 3000
    device = remote.create_device(server.options(f"block_size=64 blocks={blocks}", server_queue=64, hwm=10))
    gate, counts, ended = threading.Event(), {"data": 0, "overflow": 0, "other": 0}, threading.Event()

    def slow(data, message):
        gate.wait(DEADLINE)
        if data is not None:
            counts["data"] += 1
        elif message == "Queue Overflow, dropping event":
            counts["overflow"] += 1
        elif message is not None:
            counts["other"] += 1
        else:
            ended.set()

    stream = device.start_read_stream(0, slow, max_queue_elements=64)
    wait_for(lambda: "stream: ended" in device.get_status(), what="the device to send every block")
    gate.set()
    assert ended.wait(DEADLINE)
    del stream
    assert counts["overflow"] > 0
    assert counts["other"] == 0
    assert counts["data"] + counts["overflow"] == blocks, counts


def test_create_device_reports_the_served_plugins_own_errors(server, remote):
    with pytest.raises(ValueError, match='unknown option "colour"'):
        remote.create_device(server.options("colour=blue"))
    with pytest.raises(ValueError, match='no plug-in named "nothing"'):
        remote.create_device(f"endpoint={server.endpoint} plugin=nothing")


@pytest.mark.parametrize("options, message", [
    ("endpoint=tcp://127.0.0.1", "has no port"),
    ("endpoint=udp://127.0.0.1:1", "not supported"),
    ("colour=blue", 'unknown option "colour"'),
    ("timeout_ms=0", "timeout_ms"),
    ("server_queue=10", "server_queue"),
    ("options='unclosed", "no closing"),
    ("plugin=a plugin=b", "given twice"),
    ("server_key=abc", "not a CURVE key"),
    ("secret_key=VerySecretValue public_key=x", "public_key"),
])
def test_malformed_remote_options_raise_value_error_without_showing_secrets(remote, options, message):
    with pytest.raises(ValueError, match=re.escape(message)) as raised:
        remote.create_device(options)
    assert "VerySecretValue" not in str(raised.value)


def test_quoted_options_reach_the_served_plugin_intact(server, remote):
    device = remote.create_device(
        f'endpoint={server.endpoint} plugin=simulator options="device=scope4, block_size=512 rate=0"')
    assert "model scope4" in device.get_info()
    assert "stream block size: 512 bytes" in device.get_info()


def test_list_devices_shows_what_the_server_offers(server, remote, monkeypatch):
    monkeypatch.setenv("NUBO_REMOTE_OPTIONS", f"endpoint={server.endpoint}")
    device = remote.create_device("plugin=simulator")  # the endpoint comes from the environment
    text = remote.list_devices()
    assert "plugin=simulator" in text and "daq16" in text and "scope4" in text
    assert "1 device open" in text
    del device
    assert "0 devices open" in remote.list_devices()
    assert "timeout_ms" in remote.get_device_options()


def test_list_devices_says_when_no_server_answers(remote, monkeypatch):
    port = free_port()
    monkeypatch.setenv("NUBO_REMOTE_OPTIONS", f"endpoint=tcp://127.0.0.1:{port} timeout_ms=300")
    began = time.monotonic()
    text = remote.list_devices()
    assert time.monotonic() - began < 3
    assert "No nubo-server answered" in text and "could not connect" in text


def test_ports_keep_sessions_and_streams_within_the_given_range(start_server, remote):
    first = free_port()
    server = start_server("--ports", f"{first}-{first + 40}")
    device = remote.create_device(server.options("block_size=100 blocks=5"))
    recorder = Recorder()
    with device.start_read_stream(0, recorder):
        recorder.wait_end()
    assert b"".join(recorder.data()) == pattern(0, 500)
    used = [int(p) for p in re.findall(r"serving on tcp://127\.0\.0\.1:(\d+)", server.log())]
    assert used and all(first <= p <= first + 40 for p in used)


def test_an_ipc_endpoint_serves_on_this_host(start_server, remote, tmp_path):
    server = start_server(bind=f"ipc://{tmp_path}/nubo.sock")
    device = remote.create_device(f"endpoint={server.endpoint} options='block_size=100 blocks=5'")
    recorder = Recorder()
    with device.start_read_stream(0, recorder):
        recorder.wait_end()
    assert b"".join(recorder.data()) == pattern(0, 500)
    assert device.get_register_sync(0) == 0


# ------------------------------------------------------------------- clients


CLIENT = textwrap.dedent("""
    import json, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    import pynubo_device as nd
    options, blocks, mode = sys.argv[3], int(sys.argv[4]), sys.argv[5]
    device = nd.get_device_manager(sys.argv[2]).create_device(options)
    received, ended = [], threading.Event()
    def on_data(data, message):
        if data is not None:
            received.append(bytes(data))
        elif message is not None:
            received.append(("error", message))
        else:
            ended.set()
    stream = device.start_read_stream(0, on_data)
    if mode == "hang":
        while len(received) < 5:
            time.sleep(0.001)
        print("streaming", flush=True)
        time.sleep(60)
    ended.wait(30)
    joined = b"".join(b for b in received if isinstance(b, bytes))
    print(json.dumps({"blocks": len(received), "bytes": len(joined),
                      "right": joined == bytes(k % 251 for k in range(len(joined)))}), flush=True)
""")


def start_client(options, blocks=0, mode="run"):
    return subprocess.Popen([sys.executable, "-c", CLIENT, str(BUILD / "python"), str(REMOTE), options,
                             str(blocks), mode], stdout=subprocess.PIPE, text=True)


def test_two_clients_stream_from_one_server_at_the_same_time(server):
    blocks = 400
    clients = [start_client(server.options(f"block_size=4096 blocks={blocks} rate=4000"), blocks) for _ in range(2)]
    results = [json.loads(client.communicate(timeout=30)[0]) for client in clients]
    assert results == [{"blocks": blocks, "bytes": blocks * 4096, "right": True}] * 2
    server.wait_log(r"session \d+: ended \(the client closed the device\)", count=2)


def test_a_client_killed_mid_stream_loses_its_devices_on_the_server(server, remote, monkeypatch):
    client = start_client(server.options("block_size=4096 rate=1000"), mode="hang")
    assert client.stdout.readline().strip() == "streaming"
    monkeypatch.setenv("NUBO_REMOTE_OPTIONS", f"endpoint={server.endpoint}")
    assert "1 device open, 1 stream running" in remote.list_devices()
    client.kill()
    client.wait(10)
    ended = server.wait_log(r"session (\d+): ended \(the client disconnected\); 1 stream closed, "
                            r"the simulator device destroyed")
    assert ended
    assert "0 devices open, 0 streams running" in remote.list_devices()
    # The server serves on.
    device = remote.create_device(server.options())
    assert device.set_register_sync(1, 2, 3) == S


def test_a_client_that_goes_silent_loses_its_devices_after_the_peer_timeout(server, remote, monkeypatch):
    client = start_client(server.options("block_size=4096 rate=1000"), mode="hang")
    assert client.stdout.readline().strip() == "streaming"
    os.kill(client.pid, signal.SIGSTOP)
    try:
        began = time.monotonic()
        server.wait_log(r"ended \(the client disconnected\); 1 stream closed")
        assert time.monotonic() - began < 1.5 * 3 + 2  # peer timeout 1.5 s, plus the pings before it
    finally:
        client.kill()
        client.wait(10)


def test_a_stray_connection_to_a_session_port_does_not_end_the_session(server, remote):
    device = remote.create_device(server.options())
    ports = listening_ports(server.process.pid, exclude=int(server.endpoint.rsplit(":", 1)[1]))
    assert ports
    for p in ports:
        with socket.create_connection(("127.0.0.1", p), timeout=2) as stray:
            stray.sendall(b"\xff" * 64)
    time.sleep(0.3)
    assert device.set_register_sync(1, 5, 0xFFFF) == S
    assert device.get_register_sync(1) == 5


# ------------------------------------------------------------ server faults


def test_a_server_killed_mid_stream_gives_an_error_then_the_end_within_a_second(server, remote):
    device = remote.create_device(server.options("block_size=1024 rate=500", timeout_ms=2000))
    recorder = Recorder()
    stream = device.start_read_stream(0, recorder)
    wait_for(lambda: len(recorder.data()) >= 5, what="data")
    server.process.kill()
    killed = time.monotonic()
    recorder.wait_end(5)
    end_time = recorder.events[-1][2]
    assert end_time - killed < 1.0
    assert [e[0] for e in recorder.events[-2:]] == ["error", "end"]
    assert "lost" in recorder.errors()[-1]
    assert b"".join(recorder.data()) == pattern(0, 1024 * len(recorder.data()))
    # Calls now fail at once with the reason; nothing waits out a timeout.
    began = time.monotonic()
    with pytest.raises(RuntimeError, match="lost"):
        device.get_register_sync(0)
    stream.stop()
    del stream, device
    collect()
    assert time.monotonic() - began < 1.0


def test_a_server_that_goes_silent_mid_stream_is_noticed_within_a_second(server, remote):
    device = remote.create_device(server.options("block_size=1024 rate=500", timeout_ms=800))
    recorder = Recorder()
    stream = device.start_read_stream(0, recorder)
    wait_for(lambda: len(recorder.data()) >= 5, what="data")
    os.kill(server.process.pid, signal.SIGSTOP)
    stopped = time.monotonic()
    recorder.wait_end(5)
    assert recorder.events[-1][2] - stopped < 1.2
    assert [e[0] for e in recorder.events[-2:]] == ["error", "end"]
    # Every call, and the teardown, fails within its timeout.
    began = time.monotonic()
    with pytest.raises(RuntimeError):
        device.get_register_sync(0)
    assert time.monotonic() - began < 0.8 + 0.5
    began = time.monotonic()
    stream.stop()
    del stream, device
    collect()
    assert time.monotonic() - began < 2 * 0.8 + 0.5


def test_a_server_that_never_answers_makes_every_call_fail_within_its_timeout(remote):
    # A ZeroMQ peer that completes the handshake and reads requests, but
    # never replies.
    context = zmq.Context()
    mute = context.socket(zmq.ROUTER)
    port = mute.bind_to_random_port("tcp://127.0.0.1")
    try:
        began = time.monotonic()
        with pytest.raises(RuntimeError, match="did not answer open within 400 ms"):
            remote.create_device(f"endpoint=tcp://127.0.0.1:{port} plugin=simulator timeout_ms=400")
        assert 0.35 < time.monotonic() - began < 1.4
    finally:
        mute.close(0)
        context.term()


def test_a_listener_that_never_speaks_zeromq_makes_create_device_fail_within_its_timeout(remote):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = listener.getsockname()[1]
        began = time.monotonic()
        with pytest.raises(RuntimeError, match="completed no handshake within 300 ms"):
            remote.create_device(f"endpoint=tcp://127.0.0.1:{port} timeout_ms=300")
        assert time.monotonic() - began < 1.3


def test_no_server_at_all_makes_create_device_fail_within_its_timeout(remote):
    port = free_port()
    began = time.monotonic()
    with pytest.raises(RuntimeError, match="could not connect"):
        remote.create_device(f"endpoint=tcp://127.0.0.1:{port} timeout_ms=300")
    assert time.monotonic() - began < 1.3


@pytest.mark.parametrize("ending", ["exit", "server gone"])
def test_the_interpreter_exits_promptly_with_a_remote_stream_running(server, ending):
    script = textwrap.dedent(f"""
        import os, signal, sys, threading, time
        sys.path.insert(0, {str(BUILD / "python")!r})
        import pynubo_device as nd
        manager = nd.get_device_manager({str(REMOTE)!r})
        device = manager.create_device({server.options("block_size=4096 rate=2000")!r})
        got = threading.Event()
        stream = device.start_read_stream(0, lambda data, message: got.set())
        got.wait(10)
        if {ending!r} == "server gone":
            os.kill({server.process.pid}, signal.SIGKILL)
            time.sleep(0.2)
        print("leaving", flush=True)
    """)
    began = time.monotonic()
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "leaving"
    assert time.monotonic() - began < 15


def test_a_remote_device_cannot_be_used_in_a_forked_child_and_the_child_exits(server, remote):
    device = remote.create_device(server.options())
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            device.get_register_sync(0)
        except RuntimeError as error:
            code = 0 if "fork" in str(error) else 4
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WEXITSTATUS(status) == 0
    assert device.set_register_sync(0, 1, 1) == S


# ----------------------------------------------------------------- hostile peers


def request(kind, request_id, body=b""):
    """A request as the codec lays it out: magic, version, type, a reserved
    word, the id, the fields."""
    return b"NB" + bytes([1, kind]) + bytes(4) + request_id.to_bytes(8, "little") + body


def text(value):
    data = value.encode()
    return len(data).to_bytes(4, "little") + data


def test_malformed_requests_get_an_error_reply_and_the_server_serves_on(server, remote):
    context = zmq.Context()
    peer = context.socket(zmq.DEALER)
    peer.setsockopt(zmq.RCVTIMEO, 3000)
    peer.setsockopt(zmq.LINGER, 0)
    peer.connect(server.endpoint)
    try:
        peer.send(request(99, 7))  # unknown type
        reply = peer.recv()
        assert reply[3] == 75 and int.from_bytes(reply[8:16], "little") == 7  # Failed, for request 7
        assert b"unknown request type" in reply
        peer.send(request(2, 8, text("simulator")))  # Open with a field missing
        assert b"ends in the middle" in peer.recv()
        peer.send(request(1, 9) + b"junk")  # Describe with trailing bytes
        assert b"unexpected bytes" in peer.recv()
        peer.send_multipart([request(1, 10), b"more"])
        assert b"one frame" in peer.recv()
        peer.send(b"\x00" * 3)  # not even a header: no reply
        assert not peer.poll(300), "the server answered a message without a header"
        # Open a session by hand, then send it garbage: the session ends, the
        # server does not.
        peer.send(request(2, 11, text("simulator") + text("")))
        opened = peer.recv()
        assert opened[3] == 71  # Opened
        length = int.from_bytes(opened[16:20], "little")
        endpoint = opened[20:20 + length].decode()
        token_length = int.from_bytes(opened[20 + length:24 + length], "little")
        token = opened[24 + length:24 + length + token_length]
        session = context.socket(zmq.DEALER)
        session.setsockopt(zmq.LINGER, 0)
        session.setsockopt(zmq.RCVTIMEO, 3000)
        session.setsockopt(zmq.PLAIN_USERNAME, b"nubo")
        session.setsockopt(zmq.PLAIN_PASSWORD, token)
        session.connect(endpoint)
        session.send(request(6, 1, b"\x01\x00"))  # get_register_sync with half an address
        assert b"malformed request" in session.recv()
        server.wait_log(r"ended \(malformed request")
        session.close(0)
    finally:
        peer.close(0)
        context.term()
    device = remote.create_device(server.options())
    assert device.get_register_sync(0) == 0


def test_a_session_refuses_a_peer_without_its_token(server, remote):
    device = remote.create_device(server.options())
    ports = listening_ports(server.process.pid, exclude=int(server.endpoint.rsplit(":", 1)[1]))
    context = zmq.Context()
    try:
        for token in (None, b"0" * 32):
            intruder = context.socket(zmq.DEALER)
            intruder.setsockopt(zmq.LINGER, 0)
            intruder.setsockopt(zmq.RCVTIMEO, 500)
            if token is not None:
                intruder.setsockopt(zmq.PLAIN_USERNAME, b"nubo")
                intruder.setsockopt(zmq.PLAIN_PASSWORD, token)
            intruder.connect(f"tcp://127.0.0.1:{ports[0]}")
            intruder.send(request(6, 1, (0).to_bytes(4, "little")))
            with pytest.raises(zmq.Again):
                intruder.recv()
            intruder.close(0)
    finally:
        context.term()
    assert device.set_register_sync(2, 9, 0xFF) == S


# --------------------------------------------------------------------- CURVE


@pytest.fixture
def keys(tmp_path):
    """A server key pair, a folder with one authorised client key, and a
    client key that is not in it."""
    def generate(name):
        subprocess.run([str(SERVER), "--generate-keys", str(tmp_path / name)], check=True, env=SERVER_ENV,
                       stdout=subprocess.DEVNULL)
        return tmp_path / f"{name}.key", tmp_path / f"{name}.pub"

    server_key, server_public = generate("server")
    client_key, client_public = generate("client")
    stranger_key, _ = generate("stranger")
    authorized = tmp_path / "authorized"
    authorized.mkdir()
    (authorized / "client.pub").write_bytes(client_public.read_bytes())
    assert oct(server_key.stat().st_mode & 0o777) == "0o600"
    assert "secret-key" not in server_public.read_text()
    return {"server_key": server_key, "server_public": server_public, "client_key": client_key,
            "stranger_key": stranger_key, "authorized": authorized}


def test_curve_lets_an_authorised_client_stream_and_refuses_the_others(start_server, remote, keys):
    server = start_server("--key-file", keys["server_key"], "--authorized-keys", keys["authorized"])
    secure = f"server_key_file={keys['server_public']} client_key_file={keys['client_key']}"
    device = remote.create_device(server.options("block_size=65536 blocks=40") + " " + secure)
    assert device.set_register_sync(5, 0xABCD, 0xFFFF) == S and device.get_register_sync(5) == 0xABCD
    recorder = Recorder()
    with device.start_read_stream(0, recorder):
        recorder.wait_end()
    assert b"".join(recorder.data()) == pattern(0, 40 * 65536)

    began = time.monotonic()
    stranger = f"server_key_file={keys['server_public']} client_key_file={keys['stranger_key']}"
    with pytest.raises(RuntimeError, match="refused this client's CURVE key"):
        remote.create_device(server.options() + " " + stranger + " timeout_ms=3000")
    assert time.monotonic() - began < 2
    with pytest.raises(RuntimeError, match="disagree on security"):
        remote.create_device(server.options() + " timeout_ms=3000")
    server.wait_log(r"refused a CURVE connection from 127\.0\.0\.1 \(public key \S+ is not in")
    secret = keys["server_key"].read_text()
    secret_key = re.search(r'secret-key = "(.*)"', secret).group(1)
    assert secret_key not in server.log()
    # A key added to the folder works from the next connection on.
    (keys["authorized"] / "stranger.pub").write_bytes(
        keys["stranger_key"].with_suffix(".pub").read_bytes())
    assert remote.create_device(server.options() + " " + stranger).get_register_sync(0) == 0


def test_curve_needs_both_sides_keys(remote, keys):
    with pytest.raises(ValueError, match="needs this client's key pair"):
        remote.create_device(f"server_key_file={keys['server_public']}")
    with pytest.raises(RuntimeError, match="cannot read key file"):
        remote.create_device(f"server_key_file={keys['authorized']}/missing client_key_file={keys['client_key']}")


# ------------------------------------------------------------- command line


@pytest.mark.parametrize("bind", ["tcp://0.0.0.0:7471", "tcp://*:7471", "tcp://192.0.2.1:7471"])
def test_a_bind_that_other_hosts_reach_is_refused_without_curve_before_anything_binds(bind):
    # 192.0.2.1 is no address of this host: had the server tried to bind it,
    # the error would be another.
    began = time.monotonic()
    result = subprocess.run([str(SERVER), "--plugin", str(SIMULATOR), "--bind", bind], env=SERVER_ENV,
                            capture_output=True, text=True, timeout=10)
    assert result.returncode == 2
    assert f"refusing to bind {bind} without CURVE" in result.stderr
    assert "serving plug-in" not in result.stderr  # not even loaded
    assert time.monotonic() - began < 5


@pytest.mark.parametrize("args, message", [
    ([], "no plug-in to serve"),
    (["--plugin", "x.so", "--key-file", "k"], "needs both"),
    (["--plugin", "x.so", "--bind", "tcp://127.0.0.1"], "has no port"),
    (["--plugin", "x.so", "--peer-timeout-ms", "5"], "--peer-timeout-ms"),
    (["--plugin", "a/libnubo_x.so", "--plugin", "b/libnubo_x.so"], "two plug-ins are named \"x\""),
    (["--frobnicate"], "unknown argument"),
])
def test_command_line_mistakes_exit_with_2_and_say_what_is_wrong(args, message):
    result = subprocess.run([str(SERVER), *args], capture_output=True, text=True, timeout=10, env=SERVER_ENV)
    assert result.returncode == 2
    assert message in result.stderr


def test_sigterm_stops_the_server_cleanly_with_devices_and_streams_open(server, remote):
    device = remote.create_device(server.options("block_size=4096 rate=1000"))
    recorder = Recorder()
    stream = device.start_read_stream(0, recorder)
    wait_for(lambda: len(recorder.data()) >= 3, what="data")
    server.process.terminate()
    assert server.process.wait(10) == 0
    assert "session 1: ended (nubo-server is shutting down); 1 stream closed" in server.log()
    assert server.log().rstrip().endswith("stopped")
    recorder.wait_end(5)
    del stream, device


# -------------------------------------------------------------------- helpers


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening_ports(pid, exclude):
    """The TCP ports the process listens on, from the kernel's tables."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = []
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if state == "0A" and inode in inodes:
                port = int(local.split(":")[1], 16)
                if port != exclude:
                    ports.append(port)
    return ports
