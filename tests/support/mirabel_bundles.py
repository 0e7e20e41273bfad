#!/usr/bin/env python3
"""Zip archives for the Mirabel ad tests and the demo, made with python's zipfile.

    mirabel_bundles.py OUT.zip LAYOUT [OUT.zip LAYOUT ...]
        Writes the archive each LAYOUT (JSON text, see make()) describes to the OUT.zip before it.

A LAYOUT is an object:
    "entries":  a list of members, in order, each {"name": ...} and one of
                  "text": str             a file holding the text (UTF-8)
                  "plist": object         a file holding the object as an XML property list
                  "zeros": n              a file of n zero bytes, written in pieces (zip64 when large)
                  "symlink": target       a symbolic-link member pointing at target
                  "dir": true             a folder member (the name should end in "/")
                  "raw": hex              a file holding these bytes
                "repeat": {"count": n, "name": "f%d.txt", "text": "x"} adds n such files
                          ({"count": n, "name": "d%d/", "dir": true} adds n folders).
                "chains": {"count": k, "depth": n} adds k members "c<i>/d/d/.../f": each a file
                          at the end of a chain of n folders (one name of about 2n bytes).
    "folder":   a folder name; every entry name is put below it (the usual bundle layout).
    "macosx":   true adds "__MACOSX/<folder>/._Info.plist", as archives made on desktops carry.
    "store":    true stores members uncompressed (default: deflated at level 1).
    "truncate": n keeps only the first n bytes of the finished archive (a cut download).
    "badcrc":   true gives the last member a wrong CRC-32 (a damaged archive that inflates whole).
"""

import io
import json
import plistlib
import stat
import struct
import sys
import zipfile


def _info(name, store):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
    info.compress_type = zipfile.ZIP_STORED if store else zipfile.ZIP_DEFLATED
    info.create_system = 3  # made on a Unix system: the mode bits below count
    info.external_attr = (stat.S_IFREG | 0o644) << 16
    return info


def make(layout):
    """The archive's bytes."""
    store = bool(layout.get("store"))
    prefix = (layout["folder"].rstrip("/") + "/") if layout.get("folder") else ""
    entries = list(layout.get("entries", []))
    repeat = layout.get("repeat")
    if repeat:
        entries += [{"name": repeat["name"] % i, "dir": True} if repeat.get("dir") else
                    {"name": repeat["name"] % i, "text": repeat.get("text", "")} for i in range(repeat["count"])]
    chains = layout.get("chains")
    if chains:
        entries += [{"name": "/".join(["c%d" % i] + ["d"] * (chains["depth"] - 1) + ["f"]), "text": "x"}
                    for i in range(chains["count"])]
    if layout.get("macosx") and prefix:
        entries.append({"name": "__MACOSX/" + prefix + "._Info.plist", "raw": "00051607", "bare": True})
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_STORED if store else zipfile.ZIP_DEFLATED,
                         compresslevel=None if store else 1, allowZip64=True) as archive:
        for entry in entries:
            name = entry["name"] if entry.get("bare") else prefix + entry["name"]
            info = _info(name, store)
            if "symlink" in entry:
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                archive.writestr(info, entry["symlink"])
            elif entry.get("dir"):
                info.external_attr = ((stat.S_IFDIR | 0o755) << 16) | 0x10
                archive.writestr(info, b"")
            elif "zeros" in entry:
                left = int(entry["zeros"])
                chunk = bytes(1024 * 1024)
                with archive.open(info, "w", force_zip64=left >= 0xFFFFFFFF) as member:
                    while left > 0:
                        piece = min(left, len(chunk))
                        member.write(chunk[:piece])
                        left -= piece
            elif "plist" in entry:
                archive.writestr(info, plistlib.dumps(entry["plist"]))
            elif "raw" in entry:
                archive.writestr(info, bytes.fromhex(entry["raw"]))
            else:
                archive.writestr(info, entry.get("text", "").encode("utf-8"))
    data = out.getvalue()
    if layout.get("badcrc") and entries:
        # The CRC stands in the member's local header and in the central directory.
        crc = zipfile.ZipFile(io.BytesIO(data)).infolist()[-1].CRC
        data = data.replace(struct.pack("<I", crc), struct.pack("<I", crc ^ 0xFFFFFFFF))
    if "truncate" in layout:
        data = data[:int(layout["truncate"])]
    return data


def main():
    if len(sys.argv) < 3 or len(sys.argv) % 2 == 0:
        sys.exit(__doc__)
    for out, layout in zip(sys.argv[1::2], sys.argv[2::2]):
        with open(out, "wb") as f:
            f.write(make(json.loads(layout)))


if __name__ == "__main__":
    main()
