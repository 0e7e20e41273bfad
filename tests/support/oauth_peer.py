#!/usr/bin/python3
"""An OAuth 1.0 service provider on 127.0.0.1 for the tests: every request's signature (HMAC-SHA1
or PLAINTEXT) is checked by oauthlib's RFC 5849 code; a bad one is answered 401.

Token exchanges:
  POST /oauth/request_token            -> oauth_token=rtok&oauth_token_secret=rsecret&...
  POST /oauth/access_token[/<mode>]    -> oauth_token=atok&oauth_token_secret=asecret&user_id=7&screen_name=quill_user
     modes: "noname" (no screen_name), "verifier" (the reply carries oauth_verifier=fromserver),
            "refuse" (403), "garbage" (a body that is not UTF-8)
Any other path is an API call: answered with a small status XML when the signature holds.

Prints its port, then one JSON line per request: method, path, body, whether the signature held,
the signature method, the oauth_verifier and every parameter oauthlib collected.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from oauthlib.common import Request
from oauthlib.oauth1.rfc5849 import signature

CONSUMER_KEY = sys.argv[1] if len(sys.argv) > 1 else "ckey"
CONSUMER_SECRET = sys.argv[2] if len(sys.argv) > 2 else "csecret"
TOKEN_SECRETS = {None: "", "rtok": "rsecret", "atok": "asecret", "old tok": "old secret"}

STATUS_XML = (b'<?xml version="1.0" encoding="UTF-8"?>\n<status>\n  <created_at>Wed Aug 27 13:08:45 +0000 2008'
              b'</created_at>\n  <id>1234</id>\n  <text>posted</text>\n  <truncated>false</truncated>\n'
              b'  <user>\n    <id>7</id>\n    <screen_name>quill_user</screen_name>\n'
              b'    <protected>false</protected>\n  </user>\n</status>\n')


def given_token(parameters):
    return dict(parameters).get("oauth_token")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("latin-1") if length else ""
        host = self.headers.get("Host", "127.0.0.1")
        uri = "http://%s%s" % (host, self.path)
        headers = {k: v for k, v in self.headers.items()}
        form = (self.headers.get("Content-Type") or "").startswith("application/x-www-form-urlencoded")
        query = urlsplit(self.path).query
        verified = False
        method_name = None
        verifier = None
        params = []
        everything = []
        try:
            everything = signature.collect_parameters(uri_query=query, body=body if form else None,
                                                      headers=headers, exclude_oauth_signature=False)
            given = dict(everything)
            method_name = given.get("oauth_signature_method")
            verifier = given.get("oauth_verifier")
            params = signature.collect_parameters(uri_query=query, body=body if form else None, headers=headers)
            request = Request(uri, self.command, body, headers)
            request.params = params
            request.signature = given.get("oauth_signature")
            token = given.get("oauth_token")
            if given.get("oauth_consumer_key") == CONSUMER_KEY and token in TOKEN_SECRETS:
                if method_name == "HMAC-SHA1":
                    verified = signature.verify_hmac_sha1(request, CONSUMER_SECRET, TOKEN_SECRETS[token])
                elif method_name == "PLAINTEXT":
                    verified = signature.verify_plaintext(request, CONSUMER_SECRET, TOKEN_SECRETS[token])
        except Exception as e:  # a request oauthlib cannot read is a bad request
            print(json.dumps({"exception": str(e)}), file=sys.stderr)
        path = urlsplit(self.path).path
        # An API call needs an access token; only the exchanges may come without one.
        if not path.startswith("/oauth/") and given_token(everything) is None:
            verified = False
        print(json.dumps({"method": self.command, "path": self.path, "body": body, "verified": bool(verified),
                          "signature_method": method_name, "verifier": verifier,
                          "params": sorted([list(p) for p in params])}), flush=True)

        if not verified:
            return self.answer(401, b"oauth_problem=signature_invalid", "text/plain")
        if path == "/oauth/request_token":
            return self.answer(200, b"oauth_token=rtok&oauth_token_secret=rsecret&oauth_callback_confirmed=true")
        if path.startswith("/oauth/access_token"):
            mode = path[len("/oauth/access_token/"):]
            if mode == "refuse":
                return self.answer(403, b"oauth_problem=permission_denied")
            if mode == "garbage":
                return self.answer(200, b"oauth_token=\xff\xfe&oauth_token_secret=x")
            reply = "oauth_token=atok&oauth_token_secret=asecret&user_id=7"
            if mode != "noname":
                reply += "&screen_name=quill_user"
            if mode == "verifier":
                reply += "&oauth_verifier=fromserver"
            return self.answer(200, reply.encode())
        return self.answer(200, STATUS_XML, "application/xml")

    def answer(self, status, body, content_type="application/x-www-form-urlencoded"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_DELETE = do_PUT = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
