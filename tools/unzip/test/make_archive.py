"""Writes ZIP archives described by JSON on standard input (one object, or
a list of them to write many in one run), hostile ones
included: Unix file types and modes, link targets, and header fields
patched after writing (encryption flag, a declared size that lies, a
flipped data byte) that the zipfile module would never write itself.

{"path": "...", "comment": "...", "entries": [
  {"name": "...", "kind": "file|dir|symlink|fifo|char|block|socket",
   "mode": 0o644, "data": "text", "base64": "...", "zeros": n, "random": n,
   "compress": "stored|deflated", "date": [2024, 5, 6, 7, 8, 10],
   "encrypted": true, "declared_size": n, "corrupt": true},
  {"bulk": "prefix", "count": n}]}
"""
import base64
import json
import os
import random
import struct
import sys
import zipfile

KINDS = {
    "file": 0o100000, "dir": 0o040000, "symlink": 0o120000,
    "fifo": 0o010000, "char": 0o020000, "block": 0o060000,
    "socket": 0o140000,
}
DEFAULT_MODES = {"dir": 0o755, "symlink": 0o777}
CENTRAL_SIGNATURE = b"PK\x01\x02"


def contents(entry):
    if "zeros" in entry:
        return bytes(entry["zeros"])
    if "base64" in entry:
        return base64.b64decode(entry["base64"])
    if "random" in entry:
        return random.Random(entry["name"]).randbytes(entry["random"])
    return entry.get("data", "").encode("utf-8", "surrogateescape")


def add_entry(archive, entry):
    kind = entry.get("kind", "file")
    info = zipfile.ZipInfo(entry["name"], tuple(entry.get("date", (2024, 5, 6, 7, 8, 10))))
    info.create_system = 3
    mode = entry.get("mode", DEFAULT_MODES.get(kind, 0o644))
    info.external_attr = (KINDS[kind] | mode) << 16
    if kind == "dir":
        info.external_attr |= 0x10
    stored = entry.get("compress", "deflated") == "stored"
    info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    archive.writestr(info, contents(entry))


def add_bulk(archive, entry):
    for i in range(entry["count"]):
        info = zipfile.ZipInfo("%s%d" % (entry["bulk"], i), (2024, 5, 6, 7, 8, 10))
        info.create_system = 3
        info.external_attr = 0o100644 << 16
        archive.writestr(info, b"")


def central_records(data, start):
    """Offsets of the central directory records, in archive order."""
    offsets = []
    at = start
    while data[at:at + 4] == CENTRAL_SIGNATURE:
        offsets.append(at)
        name, extra, comment = struct.unpack_from("<HHH", data, at + 28)
        at += 46 + name + extra + comment
    return offsets


def patch(path, described):
    with zipfile.ZipFile(path) as archive:
        start = archive.start_dir
        infos = archive.infolist()
    data = bytearray(open(path, "rb").read())
    records = central_records(data, start)
    index = 0
    for entry in described:
        if "bulk" in entry:
            index += entry["count"]
            continue
        info, central = infos[index], records[index]
        index += 1
        local = info.header_offset
        if entry.get("encrypted"):
            data[local + 6] |= 1
            data[central + 8] |= 1
        if "declared_size" in entry:
            struct.pack_into("<I", data, local + 22, entry["declared_size"])
            struct.pack_into("<I", data, central + 24, entry["declared_size"])
        if entry.get("corrupt"):
            name, extra = struct.unpack_from("<HH", data, local + 26)
            begin = local + 30 + name + extra
            data[begin + info.compress_size // 2] ^= 0x55
    open(path, "wb").write(data)


def write(described):
    entries = described["entries"]
    with zipfile.ZipFile(described["path"], "w") as archive:
        if "comment" in described:
            archive.comment = described["comment"].encode()
        for entry in entries:
            if "bulk" in entry:
                add_bulk(archive, entry)
            else:
                add_entry(archive, entry)
    if any(e.get("encrypted") or "declared_size" in e or e.get("corrupt") for e in entries):
        patch(described["path"], entries)
    os.chmod(described["path"], 0o600)


def main():
    described = json.load(sys.stdin)
    for archive in described if isinstance(described, list) else [described]:
        write(archive)


main()
