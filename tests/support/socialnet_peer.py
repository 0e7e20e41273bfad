#!/usr/bin/python3
"""The SocialNet REST server on 127.0.0.1 for the tests.

Usage: socialnet_peer.py API_KEY APP_SECRET

POST .../restserver.php: the multipart body is parsed with the standard library's email package
(the body ends with a boundary line and no closing "--", which the package notes as a defect and
reads all the same), rebuilt part by part and compared with the bytes received, and "sig" is
recomputed with hashlib (MD5 over the case-insensitively sorted "name=value" pairs and the secret:
the application secret for socialnet.auth.*, else the session secret when "ss" is set, else the
application secret). Replies:
  bad signature               -> error_response 104
  socialnet.auth.getSession   -> a session: uid 1234567890123456789, session_key "skey-<token>",
                                 "secret" only when generate_session_secret=1, expires 4102444861
                                 (0 for the token "never")
  socialnet.fql.query         -> a list with one user whose first_name is Ann
  socialnet.test.malformed    -> XML cut off in the middle
  anything else               -> error_response 3
GET (a session proxy): the same session reply for the query's auth_token, unsigned.

Prints its port, then one JSON line per request.
"""
import email
import email.policy
import hashlib
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit
from xml.sax.saxutils import escape

API_KEY = sys.argv[1] if len(sys.argv) > 1 else "appkey"
APP_SECRET = sys.argv[2] if len(sys.argv) > 2 else "appsecret"
EXPIRES = 4102444861
UID = 1234567890123456789
SESSIONS = {"skey-x": "ssecret-x"}  # session key -> session secret (one known up front)


def session_reply(params):
    token = params.get("auth_token", "")
    key = "skey-" + token
    secret = "ssecret-" + token if params.get("generate_session_secret") == "1" else None
    SESSIONS[key] = secret
    expires = 0 if token == "never" else EXPIRES
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n<auth_getSession_response>\n'
            '  <session_key>%s</session_key>\n  <uid>%d</uid>\n  <expires>%d</expires>\n%s'
            '</auth_getSession_response>\n') % (escape(key), UID, expires,
                                                 "  <secret>%s</secret>\n" % escape(secret) if secret else "")
    return body.encode()


def error_reply(code, message, params):
    args = "".join("<arg><key>%s</key><value>%s</value></arg>" % (escape(k), escape(v)) for k, v in sorted(params.items())
                   if k in ("method", "api_key"))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<error_response><error_code>%d</error_code>'
            '<error_msg>%s</error_msg><request_args list="true">%s</request_args></error_response>'
            % (code, message, args)).encode()


def expected_sig(params):
    text = "".join("%s=%s" % (k, params[k]) for k in sorted(params, key=str.lower) if k != "sig")
    method = params.get("method", "")
    if method.startswith("socialnet.auth."):
        secret = APP_SECRET
    elif "ss" in params:
        secret = SESSIONS.get(params.get("session_key")) or ""
    else:
        secret = APP_SECRET
    return hashlib.md5((text + secret).encode()).hexdigest()


def read_multipart(content_type, body):
    msg = email.message_from_bytes(b"Content-Type: " + content_type.encode() + b"\r\nMIME-Version: 1.0\r\n\r\n" + body,
                                   policy=email.policy.HTTP)
    boundary = msg.get_param("boundary") or ""
    params, files, order = {}, [], []
    parts = list(msg.iter_parts()) if msg.is_multipart() else []
    # The separator line that ends the body reads as one last part without headers or content.
    if parts and not parts[-1].keys() and not parts[-1].get_payload(decode=True):
        parts.pop()
    rebuilt = b"--" + boundary.encode() + b"\r\n"
    for part in parts:
        payload = part.get_payload(decode=True) or b""
        name = part.get_param("name", header="content-disposition")
        filename = part.get_param("filename", header="content-disposition")
        if filename is not None:
            ctype = part.get("Content-Type", "")
            files.append({"filename": filename, "type": ctype, "length": len(payload), "hex": payload.hex()})
            rebuilt += ('Content-Disposition: form-data; filename="%s"\r\nContent-Type: %s\r\n\r\n'
                        % (filename, ctype)).encode() + payload
        else:
            params[name] = payload.decode("utf-8")
            order.append(name)
            rebuilt += ('Content-Disposition: form-data; name="%s"\r\n\r\n' % name).encode() + payload
        rebuilt += b"\r\n--" + boundary.encode() + b"\r\n"
    defects = [type(d).__name__ for d in msg.defects]
    return params, order, files, rebuilt == body, defects, boundary


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        split = urlsplit(self.path)
        params = dict(parse_qsl(split.query, keep_blank_values=True))
        print(json.dumps({"method": "GET", "path": split.path, "query": split.query, "params": params,
                          "user_agent": self.headers.get("User-Agent")}), flush=True)
        self.reply(session_reply(params))

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        content_type = self.headers.get("Content-Type", "")
        params, order, files, exact, defects, boundary = read_multipart(content_type, body)
        sig_ok = params.get("sig") == expected_sig(params) and params.get("api_key") == API_KEY
        method = params.get("method", "")
        print(json.dumps({"method": "POST", "path": urlsplit(self.path).path, "params": params, "order": order,
                          "files": files, "body_exact": exact, "defects": defects, "boundary": boundary,
                          "sig_ok": sig_ok, "user_agent": self.headers.get("User-Agent"),
                          "content_type": content_type}), flush=True)
        if not sig_ok:
            body = error_reply(104, "Incorrect signature", params)
        elif method == "socialnet.auth.getSession":
            body = session_reply(params)
        elif method == "socialnet.fql.query":
            body = (b'<?xml version="1.0" encoding="UTF-8"?>\n<fql_query_response list="true">\n'
                    b'  <user>\n    <first_name>Ann</first_name>\n  </user>\n</fql_query_response>\n')
        elif method == "socialnet.test.malformed":
            body = b'<?xml version="1.0"?>\n<fql_query_response list="true"><user><first_na'
        else:
            body = error_reply(3, "Unknown method", params)
        self.reply(body)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
