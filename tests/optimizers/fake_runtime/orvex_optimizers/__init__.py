"""Our stand-in for the optimizer runtime package: what the manager's installation proves."""

from importlib import metadata as _metadata

try:
    __version__ = _metadata.version("orvex-optimizers")
except _metadata.PackageNotFoundError:  # run from the source folder
    __version__ = "0+source"
