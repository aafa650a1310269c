"""Turns the wheel that `pip wheel .` builds into one that installs anywhere.

Usage: repair_wheel.py WHEEL OUT_DIR PLATFORM   (patchelf and auditwheel on PATH)

1. `auditwheel repair` copies every library outside the manylinux policy
   that an ELF file of the wheel needs into `pynubo_device.libs/`, renames
   it, points each file's RPATH there, and tags the wheel PLATFORM (for
   example manylinux_2_34_x86_64); it fails if a file needs a newer C or
   C++ runtime than PLATFORM allows.
2. Files under `<name>.data/data/` (plug-ins in `lib/nubo/plugins`) install
   into the environment's data folder (sys.prefix for a venv), not into
   site-packages, and where one lands relative to the other depends on the
   install scheme: an RPATH from the data folder into `pynubo_device.libs/`
   is right inside the wheel but wrong once installed. Such files get their
   libraries from `<name>.data/data/lib/nubo/libs/` instead, which always
   installs beside them; copies no file in site-packages still needs are
   dropped from `pynubo_device.libs/`.
3. `auditwheel show` must then find no library outside the policy; prints
   the wheel's name, tag and size.
"""

from __future__ import annotations

import base64
import csv
import hashlib
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import zipfile

DATA_LIBS = pathlib.PurePosixPath("lib/nubo/libs")


def is_elf(path: pathlib.Path) -> bool:
    with path.open("rb") as file:
        return file.read(4) == b"\x7fELF"


def patchelf(*args: str) -> str:
    return subprocess.run(["patchelf", *args], check=True, capture_output=True, text=True).stdout


def needed(path: pathlib.Path) -> list[str]:
    return patchelf("--print-needed", str(path)).split()


def closure(names: list[str], libs: pathlib.Path) -> set[str]:
    """The libraries in `libs` that `names` need, directly or through one another."""
    found: set[str] = set()
    todo = [name for name in names if (libs / name).is_file()]
    while todo:
        name = todo.pop()
        if name not in found:
            found.add(name)
            todo += [dep for dep in needed(libs / name) if (libs / dep).is_file()]
    return found


def relocate_data_files(root: pathlib.Path) -> None:
    """Step 2 above, on the unpacked wheel at `root`."""
    libs = next(root.glob("*.libs"), None)
    data = next(root.glob("*.data"), None)
    if libs is None or data is None or not (data / "data").is_dir():
        return
    data_files = [p for p in (data / "data").rglob("*") if p.is_file() and is_elf(p)]
    moved: set[str] = set()
    for path in data_files:
        wanted = closure(needed(path), libs)
        if not wanted:
            continue
        target = data / "data" / DATA_LIBS
        target.mkdir(parents=True, exist_ok=True)
        for name in wanted:
            shutil.copy2(libs / name, target / name)
        moved |= wanted
        # Keep the RPATH entries that do not lead into the `.libs` folder.
        old = [entry for entry in patchelf("--print-rpath", str(path)).strip().split(":")
               if entry and libs.name not in entry]
        new = "$ORIGIN/" + os.path.relpath(target, path.parent)
        patchelf("--remove-rpath", str(path))
        patchelf("--force-rpath", "--set-rpath", ":".join([*old, new]), str(path))
    if not moved:
        return
    # What files in site-packages still need stays in `.libs`.
    others = [p for p in root.rglob("*") if p.is_file() and data not in p.parents and libs not in p.parents
              and is_elf(p)]
    still_needed = closure([name for p in others for name in needed(p)], libs)
    for name in moved - still_needed:
        (libs / name).unlink()
    if not any(libs.iterdir()):
        libs.rmdir()


def record_line(root: pathlib.Path, path: pathlib.Path) -> list[str]:
    content = path.read_bytes()
    digest = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=").decode()
    return [path.relative_to(root).as_posix(), f"sha256={digest}", str(len(content))]


def pack(root: pathlib.Path, wheel: pathlib.Path) -> None:
    """Zips the unpacked wheel at `root` with a new RECORD, .dist-info last."""
    dist_info = next(root.glob("*.dist-info"))
    record = dist_info / "RECORD"
    files = sorted((p for p in root.rglob("*") if p.is_file() and p != record),
                   key=lambda p: (dist_info in p.parents, p.relative_to(root).as_posix()))
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerows(record_line(root, p) for p in files)
    writer.writerow([record.relative_to(root).as_posix(), "", ""])
    record.write_text(text.getvalue())
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for path in [*files, record]:
            archive.write(path, path.relative_to(root).as_posix())


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__.splitlines()[2], file=sys.stderr)
        return 2
    source, out_dir, platform = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
    out_dir.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        repair = subprocess.run(["auditwheel", "repair", "--plat", platform, "-w", str(work / "repaired"), str(source)],
                                capture_output=True, text=True)
        if repair.returncode != 0:
            print(repair.stdout, repair.stderr, sep="", file=sys.stderr)
            return repair.returncode
        repaired = next((work / "repaired").glob("*.whl"))
        root = work / "tree"
        with zipfile.ZipFile(repaired) as archive:
            archive.extractall(root)
        for info in zipfile.ZipFile(repaired).infolist():  # keep the modes (executables, scripts)
            mode = info.external_attr >> 16
            if mode and (root / info.filename).is_file():
                (root / info.filename).chmod(mode & 0o7777)
        relocate_data_files(root)
        wheel = out_dir / repaired.name
        pack(root, wheel)

    report = json.loads(subprocess.run(["auditwheel", "show", "--json", str(wheel)], check=True,
                                       capture_output=True, text=True).stdout)
    external = report.get("external_libs") or {}
    if external:
        print(f"{wheel}: still needs libraries outside the policy: {sorted(external)}", file=sys.stderr)
        return 1
    print(f"{wheel.name}: tag {report['overall_tag']}, {wheel.stat().st_size} bytes, "
          "no library needed beyond the policy")
    return 0


if __name__ == "__main__":
    sys.exit(main())
