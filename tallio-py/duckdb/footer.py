# Appends DuckDB's extension metadata to a built extension, making it loadable by LOAD.
#   python footer.py IN OUT PLATFORM C_API_VERSION EXTENSION_VERSION
# DuckDB reads the last 512 bytes of the file: a 24-byte section header, eight 32-byte
# fields (stored last to first: three unused, the ABI type, the extension's version, the C
# API version it was built for, the platform as PRAGMA platform names it, the magic "4"),
# then a 256-byte signature, all zeros for an unsigned extension.
import os
import sys


def field(text):
    data = text.encode("ascii")
    if len(data) > 32:
        raise SystemExit(f"footer.py: {text!r} is longer than 32 bytes")
    return data + b"\0" * (32 - len(data))


def main(argv):
    source, target, platform, api_version, version = argv[1:]
    fields = ["", "", "", "C_STRUCT", version, api_version, platform, "4"]
    with open(source, "rb") as f:
        library = f.read()
    footer = b"\0\x93\x04\x10duckdb_signature\x80\x04" + b"".join(map(field, fields))
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    partial = target + ".part"
    with open(partial, "wb") as f:
        f.write(library + footer + b"\0" * 256)
    os.replace(partial, target)  # whole or not at all


if __name__ == "__main__":
    main(sys.argv)
