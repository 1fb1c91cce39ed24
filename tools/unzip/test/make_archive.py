"""Writes ZIP archives described by JSON on standard input (one object, or
a list of them to write many in one run), hostile ones
included: Unix file types and modes, link targets, and header fields
patched after writing (encryption flag, a declared size that lies, a
flipped data byte) that the zipfile module would never write itself.

{"path": "...", "comment": "...", "zip64": true, "entries": [
  {"name": "...", "kind": "file|dir|symlink|fifo|char|block|socket",
   "mode": 0o644, "data": "text", "base64": "...", "zeros": n, "random": n,
   "compress": "stored|deflated", "date": [2024, 5, 6, 7, 8, 10],
   "system": "dos", "embed": "name of another stored entry",
   "encrypted": true, "declared_size": n, "corrupt": true,
   "central_name": "...", "local_name": "...", "offset_of": "name",
   "offset_into": "name"},
  {"bulk": "prefix", "count": n, "kind": "file|symlink", "data": "..."}]}

"zip64" writes the 64-bit end records even for a small archive. "system":
"dos" writes an entry as a non-Unix zipper does, with no Unix mode.
"embed" makes a stored entry's data the local header and data of another
entry. The rest patch the written archive: "central_name" and
"local_name" rename the entry (same length) in its central record or its
local header only; "offset_of" points the entry's central record at the
local header of another entry, "offset_into" at the data of another.
"""
import base64
import io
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


def entry_info(entry):
    kind = entry.get("kind", "file")
    info = zipfile.ZipInfo(entry["name"], tuple(entry.get("date", (2024, 5, 6, 7, 8, 10))))
    if entry.get("system") == "dos":
        info.create_system = 0
        info.external_attr = 0x10 if kind == "dir" else 0x20
    else:
        info.create_system = 3
        mode = entry.get("mode", DEFAULT_MODES.get(kind, 0o644))
        info.external_attr = (KINDS[kind] | mode) << 16
        if kind == "dir":
            info.external_attr |= 0x10
    stored = entry.get("compress", "deflated") == "stored"
    info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    return info


def local_bytes(entry):
    """The local header and data that the entry gets in any archive."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr(entry_info(entry), contents(entry))
    with zipfile.ZipFile(io.BytesIO(buffer.getvalue())) as archive:
        start = archive.start_dir
    return buffer.getvalue()[:start]


def add_entry(archive, entry, by_name):
    data = contents(entry)
    if "embed" in entry:
        data = local_bytes(by_name[entry["embed"]])
    archive.writestr(entry_info(entry), data)


def add_bulk(archive, entry):
    kind = entry.get("kind", "file")
    mode = DEFAULT_MODES.get(kind, 0o644)
    data = entry.get("data", "").encode()
    for i in range(entry["count"]):
        info = zipfile.ZipInfo("%s%d" % (entry["bulk"], i), (2024, 5, 6, 7, 8, 10))
        info.create_system = 3
        info.external_attr = (KINDS[kind] | mode) << 16
        archive.writestr(info, data)


def central_records(data, start):
    """Offsets of the central directory records, in archive order."""
    offsets = []
    at = start
    while data[at:at + 4] == CENTRAL_SIGNATURE:
        offsets.append(at)
        name, extra, comment = struct.unpack_from("<HHH", data, at + 28)
        at += 46 + name + extra + comment
    return offsets


def rename(data, at, name_field, name):
    old_length = struct.unpack_from("<H", data, at + name_field)[0]
    new = name.encode()
    assert len(new) == old_length, "a renamed entry keeps its name's length"
    begin = at + name_field + (46 - 28 if name_field == 28 else 30 - 26)
    data[begin:begin + old_length] = new


def data_start(data, local):
    name, extra = struct.unpack_from("<HH", data, local + 26)
    return local + 30 + name + extra


def patch(path, described):
    with zipfile.ZipFile(path) as archive:
        start = archive.start_dir
        infos = archive.infolist()
    data = bytearray(open(path, "rb").read())
    records = central_records(data, start)
    named = {}
    index = 0
    for entry in described:
        if "bulk" in entry:
            index += entry["count"]
            continue
        named[entry["name"]] = infos[index].header_offset
        index += 1
    index = 0
    for entry in described:
        if "bulk" in entry:
            index += entry["count"]
            continue
        info, central = infos[index], records[index]
        index += 1
        local = info.header_offset
        if "central_name" in entry:
            rename(data, central, 28, entry["central_name"])
        if "local_name" in entry:
            rename(data, local, 26, entry["local_name"])
        if "offset_of" in entry:
            struct.pack_into("<I", data, central + 42, named[entry["offset_of"]])
        if "offset_into" in entry:
            struct.pack_into("<I", data, central + 42, data_start(data, named[entry["offset_into"]]))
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


PATCHES = ("encrypted", "declared_size", "corrupt", "central_name", "local_name", "offset_of", "offset_into")


def write(described):
    entries = described["entries"]
    by_name = {e["name"]: e for e in entries if "name" in e}
    limit = zipfile.ZIP_FILECOUNT_LIMIT
    if described.get("zip64"):
        zipfile.ZIP_FILECOUNT_LIMIT = 0
    try:
        with zipfile.ZipFile(described["path"], "w") as archive:
            if "comment" in described:
                archive.comment = described["comment"].encode()
            for entry in entries:
                if "bulk" in entry:
                    add_bulk(archive, entry)
                else:
                    add_entry(archive, entry, by_name)
    finally:
        zipfile.ZIP_FILECOUNT_LIMIT = limit
    if any(p in e for e in entries for p in PATCHES):
        patch(described["path"], entries)
    os.chmod(described["path"], 0o600)


def main():
    described = json.load(sys.stdin)
    for archive in described if isinstance(described, list) else [described]:
        write(archive)


main()
