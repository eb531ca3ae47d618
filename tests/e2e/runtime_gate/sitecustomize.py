"""Holds the optimizer runtime's `gepa run` until a test opens its gate.

Python imports this module at start-up when its folder is on PYTHONPATH. In a process started
as `python -m orvex_optimizers.cli gepa run ...` it waits, before the run does anything, until
the file named by ORVEX_E2E_RUN_GATE exists (at most ten minutes), so a window test can watch a
run's visual follow it from its first events to its end. Every other process goes on at once.
"""

import os
import sys
import time


def _held():
    argv = list(getattr(sys, "orig_argv", []))
    if "orvex_optimizers.cli" not in argv:
        return False
    rest = argv[argv.index("orvex_optimizers.cli") + 1 :]
    return rest[:2] == ["gepa", "run"]


_gate = os.environ.get("ORVEX_E2E_RUN_GATE")
if _gate and _held():
    _deadline = time.monotonic() + 600
    while not os.path.exists(_gate) and time.monotonic() < _deadline:
        time.sleep(0.05)
