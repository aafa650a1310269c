"""Companion package of pynubo_device: finding plug-ins, logging, the ``nubo`` command.

- :func:`find_plugin`, :func:`simulator_path`, :func:`plugin_dir`,
  :func:`list_plugins`: where device manager plug-ins are, to pass to
  ``pynubo_device.get_device_manager``.
- :func:`cmake_dir`: the installed CMake package, for building plug-ins.
- :func:`route_errors_to_logging`: send the module's error reports to
  Python's logging instead of standard error.
- ``nubo`` / ``python -m nubo``: the command-line tool (see ``nubo --help``).

Importing this package loads neither the extension module nor any plug-in.
"""

from ._version import __version__
from .logs import route_errors_to_logging
from .plugins import PLUGIN_PATH_VARIABLE, Plugin, cmake_dir, find_plugin, list_plugins, plugin_dir, simulator_path

__all__ = [
    "PLUGIN_PATH_VARIABLE",
    "Plugin",
    "__version__",
    "cmake_dir",
    "find_plugin",
    "list_plugins",
    "plugin_dir",
    "route_errors_to_logging",
    "simulator_path",
]
