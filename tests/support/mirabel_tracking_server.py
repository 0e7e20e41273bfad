#!/usr/bin/env python3
"""A Mirabel tracking server on 127.0.0.1, for the tests and the demo.

    mirabel_tracking_server.py THRIFT IDL [--demo]

Prints its port, then serves:
    POST /event    an upload: the multipart form is read with the email parser, the "data" part
                   Base64-decoded unless it is sent as application/octet-stream, inflated with
                   zlib and decoded as a BroadcastData record with python-thrift; it is recorded
                   and answered as the current script says.
    POST /script   a JSON object that says how the following uploads are answered:
                     {"reply": "good"}       the text "You're good" (the default)
                     {"reply": "html"}       an HTML page
                     {"reply": "garbage"}    bytes that are no record
                     {"reply": "ack", "ids": [...] (default: every event of the upload),
                      "adIds": [...] (default: every ad event), "fields": {...}}
                                             an ECActionResponse confirming those ids, with
                                             broadcastURL this server's /event unless "fields"
                                             says otherwise, and any other fields given
                     {"reply": "big"}        a 2 MiB body
                     {"reply": "cut"}        a Content-Length the body never reaches
                     {"reply": "silent"}     never answers (the connection stays open)
                   and "status" (default 200) is the status line's code of any of them.
    POST /reset    forgets the uploads and answers "You're good" again.
    GET /uploads   the uploads so far, as a JSON list of
                     {"form": "M"|"Z"|"D"|"v1", "parts": [[name, text]...],
                      "dataType": the data part's Content-Type or null, "broadcast": the decoded
                      record (fields by name) or null, "error": why decoding failed or null}

With --demo, every upload is acknowledged and its runs and events are printed, one line each.
THRIFT is the thrift compiler the wire peer compiles the IDL with.
"""

import base64
import json
import os
import sys
import threading
import time
import zlib
from email import policy
from email.parser import BytesParser
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mirabel_wire_peer as wire  # noqa: E402

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402


def decode(types, record, data):
    obj = getattr(types, record)()
    obj.read(TBinaryProtocol.TBinaryProtocol(TTransport.TMemoryBuffer(data)))
    return obj


