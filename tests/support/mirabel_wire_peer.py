#!/usr/bin/env python3
"""The tracking and ad servers' side of the Mirabel wire records, for the tests.

    mirabel_wire_peer.py THRIFT IDL fields
        Compares the classes generated from IDL with the field table below (ids, names, types);
        prints "ok", or one line per difference and exits 1.
    mirabel_wire_peer.py THRIFT IDL decode
        Reads lines "<Record> <hex bytes>" and answers each with one line of JSON:
        {"record", "errors": [...], "fields": {...}, "description": "..."}. "errors" lists every
        field header whose (id, type) the table does not have, found by walking the raw bytes;
        "fields" holds the fields the generated class decoded (records as objects); "description"
        is the record's description text built from the table.
    mirabel_wire_peer.py THRIFT IDL reply NAME...
        Prints the hex bytes of each scripted server reply named (see replies()), one a line.

THRIFT is the thrift compiler, which turns IDL into python classes in a scratch folder.
"""

import binascii
import importlib
import json
import os
import re
import subprocess
import sys
import tempfile

from thrift.protocol import TBinaryProtocol
from thrift.Thrift import TType
from thrift.transport import TTransport

# ---- The fields as the record tables give them -------------------------------------------------
# (id, name, type); a type is a scalar name, ("list", element), ("map", key, value) or a record name.

S, D, I16, I32, I64, B = "string", "double", "i16", "i32", "i64", "bool"


def L(element):
    return ("list", element)


def M(key, value):
    return ("map", key, value)


TABLE = {
    "Event": [
        (1, "eventID", S), (2, "key", S), (3, "time", S), (4, "conn", I32), (5, "countHr", I16),
        (6, "countDay", I16), (7, "countMon", I16), (8, "lat", D), (9, "lon", D), (10, "alt", D),
        (11, "uCount", I16), (12, "uDur", I16), (13, "uDict", M(S, S)), (14, "horizontalAccuracy", D),
        (15, "verticalAccuracy", D), (16, "stringValues", L("MMStringData")),
        (17, "numericValues", L("MMNumberData")), (18, "durationValues", L("MMNumberData")),
        (19, "direction", D), (20, "directionAccuracy", D),
    ],
    "AdEvent": [
        (1, "eventID", S), (2, "key", S), (3, "time", S), (4, "adID", S), (5, "conn", I32),
        (6, "lat", D), (7, "lon", D), (8, "alt", D), (9, "uCount", I16), (10, "uDur", I16),
        (11, "uDict", M(S, S)), (12, "horizontalAccuracy", D), (13, "verticalAccuracy", D),
        (14, "urlCounts", M(S, I16)), (15, "adExit", I32), (16, "countHr", I16), (17, "countDay", I16),
        (18, "countMon", I16), (19, "stringValues", L("MMStringData")),
        (20, "numericValues", L("MMNumberData")), (21, "breadcrumbs", L("MMAdEventBreadcrumb")),
        (22, "visitedAdEventLinks", L("MMAdEventURL")), (23, "durationValues", L("MMNumberData")),
        (24, "direction", D), (25, "directionAccuracy", D), (26, "adSlotName", S), (27, "adVersion", S),
        (28, "adChildAdID", S), (29, "adParentAdID", S), (30, "adIsAClone", I16),
    ],
    "Run": [
        (1, "id", S), (2, "appVersion", S), (3, "interval", I64), (4, "start", S), (5, "dur", I16),
        (6, "abEnd", B), (7, "first", B), (8, "firstHr", B), (9, "firstDay", B), (10, "firstMon", B),
        (11, "countHr", I16), (12, "countDay", I16), (13, "countMon", I16), (14, "adEvents", L("AdEvent")),
        (15, "events", L("Event")), (16, "systemVersion", S), (17, "rev", S),
    ],
    "BroadcastData": [
        (1, "time", S), (2, "locTrOn", B), (3, "locSrvOn", B), (4, "lat", D), (5, "lon", D), (6, "alt", D),
        (7, "horizontalAccuracy", D), (8, "verticalAccuracy", D), (9, "runs", L("Run")), (10, "rev", S),
    ],
    "ECActionResponse": [
        (1, "receivedEvents", L(S)), (2, "receivedAdEvents", L(S)), (3, "minBroadcastInterval", I32),
        (4, "broadcastURL", S), (5, "clientToken", S), (6, "appTok", S), (7, "devTok", S),
        (8, "debugMessage", S), (9, "userMessage", S), (10, "userMessageURL", S), (11, "shutdown", B),
        (12, "kill", B), (13, "dcEnabled", B), (14, "receivedRuns", L(S)), (15, "adInstructions", L(S)),
    ],
    "MMStringData": [(1, "key", S), (2, "value", S)],
    "MMNumberData": [(1, "key", S), (2, "value", D)],
    "MMAdEventURL": [(1, "id", I16), (2, "url", S), (3, "visitCount", I16)],
    "MMAdEventBreadcrumb": [(1, "urlID", I16), (2, "duration", D), (3, "viewStart", S)],
    "MMSlotZeroResponse": [(1, "adDownloads", L("MMAdDownload"))],
    "MMAdDownload": [
        (1, "adID", S), (2, "adVersion", I16), (3, "bundleURL", S), (4, "updates", L("MMAdUpdate")),
        (5, "adControlPlist", S), (6, "adControl", "MMAdControl"),
    ],
    "MMAdUpdate": [(1, "adVersion", I16), (2, "updateBundleURL", S)],
    "MMAdControl": [(1, "adControl", S)],
}

