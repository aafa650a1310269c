"""The ``nubo`` command: plug-ins, devices, registers, memory, triggers, stream captures and rates.

Results go to standard output (``--json`` for scripts), progress, warnings
and errors to standard error. Exit codes: 0 success, 1 the operation failed
(plug-in missing, device refused, data dropped), 2 usage error, 130 after
Ctrl-C.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import pathlib
import sys
import traceback
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, TextIO, TypeVar

from . import capture, plugins
from ._version import __version__
from .logs import route_errors_to_logging

if TYPE_CHECKING:
    import pynubo_device

log = logging.getLogger("nubo")

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

_T = TypeVar("_T")


class CommandError(Exception):
    """An operation failed: reported in one line, exit code 1."""


# --- arguments --------------------------------------------------------------------------


def _integer(text: str, low: int, high: int, what: str) -> int:
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number (decimal, or 0x... hex)") from None
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"{text} is out of range for {what} ({low} to {high:#x})")
    return value


def u32(text: str) -> int:
    return _integer(text, 0, 2**32 - 1, "a 32-bit unsigned value")


def i32(text: str) -> int:
    return _integer(text, -(2**31), 2**31 - 1, "a 32-bit signed value")


def u64(text: str) -> int:
    return _integer(text, 0, 2**64 - 1, "a 64-bit unsigned value")


def positive_int(text: str) -> int:
    return _integer(text, 1, 2**63 - 1, "a count")


def queue_size(text: str) -> int:
    return _integer(text, 64, 2**31 - 1, "a queue size")


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not 0 < value < 1e9:
        raise argparse.ArgumentTypeError(f"{text} seconds: give a positive number")
    return value


def hex_bytes(text: str) -> bytes:
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not hexadecimal bytes (for example 'de ad be ef')") from None


PLUGIN_HELP = (
    "a plug-in: a short name such as 'simulator' (looked up along NUBO_PLUGIN_PATH, then in the installed "
    "folder), a file name, or a path containing '/'; default: the installed simulator"
)
OPTIONS_HELP = "the device's options string ('nubo info PLUGIN' describes them); default: empty"


def _add_target(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("plugin", nargs="?", metavar="PLUGIN", help=PLUGIN_HELP)
    parser.add_argument("options", nargs="?", default="", metavar="OPTIONS", help=OPTIONS_HELP)


def _add_stream_settings(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--addr", type=u32, default=0, help="the stream's address on the device (default 0)")
    parser.add_argument("--chunk-size", type=u64, default=0,
                        help="passed to the device; for the simulator, bytes per block (default 0: the device's own)")
    parser.add_argument("--queue", type=queue_size, default=4096, metavar="EVENTS",
                        help="how many events may wait for the writer before events are dropped "
                             "(default 4096, at least 64)")
    parser.add_argument("--queue-bytes", type=positive_int, metavar="BYTES",
                        help="how many bytes of data may wait before blocks are dropped (default: no limit)")
    parser.add_argument("--wait", choices=("spin", "block"), default="spin",
                        help="how the stream's thread waits for data: spin (lowest latency, a busy core; "
                             "the default) or block")


def _split_verb(
    parser: argparse.ArgumentParser, words: Sequence[str], verbs: dict[str, tuple[int, int]]
) -> tuple[str | None, str, str, list[str]]:
    """Splits ``[PLUGIN [OPTIONS]] VERB OPERAND...`` into its parts; usage errors exit with 2."""
    for index, word in enumerate(words[:3]):
        if word in verbs:
            break
    else:
        parser.error(f"expected {' or '.join(verbs)} (after PLUGIN and OPTIONS, which may be left out)")
    plugin = words[0] if index >= 1 else None
    options = words[1] if index >= 2 else ""
    verb, operands = words[index], list(words[index + 1 :])
    low, high = verbs[verb]
    if not low <= len(operands) <= high:
        count = str(low) if low == high else f"{low} to {high}"
        parser.error(f"{verb} takes {count} value{'' if high == 1 else 's'}, not {len(operands)}")
    return plugin, options, verb, operands


def _convert(parser: argparse.ArgumentParser, convert: Callable[[str], _T], text: str, name: str) -> _T:
    try:
        return convert(text)
    except argparse.ArgumentTypeError as error:
        parser.error(f"argument {name}: {error}")


# --- plug-ins and devices --------------------------------------------------------------------


def resolve_plugin(name: str | None) -> pathlib.Path:
    """The plug-in file that a PLUGIN argument names (None or empty: the simulator)."""
    if not name:
        try:
            return plugins.simulator_path()
        except FileNotFoundError as error:
            raise CommandError(f"no plug-in named, and the simulator was not found: {error}") from None
    if os.sep in name:
        path = pathlib.Path(name)
        if not path.is_file():
            raise CommandError(f"no plug-in file {name}")
        return path
    try:
        return plugins.find_plugin(name)
    except (FileNotFoundError, ValueError) as error:
        raise CommandError(str(error)) from None


def load_manager(path: pathlib.Path) -> pynubo_device.DeviceManager:
    import pynubo_device

    try:
        manager = pynubo_device.get_device_manager(path)
    except Exception as error:
        raise CommandError(f"cannot load the plug-in {path}: {error}") from None
    if manager is None:
        raise CommandError(f"the plug-in {path} made no device manager")
    return manager


def open_device(manager: pynubo_device.DeviceManager, options: str) -> pynubo_device.Device:
    try:
        device = manager.create_device(options)
    except Exception as error:
        raise CommandError(f"the device refused the options {options!r}: {error}") from None
    if device is None:
        raise CommandError(f"the plug-in made no device for the options {options!r}")
    return device


def device_call(what: str, call: Callable[[], _T]) -> _T:
    """Runs one device operation; an exception from the device becomes a CommandError."""
    try:
        return call()
    except Exception as error:
        raise CommandError(f"{what} failed: {type(error).__name__}: {error}") from None


def _text(call: Callable[[], str | None]) -> tuple[str | None, str | None]:
    """(text, None), or (None, error message) when the call raises."""
    try:
        return call(), None
    except Exception as error:
        return None, f"{type(error).__name__}: {error}"


# --- output ---------------------------------------------------------------------------------


def emit_json(value: Any, stream: TextIO | None = None) -> None:
    out = sys.stdout if stream is None else stream
    json.dump(value, out, indent=2)
    out.write("\n")


def _indented(text: str) -> str:
    return "\n".join("    " + line if line else "" for line in text.rstrip("\n").split("\n"))


def _hex32(value: int) -> str:
    return f"{value:#010x}"


def hexdump(data: bytes, addr: int) -> str:
    lines = []
    for offset in range(0, len(data), 16):
        row = data[offset : offset + 16]
        hex_part = " ".join(f"{b:02x}" for b in row)
        text = "".join(chr(b) if 32 <= b < 127 else "." for b in row)
        lines.append(f"{addr + offset:08x}  {hex_part:<47}  |{text}|")
    return "\n".join(lines)


# --- commands ----------------------------------------------------------------------------------


def cmd_plugins(args: argparse.Namespace) -> int:
    import pynubo_device

    folders = plugins.search_path()
    found = []
    for plugin in plugins.list_plugins():
        entry: dict[str, Any] = {
            "name": plugin.name,
            "path": str(plugin.path),
            "shadowed_by": None if plugin.shadowed_by is None else str(plugin.shadowed_by),
            "info": None,
            "error": None,
        }
        if plugin.shadowed_by is None:
            try:
                manager = pynubo_device.get_device_manager(plugin.path)
                if manager is None:
                    entry["error"] = "the plug-in made no device manager"
                else:
                    entry["info"], entry["error"] = _text(manager.info)
                del manager
            except Exception as error:
                entry["error"] = str(error)
        found.append(entry)
    if args.json:
        emit_json({"search_path": [str(folder) for folder in folders], "plugins": found})
        return EXIT_OK
    for entry in found:
        print(f"{entry['name']}  {entry['path']}")
        if entry["shadowed_by"]:
            print(f"    (not used: {entry['shadowed_by']} comes first)")
        elif entry["error"]:
            print(f"    error: {entry['error']}")
        else:
            print(_indented(entry["info"] or ""))
    if not found:
        print("no plug-ins found", file=sys.stderr)
    print(f"searched: {os.pathsep.join(str(folder) for folder in folders)}", file=sys.stderr)
    return EXIT_OK


def cmd_info(args: argparse.Namespace) -> int:
    path = resolve_plugin(args.plugin)
    manager = load_manager(path)
    report: dict[str, Any] = {"plugin": str(path)}
    for key, call in (
        ("info", manager.info),
        ("location", lambda: str(manager.location())),
        ("devices", manager.list_devices),
        ("device_options", manager.get_device_options),
    ):
        report[key] = device_call(key.replace("_", " "), call)
    if args.json:
        emit_json(report)
        return EXIT_OK
    print(f"plug-in:  {plugins.short_name(path)} ({path})")
    print(f"info:     {report['info']}")
    print(f"location: {report['location']}")
    print("\ndevices:")
    print(_indented(report["devices"]))
    print("\ndevice options:")
    print(_indented(report["device_options"]))
    return EXIT_OK


def cmd_reg(args: argparse.Namespace) -> int:
    parser = args.parser
    plugin, options, verb, operands = _split_verb(parser, args.words, {"get": (1, 1), "set": (2, 3)})
    addr = _convert(parser, u32, operands[0], "ADDR")
    device = open_device(load_manager(resolve_plugin(plugin)), options)
    if verb == "get":
        value = device_call("get_register_sync", lambda: device.get_register_sync(addr))
        if value is None:
            raise CommandError("the device could not read its registers (read_registers returned Failure)")
        if args.json:
            emit_json({"addr": addr, "value": value})
        else:
            print(f"register {_hex32(addr)}: {_hex32(value)} ({value})")
        return EXIT_OK
    value = _convert(parser, u32, operands[1], "VALUE")
    mask = _convert(parser, u32, operands[2], "MASK") if len(operands) > 2 else 0xFFFFFFFF
    result = device_call("set_register_sync", lambda: device.set_register_sync(addr, value, mask))
    if result != type(result).Success:
        raise CommandError(f"the device refused set_register_sync({_hex32(addr)}, {_hex32(value)}, "
                           f"{_hex32(mask)}): {result.name if result.name != '???' else int(result)}")
    try:
        readback = device.get_register_sync(addr)
    except Exception as error:
        log.warning("could not read the register back: %s: %s", type(error).__name__, error)
        readback = None
    if args.json:
        emit_json({"addr": addr, "value": value, "mask": mask, "result": result.name, "readback": readback})
    else:
        back = "" if readback is None else f"; reads back {_hex32(readback)} ({readback})"
        print(f"register {_hex32(addr)} set to {_hex32(value)} under mask {_hex32(mask)}{back}")
    return EXIT_OK


def cmd_mem(args: argparse.Namespace) -> int:
    parser = args.parser
    plugin, options, verb, operands = _split_verb(parser, args.words, {"read": (2, 2), "write": (1, 2)})
    addr = _convert(parser, u32, operands[0], "ADDR")
    if verb == "read":
        length = _convert(parser, lambda text: _integer(text, 0, 2**30, "a length"), operands[1], "LENGTH")
        if args.input is not None:
            parser.error("--in belongs to write")
        device = open_device(load_manager(resolve_plugin(plugin)), options)
        buffer = bytearray(length)
        count = device_call("read", lambda: device.read(addr, buffer))
        data = bytes(buffer[: min(count, length)])
        if args.out is not None:
            if args.out == "-":
                sys.stdout.buffer.write(data)
                sys.stdout.flush()
            else:
                try:
                    pathlib.Path(args.out).write_bytes(data)
                except OSError as error:
                    raise CommandError(f"cannot write {args.out}: {error.strerror}") from None
        elif args.json:
            emit_json({"addr": addr, "length": length, "count": count, "hex": data.hex()})
        else:
            print(hexdump(data, addr))
        if count < length:
            raise CommandError(f"the device filled only {count} of {length} bytes")
        return EXIT_OK
    if args.out is not None:
        parser.error("--out belongs to read")
    if (len(operands) > 1) == (args.input is not None):
        parser.error("write takes its bytes either as HEX or from --in FILE")
    if args.input is not None:
        try:
            payload = sys.stdin.buffer.read() if args.input == "-" else pathlib.Path(args.input).read_bytes()
        except OSError as error:
            raise CommandError(f"cannot read {args.input}: {error.strerror}") from None
    else:
        payload = _convert(parser, hex_bytes, operands[1], "HEX")
    device = open_device(load_manager(resolve_plugin(plugin)), options)
    count = device_call("write", lambda: device.write(addr, payload))
    if args.json:
        emit_json({"addr": addr, "length": len(payload), "count": count})
    else:
        print(f"wrote {count} of {len(payload)} bytes at {_hex32(addr)}")
    if count < len(payload):
        raise CommandError(f"the device took only {count} of {len(payload)} bytes")
    return EXIT_OK


def cmd_trigger(args: argparse.Namespace) -> int:
    device = open_device(load_manager(resolve_plugin(args.plugin)), args.options)
    result = device_call("trigger", lambda: device.trigger(args.addr, args.bit))
    if args.json:
        emit_json({"addr": args.addr, "bit": args.bit, "result": result.name})
    else:
        print(f"trigger {_hex32(args.addr)} bit {args.bit}: {result.name}")
    if result != type(result).Success:
        raise CommandError(f"the device refused trigger({_hex32(args.addr)}, {args.bit})")
    return EXIT_OK


def _settings(args: argparse.Namespace) -> capture.StreamSettings:
    return capture.StreamSettings(
        addr=args.addr,
        chunk_size=args.chunk_size,
        max_queue_elements=args.queue,
        max_queue_bytes=args.queue_bytes,
        wait=args.wait,
        seconds=args.seconds,
        blocks=getattr(args, "blocks", None),
    )


def cmd_capture(args: argparse.Namespace) -> int:
    target = pathlib.Path(args.out)
    to_stdout = args.out == "-"  # the data go to standard output, the report to standard error
    if not to_stdout and not target.parent.is_dir():
        raise CommandError(f"no folder {target.parent} to write {target.name} into")
    path = resolve_plugin(args.plugin)
    manager = load_manager(path)
    device = open_device(manager, args.options)
    settings = _settings(args)
    manager_info, _ = _text(manager.info)
    device_info, _ = _text(device.get_info)
    with capture.capture_files(target) as files:
        try:
            out = files.open()
        except OSError as error:
            raise CommandError(f"cannot write into {target.parent}: {error.strerror}") from None
        recorder = capture.Recorder(out, settings.blocks)
        progress = capture.make_progress("capture", seconds=settings.seconds, blocks=settings.blocks)
        try:
            run = capture.run_stream(device, recorder, settings, progress)
        except capture.StreamRefused as error:
            raise CommandError(str(error)) from None
        if isinstance(recorder.failure, BrokenPipeError) and to_stdout:
            raise CommandError("the reader of standard output went away")
        if recorder.failure is not None:
            raise CommandError(f"writing {target} failed: {recorder.failure}")
        tally = recorder.tally
        record = capture.sidecar_record(
            files=files, tally=tally, run=run, settings=settings, plugin=path, manager_info=manager_info,
            options=args.options, device_info=device_info,
        )
        try:
            files.finish(tally.bytes, record)
        except OSError as error:
            raise CommandError(f"writing {target} failed: {error}") from None
    report = sys.stderr if to_stdout else sys.stdout
    if args.json:
        sidecar = None if files.sidecar is None else str(files.sidecar)
        emit_json({"file": str(target), "sidecar": sidecar, **record}, report)
    else:
        rate = tally.bytes / run.elapsed / 1e6 if run.elapsed > 0 else 0.0
        where = "to standard output" if files.sidecar is None else f"to {target} (sidecar {files.sidecar.name})"
        print(f"captured {tally.bytes} bytes in {tally.blocks} blocks in {run.elapsed:.2f} s ({rate:.1f} MB/s) "
              f"{where}; {tally.overflows} drops, {tally.errors} device errors", file=report)
    if tally.blocks == 0:
        raise CommandError("the stream delivered no data")
    if tally.overflows and not args.accept_drops:
        where = "" if files.sidecar is None else "; the sidecar lists where"
        raise CommandError(
            f"{tally.overflows} events were dropped because the queue was full{where}. "
            "Use a larger --queue, a slower device, or --accept-drops"
        )
    if settings.blocks is not None and tally.blocks < settings.blocks:
        raise CommandError(f"the stream ended after {tally.blocks} of {settings.blocks} blocks")
    return EXIT_OK


def cmd_rate(args: argparse.Namespace) -> int:
    path = resolve_plugin(args.plugin)
    device = open_device(load_manager(path), args.options)
    settings = _settings(args)
    recorder = capture.Recorder()
    progress = capture.make_progress("rate", seconds=settings.seconds, blocks=None)
    try:
        run = capture.run_stream(device, recorder, settings, progress)
    except capture.StreamRefused as error:
        raise CommandError(str(error)) from None
    tally = recorder.tally
    elapsed = max(run.elapsed, 1e-9)
    report = {
        "plugin": str(path),
        "options": args.options,
        "seconds": round(run.elapsed, 6),
        "bytes": tally.bytes,
        "blocks": tally.blocks,
        "bytes_per_second": tally.bytes / elapsed,
        "blocks_per_second": tally.blocks / elapsed,
        "overflows": tally.overflows,
        "errors": tally.errors,
        "max_queue_elements": settings.max_queue_elements,
        "ended_by": run.ended_by,
    }
    if args.json:
        emit_json(report)
    else:
        print(f"{tally.bytes / elapsed / 1e6:.1f} MB/s, {tally.blocks / elapsed:.0f} blocks/s "
              f"({tally.bytes} bytes in {tally.blocks} blocks in {run.elapsed:.2f} s); "
              f"{tally.overflows} overflow reports, {tally.errors} device errors")
    return EXIT_OK


# --- the parser ----------------------------------------------------------------------------------


def _subcommand(
    sub: Any, name: str, summary: str, example: str, handler: Callable[[argparse.Namespace], int],
    parents: list[argparse.ArgumentParser], usage: str | None = None, description: str | None = None,
) -> argparse.ArgumentParser:
    parser: argparse.ArgumentParser = sub.add_parser(
        name, help=summary, description=description or summary, usage=usage, parents=parents,
        epilog=f"example:\n  {example}", formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.set_defaults(handler=handler, parser=parser)
    return parser


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``nubo`` command."""
    parser = argparse.ArgumentParser(
        prog="nubo",
        description="Look at NUBO device plug-ins and devices, and capture their streams.",
        epilog=(
            "examples:\n"
            "  nubo plugins\n"
            "  nubo capture simulator 'rate=500' --seconds 2 --out capture.npy\n"
            "  cmake -Dnubo_DIR=$(nubo --cmakedir) ...\n\n"
            "Plug-ins are looked up along NUBO_PLUGIN_PATH (folders separated by ':'), then in the installed "
            "folder.\nEach command opens the device anew. Exit codes: 0 success, 1 the operation failed, "
            "2 usage error,\n130 interrupted."
        ),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"nubo {__version__}")
    parser.add_argument("--cmakedir", action="store_true",
                        help="print the folder of the installed CMake package (for -Dnubo_DIR=) and exit")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--debug", action="store_true", default=argparse.SUPPRESS,
                        help="show tracebacks and debug messages")
    parser.add_argument("--debug", action="store_true", default=False, help="show tracebacks and debug messages")
    reporting = argparse.ArgumentParser(add_help=False)
    reporting.add_argument("--json", action="store_true", help="print the result as JSON")
    parents = [common, reporting]

    sub = parser.add_subparsers(title="commands", metavar="COMMAND")

    _subcommand(sub, "plugins", "list the plug-ins found, with their manager info", "nubo plugins --json",
                cmd_plugins, parents)

    p = _subcommand(sub, "info", "show a plug-in's info, location, devices and device options",
                    "nubo info simulator", cmd_info, parents)
    p.add_argument("plugin", nargs="?", metavar="PLUGIN", help=PLUGIN_HELP)

    p = _subcommand(
        sub, "reg", "read or write a register", "nubo reg simulator '' set 7 0xcafef00d",
        cmd_reg, parents, usage="nubo reg [-h] [--json] [PLUGIN [OPTIONS]] {get ADDR | set ADDR VALUE [MASK]}",
        description="Read a register (get_register_sync) or write one (set_register_sync, then read it back).\n"
                    "Numbers are decimal or 0x... hex; MASK defaults to 0xffffffff (all bits).",
    )
    p.add_argument("words", nargs="+", metavar="[PLUGIN [OPTIONS]] get ADDR | set ADDR VALUE [MASK]",
                   help=f"PLUGIN: {PLUGIN_HELP}. OPTIONS: {OPTIONS_HELP}")

    p = _subcommand(
        sub, "mem", "read or write device memory", "nubo mem simulator '' read 0x400 64",
        cmd_mem, parents,
        usage="nubo mem [-h] [--json] [--out FILE] [--in FILE] [PLUGIN [OPTIONS]] "
              "{read ADDR LENGTH | write ADDR [HEX]}",
        description="Read LENGTH bytes at ADDR (shown as a hex dump, or written raw with --out), or write\n"
                    "bytes given as HEX ('de ad be ef') or from --in FILE.",
    )
    p.add_argument("words", nargs="+", metavar="[PLUGIN [OPTIONS]] read ADDR LENGTH | write ADDR [HEX]",
                   help=f"PLUGIN: {PLUGIN_HELP}. OPTIONS: {OPTIONS_HELP}")
    p.add_argument("--out", metavar="FILE", help="read: write the bytes raw to FILE ('-': standard output)")
    p.add_argument("--in", dest="input", metavar="FILE", help="write: take the bytes from FILE ('-': standard input)")

    p = _subcommand(sub, "trigger", "fire a trigger", "nubo trigger simulator '' 3 0", cmd_trigger, parents)
    _add_target(p)
    p.add_argument("addr", type=u32, metavar="ADDR", help="the trigger's address")
    p.add_argument("bit", type=i32, metavar="BIT", help="the bit to pulse")

    p = _subcommand(
        sub, "capture", "capture a stream to a .npy or raw file with a JSON sidecar",
        "nubo capture simulator 'block_size=65536 rate=100' --seconds 2 --out capture.npy", cmd_capture, parents,
        description=(
            "Capture a stream to FILE: a .npy file (a one-dimensional uint8 array) when FILE ends in .npy,\n"
            "raw bytes otherwise, with a JSON sidecar FILE.json (sizes, counts, drops, options, device,\n"
            "start time, version). Both are written under temporary names and renamed at the end:\n"
            "each is whole or absent; Ctrl-C leaves nothing behind. Exits with 1 when events were dropped\n"
            "(queue overflow) unless --accept-drops is given; the files are kept either way."
        ),
    )
    _add_target(p)
    limit = p.add_mutually_exclusive_group(required=True)
    limit.add_argument("--seconds", type=seconds, help="capture for this long")
    limit.add_argument("--blocks", type=positive_int, help="capture this many blocks")
    p.add_argument("--out", required=True, metavar="FILE",
                   help="the file to write (.npy, or raw for any other name); '-': raw bytes to standard output, "
                        "without a sidecar, the report going to standard error")
    p.add_argument("--accept-drops", action="store_true", help="exit with 0 even if events were dropped")
    _add_stream_settings(p)

    p = _subcommand(sub, "rate", "measure a stream's throughput and overflow reports",
                    "nubo rate simulator 'block_size=65536 rate=0' --seconds 3", cmd_rate, parents,
                    description="Stream for a while without keeping the data, and report bytes and blocks per\n"
                                "second and the overflow reports: how fast data reach Python from this device.")
    _add_target(p)
    p.add_argument("--seconds", type=seconds, default=2.0, help="how long to stream (default 2)")
    _add_stream_settings(p)
    return parser


