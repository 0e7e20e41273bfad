#!/usr/bin/env python3
"""A Meridian ad server and conversion server on 127.0.0.1, for the tests and the demo.

    meridian_ad_server.py [--demo PAGE]

Prints its port, then serves:
    GET .../getAd.php5?...        the ad page as the current script says; the request is recorded
    GET .../handleConversion?...  the conversion answer as the script says; recorded
    GET .../handleClick.php5?...  and any other path: a small landing page (the script's
                                  "landing", if given); recorded
    POST /script   a JSON object saying how the ad request is answered:
                     {"body": text, "status": 200, "length": true (send "Content-Length"),
                      "transition": value of "X-Transition" or null, "refresh": value of
                      "X-MM-Refresh" or null, "split": [byte offsets: the body is written in
                      pieces there, a pause between them], "conversion": text, "conversion_status",
                      "landing": HTML}
    POST /reset    forgets the script and the requests
    GET /requests  the requests so far: a JSON list of {"path", "query": parse_qsl pairs}

With --demo, PAGE is the ad (with a "Content-Length" and an "X-Transition"; "{base}" in it becomes
this server's address), and every ad request is printed, one line each.
"""

import argparse
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, pieces, headers=(), length=True, content_type="text/html; charset=utf-8"):
        body = b"".join(pieces)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        for i, piece in enumerate(pieces):
            if i:
                time.sleep(0.2)
            self.wfile.write(piece)
            self.wfile.flush()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        with self.server.lock:
            self.server.requests.append({"path": url.path,
                                         "query": urllib.parse.parse_qsl(url.query, keep_blank_values=True)})
            script = dict(self.server.script)
        if self.path == "/requests":
            with self.server.lock:
                self.server.requests.pop()
                return self.send(200, [json.dumps(self.server.requests).encode()], content_type="application/json")
        if url.path.endswith("/getAd.php5"):
            if self.server.demo:
                print("ad server: GET %s" % url.path, flush=True)
            body = script.get("body", "").encode("utf-8")
            cuts = [0] + [c for c in script.get("split", []) if 0 < c < len(body)] + [len(body)]
            pieces = [body[a:b] for a, b in zip(cuts, cuts[1:])] or [b""]
            headers = []
            if script.get("transition") is not None:
                headers.append(("X-Transition", script["transition"]))
            if script.get("refresh") is not None:
                headers.append(("X-MM-Refresh", script["refresh"]))
            return self.send(script.get("status", 200), pieces, headers, script.get("length", True))
        if url.path.endswith("/handleConversion"):
            return self.send(script.get("conversion_status", 200), [script.get("conversion", "ok").encode()],
                             content_type="text/plain")
        landing = script.get("landing", "<html><body><p>Landing page</p></body></html>")
        return self.send(200, [landing.encode("utf-8")])

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        with self.server.lock:
            if self.path == "/script":
                self.server.script = json.loads(body)
            elif self.path == "/reset":
                self.server.script = {}
                self.server.requests = []
        return self.send(200, [b"ok"], content_type="text/plain")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--demo")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.requests = []
    server.script = {}
    server.demo = bool(args.demo)
    if args.demo:
        with open(args.demo, encoding="utf-8") as f:
            page = f.read().replace("{base}", "http://127.0.0.1:%d" % server.server_address[1])
            server.script = {"body": page, "transition": "SlideLeft"}
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