def read_upload(types, content_type, body):
    """The form's parts in order and the decoded envelope."""
    message = BytesParser(policy=policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    upload = {"form": None, "parts": [], "dataType": None, "broadcast": None, "error": None, "record": None}
    if not message.is_multipart():
        upload["error"] = "not a multipart form"
        return upload
    data = None
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        payload = part.get_payload(decode=True) or b""
        if name == "data":
            data = payload
            upload["dataType"] = part.get_content_type() if part.get("Content-Type") else None
            upload["parts"].append([name, None])
        else:
            upload["parts"].append([name, payload.decode("utf-8", "replace")])
    parts = dict(upload["parts"])
    if "vers" in parts:
        upload["form"] = "v1"
        return upload
    upload["form"] = (parts.get("v") or "?")[-1:]
    if data is None:
        upload["error"] = "no data part"
        return upload
    try:
        raw = data if upload["dataType"] == "application/octet-stream" else base64.b64decode(data, validate=True)
        record = decode(types, "BroadcastData", zlib.decompress(raw))
        upload["record"] = record
        upload["broadcast"] = wire.to_json("BroadcastData", record)
    except Exception as e:  # noqa: BLE001 - reported to the test, not fatal
        upload["error"] = "%s: %s" % (type(e).__name__, e)
    return upload


def event_ids(record):
    events, ads = [], []
    for run in record.runs or []:
        events += [e.eventID for e in run.events or []]
        ads += [e.eventID for e in run.adEvents or []]
    return events, ads


def describe_run(run):
    lines = ["run %s: started %s, %ss%s, app %s, first of hour %s, %d events, %d ad events" % (
        run.id, run.start, run.dur or 0, ", ended abnormally" if run.abEnd else "", run.appVersion,
        "yes" if run.firstHr else "no", len(run.events or []), len(run.adEvents or []))]
    for event in run.events or []:
        values = ", ".join("%s=%s" % (v.key, v.value) for v in (event.stringValues or []) + (event.numericValues or []))
        lines.append("  event %s %s at %s conn %s%s" % (event.eventID, event.key, event.time, event.conn,
                                                       " (" + values + ")" if values else ""))
    for event in run.adEvents or []:
        values = ", ".join("%s=%s" % (v.key, v.value) for v in (event.stringValues or []) + (event.numericValues or [])
                           if not v.key.startswith("MMAd"))
        lines.append("  ad event %s %s ad %s at %s exit %s%s" % (event.eventID, event.key, event.adID, event.time,
                                                                event.adExit, " (" + values + ")" if values else ""))
    return lines


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, types, demo):
        super().__init__(("127.0.0.1", 0), Handler)
        self.types = types
        self.demo = demo
        self.script = {"reply": "ack"} if demo else {"reply": "good"}
        self.uploads = []
        self.lock = threading.Lock()
        self.closing = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # quiet: the test reads what it needs from /uploads
        pass

    status = None

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def answer(self, status, body, content_type="application/octet-stream", length=None):
        self.send_response(self.status or status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        if self.path != "/uploads":
            return self.answer(404, b"not found", "text/plain")
        with self.server.lock:
            uploads = [{k: v for k, v in u.items() if k != "record"} for u in self.server.uploads]
        self.answer(200, json.dumps(uploads).encode(), "application/json")

    def do_POST(self):
        body = self.body()
        if self.path == "/reset":
            with self.server.lock:
                self.server.uploads = []
                self.server.script = {"reply": "good"}
            return self.answer(200, b"ok", "text/plain")
        if self.path == "/script":
            with self.server.lock:
                self.server.script = json.loads(body)
            return self.answer(200, b"ok", "text/plain")
        if self.path != "/event":
            return self.answer(404, b"not found", "text/plain")
        upload = read_upload(self.server.types, self.headers.get("Content-Type", ""), body)
        with self.server.lock:
            self.server.uploads.append(upload)
            script = dict(self.server.script)
        if self.server.demo:
            print("tracking server: upload (form %s) of %d runs" % (
                upload["form"], len(upload["record"].runs or []) if upload["record"] else 0), flush=True)
            for run in (upload["record"].runs or []) if upload["record"] else []:
                print("\n".join("tracking server:   " + line for line in describe_run(run)), flush=True)
            if upload["error"]:
                print("tracking server: could not read the upload: " + upload["error"], flush=True)
        self.reply(script, upload)

    def reply(self, script, upload):
        kind = script.get("reply", "good")
        self.status = script.get("status")
        if kind == "good":
            return self.answer(200, b"You're good", "text/plain")
        if kind == "html":
            return self.answer(200, b"<html><body>Service unavailable</body></html>", "text/html")
        if kind == "garbage":
            return self.answer(200, bytes(range(256)) * 4)
        if kind == "big":
            return self.answer(200, b"You're good" + b" " * (2 * 1024 * 1024))
        if kind == "cut":
            self.close_connection = True
            return self.answer(200, b"You're", length=1000)
        if kind == "silent":
            self.server.closing.wait(300)
            return
        if kind == "ack":
            events, ads = event_ids(upload["record"]) if upload["record"] else ([], [])
            fields = {"receivedEvents": script.get("ids", events), "receivedAdEvents": script.get("adIds", ads),
                      "broadcastURL": "http://127.0.0.1:%d/event" % self.server.server_address[1]}
            fields.update(script.get("fields", {}))
            response = self.server.types.ECActionResponse(**fields)
            return self.answer(200, wire.encode(response))
        return self.answer(400, b"unknown script", "text/plain")


def exit_with_parent():
    """A test that dies without stopping its peer leaves no server behind."""
    parent = os.getppid()
    while True:
        time.sleep(0.5)
        if os.getppid() != parent:
            os._exit(0)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    threading.Thread(target=exit_with_parent, daemon=True).start()
    types = wire.load_types(sys.argv[1], sys.argv[2])
    server = Server(types, "--demo" in sys.argv[3:])
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.closing.set()


if __name__ == "__main__":
    main()