# --- main -------------------------------------------------------------------------------------------


class _Formatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        return f"{record.name}: {record.levelname.lower()}: {super().format(record)}"


def _configure_logging(debug: bool) -> None:
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(_Formatter("%(message)s"))
    for logger in (log, route_errors_to_logging()):
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG if debug else logging.INFO)
        logger.propagate = False


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the ``nubo`` command with ``argv`` (default: the process's arguments) and returns its exit code."""
    parser = build_parser()
    args = parser.parse_args(argv)
    debug = bool(getattr(args, "debug", False))
    if args.cmakedir:
        print(plugins.cmake_dir())
        return EXIT_OK
    if not hasattr(args, "handler"):
        parser.print_usage(sys.stderr)
        print("nubo: error: name a command, or see nubo --help", file=sys.stderr)
        return EXIT_USAGE
    _configure_logging(debug)
    try:
        code: int = args.handler(args)
        sys.stdout.flush()
        return code
    except CommandError as error:
        print(f"nubo: error: {error}", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt:
        print("nubo: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of our output went away: nothing more to say to it.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILED
    except Exception as error:
        if debug:
            traceback.print_exc()
        else:
            print(f"nubo: unexpected error: {type(error).__name__}: {error} (rerun with --debug for the traceback)",
                  file=sys.stderr)
        return EXIT_FAILED