CODES = {S: TType.STRING, D: TType.DOUBLE, I16: TType.I16, I32: TType.I32, I64: TType.I64, B: TType.BOOL}


def code_of(kind):
    if isinstance(kind, tuple):
        return TType.LIST if kind[0] == "list" else TType.MAP
    return CODES.get(kind, TType.STRUCT)


# ---- Generated classes -------------------------------------------------------------------------

def load_types(thrift, idl):
    # Once imported the generated classes need their files no more: the scratch folder goes at
    # once, whichever way the peer ends later.
    with tempfile.TemporaryDirectory(prefix="mirabel-wire-") as out:
        subprocess.run([thrift, "--gen", "py", "-out", out, idl], check=True)
        sys.path.insert(0, out)
        try:
            return importlib.import_module("mirabel_wire.ttypes")
        finally:
            sys.path.remove(out)


def field_differences(types):
    problems = []
    for record, fields in TABLE.items():
        cls = getattr(types, record, None)
        if cls is None:
            problems.append("%s: no such record" % record)
            continue
        declared = {entry[0]: entry for entry in cls.thrift_spec if entry}
        if sorted(declared) != [f[0] for f in fields]:
            problems.append("%s: ids %s, expected %s" % (record, sorted(declared), [f[0] for f in fields]))
        for fid, name, kind in fields:
            entry = declared.get(fid)
            if entry is None:
                continue
            if entry[2] != name:
                problems.append("%s.%d: named %s, expected %s" % (record, fid, entry[2], name))
            if entry[1] != code_of(kind):
                problems.append("%s.%s: type %d, expected %d" % (record, name, entry[1], code_of(kind)))
            args = entry[3]
            if isinstance(kind, tuple) and kind[0] == "list":
                if args[0] != code_of(kind[1]):
                    problems.append("%s.%s: element type %d" % (record, name, args[0]))
            elif isinstance(kind, tuple):
                if args[0] != code_of(kind[1]) or args[2] != code_of(kind[2]):
                    problems.append("%s.%s: map types %d, %d" % (record, name, args[0], args[2]))
            elif code_of(kind) == TType.STRUCT and args[0].__name__ != kind:
                problems.append("%s.%s: holds %s" % (record, name, args[0].__name__))
    return problems


# ---- Raw walk: every field header must be one of the table's ------------------------------------

