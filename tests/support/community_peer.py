#!/usr/bin/python3
"""The community network's REST API on 127.0.0.1 for the tests.

usage: community_peer.py CONSUMER_KEY CONSUMER_SECRET [MEMBER_NAME MEMBER_PASSWORD]

Every call's OAuth PLAINTEXT signature is checked by oauthlib's RFC 5849 code: the login's OAuth
data must come in the form body without a token, every other call's in the Authorization header
with the access token. The login's Basic credentials must be "member@example.com" / "s3cret pw";
the photo's multipart body is read with the email package.

The network's name (the path segment after /xn/rest/) chooses the answers:
  any name       the documented JSON replies
  refuse         {"success": false, "reason": "Permission denied"} for every call
  notoken        a login reply with the author but no token
  html           200 with an HTML page
  error500       500 with an HTML page
  challenge      401 with a Basic challenge
  slowuser       the profile (GET /User) answers after 0.6 s
  slowpost       a blog post answers after 0.6 s
A signature that does not hold is answered 401 with {"success": false, "reason": "..."}.
A wrong login password gets {"success": false, "reason": "Invalid email or password"}; no
credentials at all get a Basic challenge.

Also serves /icon.png (a 2 x 2 PNG). Prints its port, then one JSON line per request.
"""
import base64
import email
import email.policy
import json
import struct
import sys
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

from oauthlib.common import Request
from oauthlib.oauth1.rfc5849 import signature

CONSUMER_KEY = sys.argv[1] if len(sys.argv) > 1 else "ckey"
CONSUMER_SECRET = sys.argv[2] if len(sys.argv) > 2 else "csecret"
MEMBER = (sys.argv[3], sys.argv[4]) if len(sys.argv) > 4 else ("member@example.com", "s3cret pw")
TOKEN_SECRETS = {"atok-1": "asecret 1&2"}
AUTHOR = "3ix8x kuk/4j"


def png_2x2():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + b"\xc0\x40\x20" * 2 for _ in range(2))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


