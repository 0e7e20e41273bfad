#!/usr/bin/python3
"""Writes the analytics SDK's ad stream (the reply to a report that asks for ads) with struct.

Usage: kestrel_ads.py [--cut N] < description.json > stream.bin
       kestrel_ads.py --sample [--cut N] > stream.bin      (the sample below: every chunk kind)
       kestrel_ads.py --corpus DIR       (writes the seed streams of the fuzz corpus, and cuts)

The description is {"chunks": [chunk, ...]}; every chunk is {"kind": ..., ...} and big-endian:
  {"kind": "version", "version": int32}
  {"kind": "adBlock", "id": uint8, "ads": [{"adId", "projectId", "text", "advertiser", "canvasId",
      "imageId", "cookie": hex}]}
  {"kind": "images", "images": [{"id": int64, "width", "height", "mime", "png": {"width", "height",
      "rgb": "rrggbb" | "black": true (1-bit grey)} | "data": hex}]}
  {"kind": "hooks", "hooks": [{"name", "adBlockId", "themeId"}]}
  {"kind": "end"}
  {"kind": "error", "code": int16, "text"}
  {"kind": "themes", "themes": [{"id", "sellMessage", "portraitImageId", "landscapeImageId",
      "styles": [{"font", "size", "color"}, x3]}]}
  {"kind": "imageInfo", "entries": [[imageId, code], ...]}
  {"kind": "properties", "first", "rotation", "delay", "timestamp", "portraitMax",
      "landscapeMax", "portraitAtStart", "landscapeAtStart"}
  {"kind": "hookInfo", "hooks": [{"name", "entries": [[key, value], ...]}]}
  {"kind": "themeExtension", "entries": [{"themeId", "styles": [x3], "blocks": [[a, b], x18]}]}
  {"kind": "raw", "tag": int, "payload": hex}
A string is text, or {"hex": ...} for raw bytes (not UTF-8, say), or {"text"|"hex", "length": n}
to write a byte count other than the bytes'. Hostile overrides: a chunk's "length" replaces its
payload length; "count" (on adBlock, images, hooks, themes, imageInfo, hookInfo,
themeExtension, and on a hookInfo hook) replaces the count written; an image's "dataSize" and an
ad's "cookieSize" replace theirs.
"""

import argparse
import functools
import json
import os
import struct
import sys
import zlib

TAGS = {"version": 0x0102, "adBlock": 0x0103, "images": 0x0106, "hooks": 0x0107, "end": 0x0108,
        "error": 0x0109, "themes": 0x010A, "imageInfo": 0x010C, "properties": 0x010D,
        "hookInfo": 0x010E, "themeExtension": 0x010F}


