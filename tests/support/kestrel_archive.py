#!/usr/bin/env python3
"""Reads one of the analytics SDK's Library files with plistlib and prints what it holds as JSON.

A saved-sessions file prints {"kind": "saved", "blocks": [hex, ...]}; a current-session file
prints {"kind": "session", "class": ..., "values": [[key, value], ...], "objects": {...}} with the
plain keys in their stored order, dates as seconds since 1970 and data as hex.
"""
import datetime
import json
import plistlib
import sys


def plain(value):
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=datetime.timezone.utc)
        return value.timestamp()
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def entry(obj):
    return {
        "class": obj["$class"],
        "values": [[k, plain(v)] for k, v in obj.get("$values", {}).items()],
        "objects": {k: [entry(o) for o in v] if isinstance(v, list) else entry(v)
                    for k, v in obj.get("$objects", {}).items()},
    }


def main():
    with open(sys.argv[1], "rb") as f:
        archive = plistlib.load(f)
    if archive.get("$archiver") != "QuillanKeyedArchive":
        sys.exit("not a keyed archive")
    values, objects = archive.get("$values", {}), archive.get("$objects", {})
    if "root" in values:
        root = values["root"]
        if isinstance(root, list):
            print(json.dumps({"kind": "saved", "blocks": [b.hex() for b in root]}))
        else:
            print(json.dumps({"kind": "value", "value": plain(root)}))
    else:
        result = entry(objects["root"])
        result["kind"] = "session"
        print(json.dumps(result))


main()