ICON = png_2x2()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        split = urlsplit(self.path)
        record = {"method": self.command, "path": split.path, "query": split.query,
                  "content_type": self.headers.get("Content-Type"),
                  "authorization": self.headers.get("Authorization"), "fields": {}, "files": []}
        if split.path == "/icon.png":
            self.report(record)
            return self.answer(200, ICON, "image/png")

        parts = split.path.split("/")
        # /xn/rest/<network>/1.0/<call>
        network = parts[3] if len(parts) > 5 and parts[1:3] == ["xn", "rest"] else None
        call = "/".join(parts[5:]) if network is not None else None
        record["network"] = network
        record["call"] = call

        content_type = self.headers.get("Content-Type") or ""
        form = content_type.startswith("application/x-www-form-urlencoded")
        body_text = raw.decode("latin-1")
        if form:
            record["fields"] = {k: v for k, v in parse_qsl(raw.decode("utf-8", "replace"), keep_blank_values=True)
                                if not k.startswith("oauth_")}
            record["body"] = body_text
        elif content_type.startswith("multipart/form-data"):
            message = email.message_from_bytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + raw,
                                               policy=email.policy.HTTP)
            for part in message.iter_parts():
                name = part.get_param("name", header="content-disposition")
                payload = part.get_payload(decode=True) or b""
                if part.get_filename() is not None:
                    record["files"].append({"name": name, "filename": part.get_filename(),
                                            "type": part.get_content_type(), "size": len(payload),
                                            "jpeg": payload[:3] == b"\xff\xd8\xff"})
                else:
                    record["fields"][name] = payload.decode("utf-8", "replace")
        else:
            record["body"] = body_text

        # The OAuth signature, as oauthlib reads the request.
        headers = {k: v for k, v in self.headers.items()}
        basic = None
        auth = headers.get("Authorization") or ""
        if auth.startswith("Basic "):
            try:
                basic = base64.b64decode(auth[6:]).decode("utf-8").split(":", 1)
            except Exception:
                basic = ["?", "?"]
            # The Basic header is the login's; oauthlib looks only at an OAuth one.
            del headers["Authorization"]
        record["basic"] = ":".join(basic) if basic else None
        verified = False
        oauth_in = None
        try:
            everything = signature.collect_parameters(uri_query=split.query, body=raw.decode("utf-8") if form else None,
                                                      headers=headers, exclude_oauth_signature=False)
            given = dict(everything)
            if "oauth_signature" in given:
                oauth_in = "header" if auth.startswith("OAuth ") else "body"
            params = signature.collect_parameters(uri_query=split.query, body=raw.decode("utf-8") if form else None,
                                                  headers=headers)
            form_body = raw.decode("utf-8") if form else None
            request = Request("http://%s%s" % (self.headers.get("Host"), self.path), self.command, form_body, headers)
            request.params = params
            request.signature = given.get("oauth_signature")
            if oauth_in == "body":
                # collect_parameters unescapes oauth_ values once more after form-decoding a body;
                # the signature as sent is the form-decoded value.
                request.signature = dict(parse_qsl(raw.decode("utf-8"), keep_blank_values=True)).get("oauth_signature")
            token = given.get("oauth_token")
            record["signature_method"] = given.get("oauth_signature_method")
            record["token"] = token
            record["signature"] = given.get("oauth_signature")
            if given.get("oauth_consumer_key") == CONSUMER_KEY and given.get("oauth_signature_method") == "PLAINTEXT":
                if call == "Token" and token is None and oauth_in == "body":
                    verified = signature.verify_plaintext(request, CONSUMER_SECRET, None)
                elif call != "Token" and token in TOKEN_SECRETS and oauth_in == "header":
                    verified = signature.verify_plaintext(request, CONSUMER_SECRET, TOKEN_SECRETS[token])
        except Exception as e:
            record["exception"] = str(e)
        record["verified"] = bool(verified)
        record["oauth_in"] = oauth_in
        self.report(record)

        if network == "challenge":
            return self.answer(401, b"<html>Sign in</html>", "text/html", {"WWW-Authenticate": 'Basic realm="network"'})
        if network == "html":
            return self.answer(200, b"<html><body>Down for maintenance</body></html>", "text/html")
        if network == "error500":
            return self.answer(500, b"<html><body>Internal error</body></html>", "text/html")
        if not verified:
            return self.json(401, {"success": False, "reason": "Invalid signature"})
        if network == "refuse":
            return self.json(200, {"success": False, "reason": "Permission denied"})

        if call == "Token":
            if basic is None:
                return self.answer(401, b"", "text/plain", {"WWW-Authenticate": 'Basic realm="network"'})
            if tuple(basic) != MEMBER:
                return self.json(200, {"success": False, "reason": "Invalid email or password"})
            entry = {"author": AUTHOR}
            if network != "notoken":
                entry.update({"oauthToken": "atok-1", "oauthTokenSecret": TOKEN_SECRETS["atok-1"]})
            return self.json(200, {"success": True, "entry": entry})
        if call == "User" and self.command == "GET":
            if network == "slowuser":
                time.sleep(0.6)
            icon = "http://%s/icon.png" % self.headers.get("Host")
            return self.json(200, {"success": True, "entry": {
                "statusMessage": "Out sailing", "fullName": "Ada Member", "id": AUTHOR,
                "createdDate": "2009-05-14T08:30:00.000Z", "iconUrl": icon}})
        if call == "BlogPost" and network == "slowpost":
            time.sleep(0.6)
        if call in ("User", "Photo", "BlogPost"):
            return self.json(200, {"success": True, "entry": {"id": "entry-1"}})
        return self.json(404, {"success": False, "reason": "No such call"})

    def report(self, record):
        print(json.dumps(record, sort_keys=True), flush=True)

    def json(self, status, value):
        return self.answer(status, json.dumps(value).encode(), "application/json")

    def answer(self, status, body, content_type, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up on the request (a cancelled call)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that drops its connection (a cancelled call, a kept-alive socket closed) is
        # normal here; anything else is reported.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