@functools.lru_cache(maxsize=None)
def png(width, height, rgb="336699", black=False):
    """A plain RGB PNG of one colour, or (black) a 1-bit grey one: a large canvas in a few bytes,
    made quickly. Each is made once per size and colour, as large canvases repeat."""
    if black:
        raw = (b"\x00" + bytes((width + 7) // 8)) * height
        header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    else:
        pixel = bytes.fromhex(rgb)
        raw = b"".join(b"\x00" + pixel * width for _ in range(height))
        header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def string(value):
    if value is None:
        value = ""
    if isinstance(value, dict):
        raw = bytes.fromhex(value["hex"]) if "hex" in value else value.get("text", "").encode("utf-8")
        return struct.pack(">H", value.get("length", len(raw))) + raw
    raw = value.encode("utf-8")
    return struct.pack(">H", len(raw)) + raw


def count(item, key, default_list):
    return item.get("count", len(default_list)) if key is None else item.get(key, len(default_list))


def style(s):
    return string(s.get("font", "Helvetica")) + struct.pack(">hI", s.get("size", 12), s.get("color", 0))


def ad(a):
    cookie = bytes.fromhex(a.get("cookie", ""))
    return (struct.pack(">qq", a.get("adId", 0), a.get("projectId", 0)) + string(a.get("text", ""))
            + string(a.get("advertiser", "")) + struct.pack(">qq", a.get("canvasId", 0), a.get("imageId", 0))
            + struct.pack(">B", a.get("cookieSize", len(cookie))) + cookie)


def image(i):
    size = (2, 2)
    if "png" in i:
        p = i["png"]
        size = (p.get("width", 2), p.get("height", 2))
        data = png(size[0], size[1], p.get("rgb", "336699"), bool(p.get("black")))
    else:
        data = bytes.fromhex(i.get("data", ""))
    out = struct.pack(">q", i["id"])
    if i["id"] < 0:
        return out
    return (out + struct.pack(">II", i.get("width", size[0]), i.get("height", size[1])) + string(i.get("mime", "image/png"))
            + struct.pack(">I", i.get("dataSize", len(data))) + data)


def payload(c):
    kind = c["kind"]
    if kind == "version":
        return struct.pack(">i", c.get("version", 1))
    if kind == "adBlock":
        ads = c.get("ads", [])
        return struct.pack(">BH", c.get("id", 0), count(c, None, ads)) + b"".join(ad(a) for a in ads)
    if kind == "images":
        images = c.get("images", [])
        return struct.pack(">H", count(c, None, images)) + b"".join(image(i) for i in images)
    if kind == "hooks":
        hooks = c.get("hooks", [])
        return struct.pack(">I", count(c, None, hooks)) + b"".join(
            string(h["name"]) + struct.pack(">BB", h.get("adBlockId", 0), h.get("themeId", 0)) for h in hooks)
    if kind == "end":
        return b""
    if kind == "error":
        return struct.pack(">h", c.get("code", 0)) + string(c.get("text", ""))
    if kind == "themes":
        themes = c.get("themes", [])
        out = struct.pack(">B", count(c, None, themes))
        for t in themes:
            styles = t.get("styles", [{}, {}, {}])
            out += (struct.pack(">B", t["id"]) + string(t.get("sellMessage", ""))
                    + struct.pack(">qq", t.get("portraitImageId", 0), t.get("landscapeImageId", 0))
                    + b"".join(style(s) for s in styles))
        return out
    if kind == "imageInfo":
        entries = c.get("entries", [])
        return struct.pack(">I", count(c, None, entries)) + b"".join(struct.pack(">qh", i, code) for i, code in entries)
    if kind == "properties":
        return (struct.pack(">HHiqBB", c.get("first", 0), c.get("rotation", 0), c.get("delay", 20),
                            c.get("timestamp", 0), c.get("portraitMax", 5) & 0xFF, c.get("landscapeMax", 3) & 0xFF)
                + string(c.get("portraitAtStart", "2.5")) + string(c.get("landscapeAtStart", "0.75")))
    if kind == "hookInfo":
        hooks = c.get("hooks", [])
        out = struct.pack(">H", count(c, None, hooks))
        for h in hooks:
            entries = h.get("entries", [])
            out += string(h["name"]) + struct.pack(">H", h.get("count", len(entries)))
            out += b"".join(struct.pack(">Hq", k, v) for k, v in entries)
        return out
    if kind == "themeExtension":
        entries = c.get("entries", [])
        out = struct.pack(">B", count(c, None, entries))
        for e in entries:
            blocks = e.get("blocks", [[0, 0]] * 18)
            out += struct.pack(">B", e["themeId"]) + b"".join(style(s) for s in e.get("styles", [{}, {}, {}]))
            out += b"".join(struct.pack(">ii", a, b) for a, b in blocks)
        return out
    if kind == "raw":
        return bytes.fromhex(c.get("payload", ""))
    raise ValueError("unknown chunk kind " + kind)


def stream(description):
    out = b""
    for c in description["chunks"]:
        body = payload(c)
        tag = c["tag"] if "tag" in c else TAGS[c["kind"]]
        out += struct.pack(">HI", tag, c.get("length", len(body))) + body
    return out


# ---- The fuzz corpus: whole streams of every chunk kind, and cuts of them ----

def sample():
    styles = [{"font": "Helvetica", "size": 12, "color": 0xFF336699}, {"font": "Helvetica-Bold", "size": 14,
              "color": 0x00000000}, {"font": "Helvetica", "size": 10, "color": 0x00808080}]
    blocks = [[320, 48], [40, 40], [4, 4], [480, 32], [28, 28], [2, 2], [50, 24], [50, 4], [50, 34],
              [260, 20], [260, 20], [260, 14], [40, 2], [40, 2], [40, 18], [420, 12], [420, 12], [420, 12]]
    return {"chunks": [
        {"kind": "version", "version": 7},
        {"kind": "images", "images": [{"id": 11, "png": {"width": 40, "height": 40, "rgb": "cc0000"}},
                                      {"id": 20, "png": {"width": 320, "height": 48, "rgb": "dddddd"}},
                                      {"id": 30, "png": {"width": 320, "height": 29, "rgb": "444444"}}]},
        {"kind": "themes", "themes": [{"id": 200, "sellMessage": "Try it today", "portraitImageId": 20,
                                       "landscapeImageId": 0, "styles": styles}]},
        {"kind": "themeExtension", "entries": [{"themeId": 200, "styles": styles, "blocks": blocks},
                                               {"themeId": 9, "styles": styles, "blocks": blocks}]},
        {"kind": "adBlock", "id": 1, "ads": [{"adId": 101, "projectId": 5, "text": "Sky Maps", "advertiser": "Orbit",
                                              "canvasId": 1, "imageId": 11, "cookie": "0aff10"},
                                             {"adId": 102, "projectId": 5, "text": "Tide Times", "advertiser": "Orbit",
                                              "canvasId": 0, "imageId": 11, "cookie": ""}]},
        {"kind": "hooks", "hooks": [{"name": "home", "adBlockId": 1, "themeId": 200},
                                    {"name": "", "adBlockId": 1, "themeId": 200}]},
        {"kind": "hookInfo", "hooks": [{"name": "home", "entries": [[0x0701, 2], [0x0702, 9]]}]},
        {"kind": "imageInfo", "entries": [[30, 1]]},
        {"kind": "properties", "delay": 30, "timestamp": 1700000000000, "portraitMax": 5, "landscapeMax": 3,
         "portraitAtStart": "2.5", "landscapeAtStart": "0.75"},
        {"kind": "raw", "tag": 0x0104, "payload": "0102"},
        {"kind": "raw", "tag": 0x0200, "payload": ""},
        {"kind": "error", "code": -3, "text": "partial"},
        {"kind": "end"},
    ]}


def record(cls, values, objects=None):
    return {"$class": cls, "$values": values, "$objects": objects or {}}


def parser_archive():
    """The keyed archive an end-of-message chunk leaves (the shape of the parser's own)."""
    import plistlib
    style = record("KestrelAdTextStyle", {"font": "Helvetica", "fontSize": 12, "fontColor": [0.2, 0.4, 0.6, 1.0]},
                   {"location": record("KestrelAdLocation", {"x": 50, "y": 4}),
                    "dimension": record("KestrelAdDimension", {"width": 260, "height": 20})})
    theme = record("KestrelAdTheme", {"themeId": 200, "sellMessage": "Try it today", "portraitAdImageId": 20,
                                      "landscapeAdImageId": 0},
                   {"portraitAppNameTextStyle": style, "landscapeAppNameTextStyle": style,
                    "portraitAdDimension": record("KestrelAdDimension", {"width": 320, "height": 48}),
                    "portraitAppImageLocation": record("KestrelAdLocation", {"x": 4, "y": 4})})
    ad = record("KestrelAd", {"adId": 101, "projectId": 5, "adText": "Sky Maps", "advertiser": "Orbit", "canvasId": 1,
                              "imageId": 11, "adCookieSize": 3, "adCookie": bytes([0x0A, 0xFF, 0x10])})
    hook = record("KestrelAdHook", {"name": "home", "adBlockId": 1, "themeId": 200, "clickAction": 2},
                  {"adTheme": theme})
    parser = record("KestrelAdParser", {"versionId": 7, "canvasMap": {}, "imageCodeMap": {"1": 30},
                                        "adParsingPhase": 0},
                    {"adBlockMap": [record("KestrelAdBlock", {"adBlockId": 1}, {"ads": [ad, ad]})],
                     "hookMap": [hook], "themeMap": [theme]})
    archive = {"$archiver": "QuillanKeyedArchive", "$version": 1, "$values": {}, "$objects": {"root": parser}}
    return plistlib.dumps(archive, fmt=plistlib.FMT_BINARY)


def write_corpus(folder):
    os.makedirs(folder, exist_ok=True)
    whole = stream(sample())
    seeds = {"sample.bin": whole, "end-only.bin": stream({"chunks": [{"kind": "end"}]}),
             "hooks-count-max.bin": stream({"chunks": [{"kind": "hooks", "count": 0xFFFFFFFF, "hooks": []}]}),
             "image-size-2-31.bin": stream({"chunks": [{"kind": "images", "images": [
                 {"id": 4, "data": "00", "dataSize": 0x80000000}]}]}),
             "bad-utf8.bin": stream({"chunks": [{"kind": "hooks", "hooks": [{"name": {"hex": "c328"}}]}]}),
             "parser.archive": parser_archive()}
    for n in (1, 3, 5, 6, 9, len(whole) // 3, len(whole) // 2, len(whole) - 1):
        seeds["sample-cut-%d.bin" % n] = whole[:n]
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cut", type=int)
    parser.add_argument("--corpus")
    parser.add_argument("--sample", action="store_true")
    args = parser.parse_args()
    if args.corpus:
        write_corpus(args.corpus)
        return
    data = stream(sample() if args.sample else json.load(sys.stdin))
    if args.cut is not None:
        data = data[:args.cut]
    sys.stdout.buffer.write(data)


if __name__ == "__main__":
    main()
