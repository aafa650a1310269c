"""Where pynubo_device's error reports go.

The extension module reports one kind of trouble itself: a stream callback
that raised ("Error in callback: ..." with the exception and its
traceback). By default such a report is written to standard error, never to
standard output. After :func:`route_errors_to_logging` it goes to Python's
logging instead, as an ERROR record of the logger ``"pynubo_device"``, where
handlers, levels and filters decide what becomes of it.
"""

from __future__ import annotations

import logging

LOGGER_NAME = "pynubo_device"
"""The logger that receives the module's error reports once routed."""


def route_errors_to_logging() -> logging.Logger:
    """Sends pynubo_device's error reports to Python's logging from now on.

    From this call on, each report becomes one ERROR record of the logger
    ``"pynubo_device"``, whose message is the report's text; before it, and
    without it, reports go to standard error. Each report goes one way only,
    also while the interpreter exits: reports made after logging has shut
    down go to standard error.

    The switch is the logger itself: the module routes reports to logging as
    soon as a logger of that name exists, so ``logging.getLogger("pynubo_device")``
    anywhere in the program has the same effect. (A logger made only for a
    child name, such as ``"pynubo_device.x"``, does not.) There is no switch
    back; to silence the reports, configure the logger (for example
    ``logger.disabled = True``, or a level above ERROR).

    With no handler configured anywhere, logging's last-resort handler
    still prints ERROR records to standard error, so nothing is lost by
    routing alone.

    Returns:
        The logger ``"pynubo_device"``, to configure as you like.

    Threads:
        Records are emitted on the stream's consumer thread with the
        interpreter lock held; handlers should be quick, as the stream waits
        for them.
    """
    return logging.getLogger(LOGGER_NAME)
