#!/usr/bin/python3
"""Decodes an analytics session report (the binary body posted to the report server).

Usage: kestrel_report.py [FILE]   (standard input when no file is given)

Prints the report as one JSON object, or exits 1 with the reason on standard error when the
bytes are not exactly one report (every byte must be consumed). Numbers are big-endian; strings
are a 16-bit byte count followed by UTF-8. Doubles and floats that are not finite are printed as
the strings "nan", "inf" and "-inf". Also usable as a module: decode(bytes) -> dict.
"""

import json
import math
import struct
import sys


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("read of %d bytes past the end at offset %d" % (n, self.at))
        piece = self.data[self.at:self.at + n]
        self.at += n
        return piece

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def byte(self):
        return self.unpack(">B")

    def boolean(self):
        value = self.byte()
        if value not in (0, 1):
            raise ValueError("boolean byte %d at offset %d" % (value, self.at - 1))
        return value == 1

    def ushort(self):
        return self.unpack(">H")

    def int32(self):
        return self.unpack(">i")

    def int64(self):
        return self.unpack(">q")

    def float32(self):
        return finite(self.unpack(">f"))

    def float64(self):
        return finite(self.unpack(">d"))

    def string(self):
        return self.take(self.ushort()).decode("utf-8")  # strict: a split pair fails here

    def end(self):
        if self.at != len(self.data):
            raise ValueError("%d bytes left after the report" % (len(self.data) - self.at))


def finite(value):
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return value


def event(r):
    name = r.string()
    parameters = [[r.string(), r.string()] for _ in range(r.ushort())]
    return {"name": name, "parameters": parameters, "offset": r.int64(), "duration": r.int64()}


def impression(r):
    out = {"hook": r.string(), "format": r.byte(), "ad_id": r.int64(), "canvas_id": r.int64()}
    out["cookie"] = r.take(r.byte()).hex()
    out["states"] = [[r.byte(), r.int64()] for _ in range(r.ushort())]
    return out


def session(r):
    s = {"version": r.ushort(), "app_version": r.string(), "start": r.int64(), "length": r.int64(),
         "paused": r.int64(), "locale": r.string(), "time_zone": r.string(),
         "internet": r.boolean(), "user_id": r.string(), "location_present": r.boolean(),
         "latitude": r.float64(), "longitude": r.float64(), "accuracy": r.float32(),
         "page_views": r.int32(), "reserved": [r.byte(), r.byte()], "gender": r.byte()}
    s["age_present"] = r.boolean()
    s["age"] = r.int64() if s["age_present"] else None
    s["event_counts"] = []
    for _ in range(r.ushort()):
        name = r.string()
        s["event_counts"].append([name, r.int32()])
    s["events"] = [event(r) for _ in range(r.ushort())]
    s["event_log_complete"] = r.boolean()
    s["total_errors"] = r.int32()
    s["errors"] = [{"time": r.int64(), "id": r.string(), "message": r.string(), "text": r.string()}
                   for _ in range(r.ushort())]
    s["impressions"] = [impression(r) for _ in range(r.ushort())]
    return s


def decode(data):
    r = Reader(data)
    report = {"protocol": r.ushort(), "request_ads": r.ushort(), "cache_time": r.int64()}
    report["cached"] = [[r.byte(), r.int64()] for _ in range(r.ushort())]
    report["platform"] = r.ushort()
    report["agent"] = r.ushort()
    report["time"] = r.int64()
    report["api_key"] = r.string()
    report["app_version"] = r.string()
    kind = r.ushort()
    if kind == 0:
        report["identity"] = {"kind": 0, "phone_id": r.string()}
    elif kind == 1:
        report["identity"] = {"kind": 1, "digest": r.take(r.ushort()).hex()}
    else:
        raise ValueError("identity kind %d" % kind)
    report["first_use"] = r.int64()
    report["session_start"] = r.int64()
    report["properties"] = [[r.string(), r.string()] for _ in range(r.ushort())]
    report["sessions"] = [session(r) for _ in range(r.ushort())]
    r.end()
    return report


def main():
    data = open(sys.argv[1], "rb").read() if len(sys.argv) > 1 else sys.stdin.buffer.read()
    try:
        report = decode(data)
    except (ValueError, UnicodeDecodeError) as error:
        print("not a report: %s" % error, file=sys.stderr)
        return 1
    json.dump(report, sys.stdout, sort_keys=True)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
