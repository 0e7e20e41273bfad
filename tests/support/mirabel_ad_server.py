#!/usr/bin/env python3
"""A Mirabel ad server (and library server) on 127.0.0.1, for the tests and the demo.

    mirabel_ad_server.py THRIFT IDL [--demo FOLDER...]

Prints its port, then serves:
    GET /ad?...        the slot-zero reply, as the current script says; the request is recorded
    GET /<path>        a bundle made earlier under that path (POST /bundle), else 404; recorded
    POST /script       a JSON object saying how /ad is answered:
                         {"reply": "thrift", "downloads": [{"adID", "adVersion", "bundleURL",
                          "adControlPlist"}...]}   an MMSlotZeroResponse written with python-thrift
                                                   (the default, with no downloads); "{base}" in a
                                                   bundle URL becomes this server's address
                         {"reply": "html"}         an HTML page
                         {"reply": "garbage"}      bytes that are no record
                         {"reply": "big"}          a 2 MiB reply
                       and "status" (default 200).
    POST /bundle       {"path": "bundles/ad-1.zip", "layout": {...}}: the archive mirabel_bundles.py
                       makes of the layout, served at /<path> from now on
    POST /reset        forgets the script, the bundles and the requests
    GET /requests      the requests so far, as a JSON list of paths with their queries

With --demo, each FOLDER (an ad bundle's folder: Info.plist beside its files) is zipped and listed
in every reply under its folder name, its Info.plist as the control list, and every request is
printed, one line each.
THRIFT is the thrift compiler the wire peer compiles the IDL with.
"""

import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mirabel_bundles  # noqa: E402
import mirabel_wire_peer as wire  # noqa: E402


def folder_spec(folder):
    """The layout of a bundle holding the folder as it is on disk."""
    name = os.path.basename(os.path.normpath(folder))
    entries = []
    for root, _, files in os.walk(folder):
        for file in sorted(files):
            path = os.path.join(root, file)
            with open(path, "rb") as f:
                entries.append({"name": os.path.relpath(path, folder), "raw": f.read().hex()})
    return {"folder": name, "entries": entries}


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, types, demo_folders):
        super().__init__(("127.0.0.1", 0), Handler)
        self.types = types
        self.demo = bool(demo_folders)
        self.lock = threading.Lock()
        self.requests = []
        self.bundles = {}
        self.script = {"reply": "thrift", "downloads": []}
        for folder in demo_folders:
            name = os.path.basename(os.path.normpath(folder))
            self.bundles["bundles/%s.zip" % name] = mirabel_bundles.make(folder_spec(folder))
            # The bundle's own property list travels as the ad's control list: that is what
            # the app records of a downloaded ad.
            with open(os.path.join(folder, "Info.plist"), encoding="utf-8") as f:
                control = f.read()
            self.script["downloads"].append({"adID": name, "adVersion": 1, "adControlPlist": control,
                                             "bundleURL": "{base}/bundles/%s.zip" % name})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def answer(self, status, body, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        if self.path == "/requests":
            with self.server.lock:
                return self.answer(200, json.dumps(self.server.requests).encode(), "application/json")
        with self.server.lock:
            self.server.requests.append(self.path)
            script = dict(self.server.script)
            bundle = self.server.bundles.get(self.path.lstrip("/").split("?")[0])
        if self.server.demo:
            print("ad server: GET %s" % self.path.split("?")[0], flush=True)
        if self.path.split("?")[0] == "/ad":
            return self.slot_zero(script)
        if bundle is None:
            return self.answer(404, b"not found", "text/plain")
        return self.answer(200, bundle, "application/zip")

    def slot_zero(self, script):
        status = script.get("status", 200)
        kind = script.get("reply", "thrift")
        if kind == "html":
            return self.answer(status, b"<html><body>Service unavailable</body></html>", "text/html")
        if kind == "garbage":
            # A list field announcing four billion records in a few bytes.
            return self.answer(status, b"\x0f\x00\x01\x0c\xff\xff\xff\xff" + bytes(range(256)))
        if kind == "big":
            return self.answer(status, b"\x00" * (2 * 1024 * 1024))
        t = self.server.types
        downloads = []
        for d in script.get("downloads", []):
            download = t.MMAdDownload(adID=d.get("adID"), adVersion=d.get("adVersion"),
                                      bundleURL=(d.get("bundleURL") or "").replace("{base}", self.base()) or None,
                                      adControlPlist=d.get("adControlPlist"))
            downloads.append(download)
        return self.answer(status, wire.encode(t.MMSlotZeroResponse(adDownloads=downloads)))

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path == "/script":
            with self.server.lock:
                self.server.script = json.loads(body)
            return self.answer(200, b"ok", "text/plain")
        if self.path == "/bundle":
            request = json.loads(body)
            data = mirabel_bundles.make(request["layout"])
            with self.server.lock:
                self.server.bundles[request["path"].lstrip("/")] = data
            return self.answer(200, b"ok", "text/plain")
        if self.path == "/reset":
            with self.server.lock:
                self.server.script = {"reply": "thrift", "downloads": []}
                self.server.bundles = {}
                self.server.requests = []
            return self.answer(200, b"ok", "text/plain")
        return self.answer(404, b"not found", "text/plain")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    thrift, idl = sys.argv[1:3]
    demo_folders = []
    if len(sys.argv) > 3:
        if sys.argv[3] != "--demo":
            sys.exit(__doc__)
        demo_folders = sys.argv[4:]
    server = Server(wire.load_types(thrift, idl), demo_folders)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
