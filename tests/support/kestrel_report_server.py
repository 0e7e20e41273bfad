#!/usr/bin/python3
"""A report server for the tests and the demo, on 127.0.0.1.

Usage: kestrel_report_server.py [--summary] [--root DIR] [--ads FILE]

Prints its port, then one JSON line per request it receives:
  {"method", "path", "query", "headers": {lower-case name: value}, "length",
   "report": the body decoded by kestrel_report.py (null when it is not a report),
   "error": why it is not (or null)}
With --summary it prints instead one line per report: "report: 0 sessions" or
"report: N session(s), M event(s)" (logged events counted over the report), as the demo shows them,
and one line per other POST: "form post to PATH: name=value, ..." (a multipart or URL-encoded
form; a file part as "name: file NAME, N bytes").
With --root, a GET of a path that is not a report is answered from that folder (the demo's site).
With --ads, a report that asks for ads is answered with the ad stream kestrel_ads.py writes from
the description in FILE (JSON; "sample" for the script's own sample stream).

The request's query says how to answer (so a test sets it with the address it posts to):
  status=N      the status (default 200)
  delay=S       wait S seconds (real time) before answering
  redirect=URL  answer 302 with this Location
  size=N        a body of N bytes ("x"); otherwise the body is "ok"
"""

import argparse
import json
import mimetypes
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestrel_ads  # noqa: E402
import kestrel_report  # noqa: E402

OUTPUT = threading.Lock()


def emit(line):
    with OUTPUT:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def form_summary(path, headers, body):
    """One line for a form post: its fields in order, long values cut."""
    import email.parser
    import email.policy

    def cut(text):
        text = text.replace("\n", "\\n")
        return text if len(text) <= 60 else text[:57] + "..."

    fields = []
    content_type = headers.get("Content-Type", "")
    if content_type.startswith("multipart/"):
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition") or "?"
            filename = part.get_filename()
            payload = part.get_payload(decode=True) or b""
            if filename:
                fields.append("%s: file %s, %d bytes" % (name, filename, len(payload)))
            else:
                fields.append("%s=%s" % (name, cut(payload.decode("utf-8", "replace"))))
    else:
        for name, value in urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True):
            fields.append("%s=%s" % (name, cut(value)))
    return "form post to %s: %s" % (path, ", ".join(fields) if fields else "(no fields)")


def summary(report):
    sessions = report["sessions"]
    if not sessions:
        return "report: 0 sessions"
    events = sum(len(s["events"]) for s in sessions)
    return "report: %d session%s, %d event%s" % (len(sessions), "" if len(sessions) == 1 else "s",
                                                  events, "" if events == 1 else "s")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=(), content_type="application/octet-stream"):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def handle_any(self, body):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if self.command == "GET" and self.server.root and url.path not in ("/aap.do",):
            return self.serve_file(url.path)
        # A POST to a file of the site (an ad's click answer, say) is answered with that file.
        if self.command == "POST" and self.server.root and url.path not in ("/aap.do",) and self.site_file(url.path):
            return self.serve_file(url.path)
        record = {"method": self.command, "path": url.path, "query": query,
                  "headers": {k.lower(): v for k, v in self.headers.items()}, "length": len(body),
                  "report": None, "error": None}
        if self.command == "POST":
            try:
                record["report"] = kestrel_report.decode(body)
            except Exception as error:  # anything that is not a report (a form post, say)
                record["error"] = str(error)
        if self.server.summary:
            if record["report"] is not None:
                emit(summary(record["report"]))
            elif self.command == "POST":
                emit(form_summary(url.path, self.headers, body))
        else:
            emit(json.dumps(record, sort_keys=True))
        if "delay" in query:
            time.sleep(float(query["delay"]))
        if "redirect" in query:
            return self.answer(302, b"", [("Location", query["redirect"])])
        status = int(query.get("status", "200"))
        reply = b"x" * int(query["size"]) if "size" in query else b"ok"
        if self.server.ads is not None and record["report"] is not None and record["report"]["request_ads"]:
            reply = self.server.ads
        self.answer(status, reply)

    def site_file(self, path):
        relative = os.path.normpath(urllib.parse.unquote(path)).lstrip("/")
        full = os.path.realpath(os.path.join(self.server.root, relative or "index.html"))
        return full.startswith(os.path.realpath(self.server.root) + os.sep) and os.path.isfile(full)

    def serve_file(self, path):
        relative = os.path.normpath(urllib.parse.unquote(path)).lstrip("/")
        full = os.path.realpath(os.path.join(self.server.root, relative or "index.html"))
        if not full.startswith(os.path.realpath(self.server.root) + os.sep) or not os.path.isfile(full):
            return self.answer(404)
        with open(full, "rb") as f:
            data = f.read()
        self.answer(200, data, content_type=mimetypes.guess_type(full)[0] or "application/octet-stream")

    def do_GET(self):
        self.handle_any(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.handle_any(self.rfile.read(length))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--summary", action="store_true")
    parser.add_argument("--root")
    parser.add_argument("--ads")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.summary = args.summary
    server.root = args.root
    server.ads = None
    if args.ads == "sample":
        server.ads = kestrel_ads.stream(kestrel_ads.sample())
    elif args.ads:
        with open(args.ads) as f:
            server.ads = kestrel_ads.stream(json.load(f))
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