def walk(protocol, record, errors, path):
    fields = {f[0]: f for f in TABLE[record]}
    protocol.readStructBegin()
    while True:
        _, ftype, fid = protocol.readFieldBegin()
        if ftype == TType.STOP:
            break
        where = "%s.%d" % (path, fid)
        known = fields.get(fid)
        if known is None or code_of(known[2]) != ftype:
            errors.append("%s: unexpected field (id %d, type %d)" % (record, fid, ftype))
            protocol.skip(ftype)
        else:
            walk_value(protocol, known[2], ftype, errors, where)
        protocol.readFieldEnd()
    protocol.readStructEnd()


def walk_value(protocol, kind, ftype, errors, where):
    if isinstance(kind, tuple) and kind[0] == "list":
        etype, size = protocol.readListBegin()
        if etype != code_of(kind[1]):
            errors.append("%s: list element type %d" % (where, etype))
            for _ in range(size):
                protocol.skip(etype)
        else:
            for i in range(size):
                walk_value(protocol, kind[1], etype, errors, "%s[%d]" % (where, i))
        protocol.readListEnd()
    elif isinstance(kind, tuple):
        ktype, vtype, size = protocol.readMapBegin()
        if ktype != code_of(kind[1]) or vtype != code_of(kind[2]):
            errors.append("%s: map types %d, %d" % (where, ktype, vtype))
        for _ in range(size):
            protocol.skip(ktype)
            protocol.skip(vtype)
        protocol.readMapEnd()
    elif ftype == TType.STRUCT:
        walk(protocol, kind, errors, where)
    else:
        protocol.skip(ftype)


# ---- Decoded values and the description text ----------------------------------------------------

def to_json(kind, value):
    if value is None:
        return None
    if isinstance(kind, tuple) and kind[0] == "list":
        return [to_json(kind[1], v) for v in value]
    if isinstance(kind, tuple):
        return {k: to_json(kind[2], v) for k, v in value.items()}
    if kind in CODES:
        return value
    return {name: to_json(k, getattr(value, name)) for _, name, k in TABLE[kind]
            if getattr(value, name) is not None}


PLAIN = re.compile(r"^[A-Za-z0-9_./$:]*$")


def quoted(text):
    if PLAIN.match(text):
        return text
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\t", "\\t")
    return '"%s"' % escaped


def describe_value(kind, value):
    if isinstance(kind, tuple) and kind[0] == "list":
        if value is None:
            return "(null)"
        if kind[1] in CODES:
            items = [quoted(v) for v in value]
        else:
            items = [describe(kind[1], v) for v in value]
        return "(\n" + "".join("    %s%s\n" % (item, "," if i + 1 < len(items) else "")
                               for i, item in enumerate(items)) + ")"
    if isinstance(kind, tuple):
        if value is None:
            return "(null)"
        render = quoted if kind[2] == S else str
        return "{\n" + "".join("    %s = %s;\n" % (quoted(k), render(value[k])) for k in sorted(value)) + "}"
    if kind == S:
        return '"%s"' % ("(null)" if value is None else value)
    if kind == D:
        return "%f" % (value or 0.0)
    if kind == B:
        return "1" if value else "0"
    if kind in CODES:
        return "%d" % (value or 0)
    return "(null)" if value is None else describe(kind, value)


def describe(record, value):
    return "%s(%s)" % (record, ",".join("%s:%s" % (name, describe_value(kind, getattr(value, name)))
                                         for _, name, kind in TABLE[record]))


def decode_line(types, line):
    record, hexbytes = line.split(" ", 1) if " " in line else (line, "")
    data = binascii.unhexlify(hexbytes.strip())
    errors = []
    try:
        walk(TBinaryProtocol.TBinaryProtocol(TTransport.TMemoryBuffer(data)), record, errors, record)
    except Exception as e:  # noqa: BLE001 - a malformed record is reported, not fatal
        errors.append("walk failed: %s" % e)
    obj = getattr(types, record)()
    transport = TTransport.TMemoryBuffer(data)
    obj.read(TBinaryProtocol.TBinaryProtocol(transport))
    rest = len(data) - transport._buffer.tell()
    if rest:
        errors.append("%d bytes after the record" % rest)
    return {"record": record, "errors": errors, "fields": to_json(record, obj), "description": describe(record, obj)}


