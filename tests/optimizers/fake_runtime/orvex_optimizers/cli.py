"""Command line of the stand-in runtime: --version and --help, both without any network, and
`gepa service` (see service.py) and `gepa run` (see run.py)."""

import sys

from orvex_optimizers import __version__

USAGE = """usage: orvex-optimizers [--version] [--help] <command> ...

commands: gepa service --db PATH --bind HOST:PORT
          gepa run --config FILE

Local optimizer runtime (test stand-in).
"""


def main(argv=None):
    args = list(sys.argv[1:] if argv is None else argv)
    if not args or args[0] in ("--help", "-h"):
        sys.stdout.write(USAGE)
        return 0
    if args[0] == "--version":
        print(f"orvex-optimizers {__version__}")
        return 0
    if args[:2] == ["gepa", "service"]:
        from orvex_optimizers.service import serve

        return serve(args[2:], __version__)
    if args[:2] == ["gepa", "run"]:
        from orvex_optimizers.run import run

        return run(args[2:])
    sys.stderr.write(f"orvex-optimizers: unknown command {args[0]!r}\n")
    return 2


if __name__ == "__main__":
    sys.exit(main())
