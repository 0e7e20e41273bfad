#!/usr/bin/python3
"""A message server for the tests: takes form posts on 127.0.0.1 and reports what arrived.

Usage: form_server.py [--key BASE64]

Prints its port, then one JSON line per POST it receives:
  {"path", "content_type", "fields": {name: text}, "files": {name: {"filename",
   "content_type", "data": base64 of the bytes}}, "decrypted": {...}, "errors": [...]}
With --key every value (and file) is also read as the Base64 text of AES-128-CBC ciphertext
(zero IV, PKCS#7) under the key, zero-padded or cut to 16 bytes, and given under "decrypted";
what cannot be decrypted is named in "errors".
It answers the status given by the query's "status" (default 200). GET /count answers the
number of posts received so far.
"""

import argparse
import base64
import binascii
import email.parser
import email.policy
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def decrypt(key, text):
    ciphertext = base64.b64decode(text, validate=True)
    decryptor = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).decryptor()
    padded = decryptor.update(ciphertext) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def parse_multipart(content_type, body):
    head = b"Content-Type: " + content_type.encode("latin-1") + b"\r\nMIME-Version: 1.0\r\n\r\n"
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
    if not message.is_multipart() or message.defects:
        raise ValueError("not a well-formed multipart body: %r" % (message.defects,))
    fields, files = {}, {}
    for part in message.iter_parts():
        if part.defects:
            raise ValueError("part defects: %r" % (part.defects,))
        name = part.get_param("name", header="content-disposition")
        filename = part.get_filename()
        data = part.get_payload(decode=True) or b""
        if filename is None:
            fields[name] = data.decode("utf-8")
        else:
            files[name] = {"filename": filename, "content_type": part.get_content_type(), "bytes": data}
    return fields, files


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b""):
        if status < 200 or status in (204, 304):
            body = b""  # these replies have no body
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        if status >= 200 and status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if urllib.parse.urlsplit(self.path).path == "/count":
            with self.server.lock:
                count = self.server.count
            return self.answer(200, str(count).encode())
        self.answer(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        content_type = self.headers.get("Content-Type", "")
        report = {"path": urllib.parse.urlsplit(self.path).path, "content_type": content_type, "errors": []}
        try:
            if content_type.startswith("multipart/form-data"):
                fields, files = parse_multipart(content_type, body)
            else:
                pairs = urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True, strict_parsing=bool(body))
                fields, files = dict(pairs), {}
                if len(fields) != len(pairs):
                    report["errors"].append("repeated field names")
        except (ValueError, UnicodeDecodeError) as error:
            fields, files = {}, {}
            report["errors"].append("unreadable body: %s" % error)
        report["fields"] = fields
        report["files"] = {
            name: {"filename": f["filename"], "content_type": f["content_type"],
                   "data": base64.b64encode(f["bytes"]).decode()}
            for name, f in files.items()
        }
        if self.server.key is not None:
            decrypted = {"fields": {}, "files": {}}
            for name, value in fields.items():
                try:
                    decrypted["fields"][name] = decrypt(self.server.key, value).decode("utf-8")
                except (ValueError, binascii.Error, UnicodeDecodeError) as error:
                    report["errors"].append("field %s: %s" % (name, error))
            for name, f in files.items():
                try:
                    plain = decrypt(self.server.key, f["bytes"].decode("ascii"))
                    decrypted["files"][name] = base64.b64encode(plain).decode()
                except (ValueError, binascii.Error, UnicodeDecodeError) as error:
                    report["errors"].append("file %s: %s" % (name, error))
            report["decrypted"] = decrypted
        with self.server.lock:
            self.server.count += 1
            print(json.dumps(report, sort_keys=True), flush=True)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        self.answer(int(query.get("status", ["200"])[0]), b"thanks")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key", help="Base64 of the AES key the values are encrypted with")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.key = None
    if args.key is not None:
        key = base64.b64decode(args.key)
        server.key = key[:16].ljust(16, b"\0")
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.count = 0
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