# ---- Scripted replies ------------------------------------------------------------------------

def encode(obj):
    transport = TTransport.TMemoryBuffer()
    obj.write(TBinaryProtocol.TBinaryProtocol(transport))
    return transport.getvalue()


def raw(build):
    """Bytes written field by field, for replies no generated class would write."""
    transport = TTransport.TMemoryBuffer()
    protocol = TBinaryProtocol.TBinaryProtocol(transport)
    protocol.writeStructBegin("reply")
    build(protocol)
    protocol.writeFieldStop()
    protocol.writeStructEnd()
    return transport.getvalue()


def replies(t):
    def unknown_and_mistyped(p):
        p.writeFieldBegin("x", TType.STRING, 99)          # an id the record does not have
        p.writeString("later version field")
        p.writeFieldEnd()
        p.writeFieldBegin("minBroadcastInterval", TType.STRING, 3)  # a known id, another type
        p.writeString("3600")
        p.writeFieldEnd()
        p.writeFieldBegin("extra", TType.LIST, 40)
        p.writeListBegin(TType.STRUCT, 1)
        p.writeStructBegin("x")
        p.writeFieldStop()
        p.writeStructEnd()
        p.writeListEnd()
        p.writeFieldEnd()
        p.writeFieldBegin("broadcastURL", TType.STRING, 4)
        p.writeString("http://127.0.0.1:9/event")
        p.writeFieldEnd()
        p.writeFieldBegin("shutdown", TType.BOOL, 11)
        p.writeBool(False)
        p.writeFieldEnd()

    def downloads_as_string(p):
        p.writeFieldBegin("adDownloads", TType.STRING, 1)
        p.writeString("not a list")
        p.writeFieldEnd()

    return {
        "response-full": encode(t.ECActionResponse(
            receivedEvents=["17", "18"], receivedAdEvents=["19"], minBroadcastInterval=600,
            broadcastURL="http://127.0.0.1:9/event", clientToken="CT1", appTok="AT1", devTok="DT1",
            debugMessage="debug %s %n", userMessage="2.4", userMessageURL="http://127.0.0.1:9/update",
            shutdown=False, kill=False, dcEnabled=True, receivedRuns=["300000000"],
            adInstructions=["expire:ad-1"])),
        "response-empty": encode(t.ECActionResponse()),
        "response-some": encode(t.ECActionResponse(receivedEvents=[], broadcastURL="http://127.0.0.1:9/event",
                                                   shutdown=True)),
        "response-unknown": raw(unknown_and_mistyped),
        "slotzero-full": encode(t.MMSlotZeroResponse(adDownloads=[
            t.MMAdDownload(adID="ad-1", adVersion=3, bundleURL="http://127.0.0.1:9/lib/ad-1.zip trailing",
                           updates=[t.MMAdUpdate(adVersion=4, updateBundleURL="http://127.0.0.1:9/u4.zip")],
                           adControlPlist="<plist><dict/></plist>", adControl=t.MMAdControl(adControl="c")),
            t.MMAdDownload(adID="ad-2", adVersion=1, bundleURL="http://127.0.0.1:9/lib/ad-2.zip"),
        ])),
        "slotzero-empty": encode(t.MMSlotZeroResponse()),
        "slotzero-downloads-as-string": raw(downloads_as_string),
    }


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    thrift, idl, command = sys.argv[1:4]
    types = load_types(thrift, idl)
    if command == "fields":
        problems = field_differences(types)
        print("\n".join(problems) if problems else "ok")
        sys.exit(1 if problems else 0)
    if command == "decode":
        for line in sys.stdin:
            if line.strip():
                print(json.dumps(decode_line(types, line.strip())))
        return
    if command == "reply":
        scripted = replies(types)
        for name in sys.argv[4:]:
            sys.stdout.write(binascii.hexlify(scripted[name]).decode() + "\n")
        return
    sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
