"""Builds the stand-in runtime into orvex_optimizers-{version}-py3-none-any.whl.

usage: build_wheel.py OUT_DIR VERSION

A wheel is a zip of the package, a dist-info folder (METADATA, WHEEL, entry_points.txt) and a
RECORD of every file with its digest; nothing is downloaded.
"""

import base64
import hashlib
import pathlib
import sys
import zipfile

HERE = pathlib.Path(__file__).resolve().parent


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main():
    out_dir = pathlib.Path(sys.argv[1])
    version = sys.argv[2]
    dist_info = f"orvex_optimizers-{version}.dist-info"
    files = {}
    for source in sorted((HERE / "orvex_optimizers").glob("*.py")):
        files[f"orvex_optimizers/{source.name}"] = source.read_bytes()
    files[f"{dist_info}/METADATA"] = (
        f"Metadata-Version: 2.1\nName: orvex-optimizers\nVersion: {version}\n"
        "Summary: Local optimizer runtime (test stand-in)\n"
    ).encode()
    files[f"{dist_info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: orvex-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    files[f"{dist_info}/entry_points.txt"] = b"[console_scripts]\norvex-optimizers = orvex_optimizers.cli:main\n"
    record = [record_line(name, data) for name, data in files.items()]
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()

    out_dir.mkdir(parents=True, exist_ok=True)
    wheel = out_dir / f"orvex_optimizers-{version}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    print(wheel)


if __name__ == "__main__":
    main()
