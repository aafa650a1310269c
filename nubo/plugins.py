"""Finding device manager plug-ins and the files installed for plug-in authors.

An installation puts its files under the environment's data folder (the
prefix of a venv): plug-ins in ``lib/nubo/plugins``, the C++ headers in
``include/nubo`` and the CMake package in ``lib/cmake/nubo``. Plug-ins are
looked up along the folders of the ``NUBO_PLUGIN_PATH`` environment variable
first, then in the installed folder. A plug-in's short name is its file name
without the ``libnubo_`` prefix and the ``.so`` suffix: ``"simulator"`` is
``libnubo_simulator.so``.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib
import sysconfig

PLUGIN_PATH_VARIABLE = "NUBO_PLUGIN_PATH"
"""The environment variable with extra plug-in folders, separated by os.pathsep."""

_PREFIX = "libnubo_"
_SUFFIX = ".so"


def _data_dir() -> pathlib.Path:
    """The data folder of the installation scheme that this package was installed with.

    That is the environment's data folder (``sysconfig.get_path("data")``,
    the prefix of a venv) for an ordinary install, and the user base for
    ``pip install --user``. Outside an installation (a source checkout), the
    environment's data folder.
    """
    here = pathlib.Path(__file__).resolve().parent.parent
    for scheme in sysconfig.get_scheme_names():
        try:
            paths = sysconfig.get_paths(scheme)
        except KeyError:  # a scheme that needs variables this platform lacks
            continue
        libs = {paths.get("purelib"), paths.get("platlib")}
        if any(lib and pathlib.Path(lib).resolve() == here for lib in libs) and "data" in paths:
            return pathlib.Path(paths["data"])
    return pathlib.Path(sysconfig.get_path("data"))


def plugin_dir() -> pathlib.Path:
    """Returns the folder where installed plug-ins live.

    Returns:
        ``<data>/lib/nubo/plugins``, where ``<data>`` is the environment's data
        folder (``sys.prefix`` in a venv). The folder need not exist.
    """
    return _data_dir() / "lib" / "nubo" / "plugins"


def cmake_dir() -> pathlib.Path:
    """Returns the folder of the installed CMake package ``nubo``.

    Pass it to CMake as ``-Dnubo_DIR=...`` (``nubo --cmakedir`` prints it) so
    that ``find_package(nubo)`` finds the headers that plug-ins build against.

    Returns:
        ``<data>/lib/cmake/nubo``, beside :func:`plugin_dir`. The folder need
        not exist.
    """
    return _data_dir() / "lib" / "cmake" / "nubo"


def search_path() -> list[pathlib.Path]:
    """Returns the folders that plug-ins are looked up in, in order.

    Returns:
        The non-empty entries of ``NUBO_PLUGIN_PATH`` (split at os.pathsep),
        then :func:`plugin_dir`.
    """
    extra = os.environ.get(PLUGIN_PATH_VARIABLE, "")
    return [pathlib.Path(entry) for entry in extra.split(os.pathsep) if entry] + [plugin_dir()]


def plugin_file_name(name: str | os.PathLike[str]) -> str:
    """Returns the file name that a plug-in name stands for.

    Args:
        name: A short name (``"simulator"``) or a file name
            (``"libnubo_simulator.so"``).

    Returns:
        The file name: ``libnubo_<name>.so`` for a short name, the name itself
        for a name that ends in ``.so``.

    Raises:
        ValueError: name is empty or contains a folder.
    """
    text = os.fspath(name)
    if not text or os.sep in text or (os.altsep and os.altsep in text) or text in (".", ".."):
        raise ValueError(f"a plug-in name is a short name or a file name, not a path: {text!r}")
    return text if text.endswith(_SUFFIX) else f"{_PREFIX}{text}{_SUFFIX}"


def short_name(path: str | os.PathLike[str]) -> str:
    """Returns a plug-in's short name: ``libnubo_simulator.so`` gives ``simulator``.

    A file that does not follow the ``libnubo_<name>.so`` pattern keeps its
    file name.
    """
    file_name = pathlib.Path(path).name
    if file_name.startswith(_PREFIX) and file_name.endswith(_SUFFIX) and len(file_name) > len(_PREFIX + _SUFFIX):
        return file_name[len(_PREFIX) : -len(_SUFFIX)]
    return file_name


def find_plugin(name: str | os.PathLike[str]) -> pathlib.Path:
    """Finds an installed plug-in by name.

    Looks in the folders of ``NUBO_PLUGIN_PATH``, in order, then in
    :func:`plugin_dir`; the first file found wins.

    Args:
        name: A short name (``"simulator"``) or a file name
            (``"libnubo_simulator.so"``). A path is not a name: pass it to
            ``pynubo_device.get_device_manager`` directly.

    Returns:
        The plug-in's path, absolute.

    Raises:
        FileNotFoundError: No folder has the plug-in; the message lists the
            folders searched.
        ValueError: name is empty or contains a folder.
    """
    file_name = plugin_file_name(name)
    folders = search_path()
    for folder in folders:
        candidate = folder / file_name
        if candidate.is_file():
            return candidate.absolute()
    searched = os.pathsep.join(str(folder) for folder in folders)
    raise FileNotFoundError(
        f"plug-in {os.fspath(name)!r} ({file_name}) not found in {PLUGIN_PATH_VARIABLE} or the installed "
        f"folder; searched: {searched}"
    )


def simulator_path() -> pathlib.Path:
    """Returns the path of the simulator plug-in, which installs with the package.

    The same as ``find_plugin("simulator")``: a simulator in a folder of
    ``NUBO_PLUGIN_PATH`` comes before the installed one.

    Raises:
        FileNotFoundError: No simulator was found.
    """
    return find_plugin("simulator")


@dataclasses.dataclass(frozen=True)
class Plugin:
    """A plug-in file found along the search path.

    Attributes:
        name: The short name (see :func:`short_name`).
        path: The file, absolute.
        shadowed_by: The file that :func:`find_plugin` picks for the same file
            name, when that is another one (an earlier folder has it);
            otherwise None.
    """

    name: str
    path: pathlib.Path
    shadowed_by: pathlib.Path | None = None


def list_plugins() -> list[Plugin]:
    """Lists the plug-in files (``*.so``) along the search path, without loading them.

    Returns:
        The plug-ins in search order: folder by folder, by file name within a
        folder. A file name that an earlier folder also has is listed with
        ``shadowed_by`` set. Folders that do not exist are skipped.
    """
    found: list[Plugin] = []
    first: dict[str, pathlib.Path] = {}
    for folder in search_path():
        try:
            files = sorted(p for p in folder.iterdir() if p.name.endswith(_SUFFIX) and p.is_file())
        except OSError:  # missing or unreadable folder
            continue
        for file in files:
            path = file.absolute()
            if path in first.values():  # the same folder twice on the path
                continue
            winner = first.setdefault(file.name, path)
            found.append(Plugin(short_name(file), path, None if winner == path else winner))
    return found
