#!/usr/bin/env python3
"""An NTLM-protected HTTP/1.1 server (or proxy) on 127.0.0.1 for the request engine's tests.

    ntlm_http_peer.py USER PASSWORD DOMAIN [--proxy] [--timestamp]

It prints its port once ready, then one line for every AUTHENTICATE message it judged:

    ok DOMAIN\\USER mic=yes|no       the NTLMv2 proof (and the MIC, when sent) checked out
    refused REASON                   anything else

The challenge it sends is read back through python3-ntlm-auth's CHALLENGE parser before it
goes out, and each answer is checked by recomputing the client's NTLMv2 proof with
python3-ntlm-auth for the account given on the command line (and the MIC from the session key
it yields). The handshake is tied to its connection, as NTLM is: an AUTHENTICATE on a
connection that was not challenged is refused. With --proxy it answers as a proxy (407 and
"Proxy-Authenticate" / "Proxy-Authorization") and serves the page itself once the client is
known. With --timestamp its target information carries a time stamp, which asks the client
for a MIC.
"""

import os
import sys

# MD4, which NTLM's password hash needs, lives in OpenSSL's legacy provider: start again with
# it loaded when this interpreter's OpenSSL does not offer it by default.
try:
    import hashlib
    hashlib.new("md4", b"")
except ValueError:
    if os.environ.get("NTLM_PEER_LEGACY") == "1":
        raise
    import tempfile
    conf = tempfile.NamedTemporaryFile("w", suffix=".cnf", delete=False)
    conf.write("openssl_conf = init\n[init]\nproviders = providers\n[providers]\n"
               "default = on\nlegacy = on\n[on]\nactivate = 1\n")
    conf.close()
    env = dict(os.environ, OPENSSL_CONF=conf.name, NTLM_PEER_LEGACY="1")
    os.execve(sys.executable, [sys.executable] + sys.argv, env)

import base64
import hmac
import http.server
import socketserver
import struct
import time

from ntlm_auth.compute_response import ComputeResponse
from ntlm_auth.constants import AvId, NegotiateFlags
from ntlm_auth.messages import ChallengeMessage, TargetInfo

USER, PASSWORD, DOMAIN = sys.argv[1], sys.argv[2], sys.argv[3]
PROXY = "--proxy" in sys.argv
TIMESTAMP = "--timestamp" in sys.argv
SIGNATURE = b"NTLMSSP\0"
MIC_OFFSET = 72


def report(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def field(message, at):
    length, _, offset = struct.unpack_from("<HHI", message, at)
    if offset + length > len(message):
        raise ValueError("field outside the message")
    return message[offset:offset + length]


def build_challenge():
    info = TargetInfo()
    info[AvId.MSV_AV_NB_DOMAIN_NAME] = DOMAIN.encode("utf-16-le")
    info[AvId.MSV_AV_NB_COMPUTER_NAME] = b"P\0E\0E\0R\0"
    if TIMESTAMP:
        info[AvId.MSV_AV_TIMESTAMP] = struct.pack("<Q", (int(time.time()) + 11644473600) * 10000000)
    info = info.pack()
    target = DOMAIN.encode("utf-16-le")
    flags = (NegotiateFlags.NTLMSSP_NEGOTIATE_UNICODE | NegotiateFlags.NTLMSSP_REQUEST_TARGET
             | NegotiateFlags.NTLMSSP_NEGOTIATE_NTLM | NegotiateFlags.NTLMSSP_NEGOTIATE_ALWAYS_SIGN
             | NegotiateFlags.NTLMSSP_TARGET_TYPE_DOMAIN
             | NegotiateFlags.NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY
             | NegotiateFlags.NTLMSSP_NEGOTIATE_TARGET_INFO | NegotiateFlags.NTLMSSP_NEGOTIATE_128
             | NegotiateFlags.NTLMSSP_NEGOTIATE_56)
    server_challenge = os.urandom(8)
    header_size = 48
    message = SIGNATURE + struct.pack("<I", 2)
    message += struct.pack("<HHI", len(target), len(target), header_size)
    message += struct.pack("<I", flags) + server_challenge + b"\0" * 8
    message += struct.pack("<HHI", len(info), len(info), header_size + len(target))
    message += target + info
    parsed = ChallengeMessage(message)  # the library's own reading of what goes out
    assert parsed.server_challenge == server_challenge and parsed.negotiate_flags == flags
    assert parsed.target_info.pack() == info
    return message


def judge(negotiate, challenge, auth):
    """(True, "DOMAIN\\user mic=...") or (False, reason) for an AUTHENTICATE message."""
    if auth[:8] != SIGNATURE or struct.unpack_from("<I", auth, 8)[0] != 3:
        return False, "not an AUTHENTICATE message"
    for secret in (PASSWORD.encode("utf-8"), PASSWORD.encode("utf-16-le")):
        if secret and secret in negotiate + auth:
            return False, "the password travelled"
    nt = field(auth, 20)
    domain = field(auth, 28).decode("utf-16-le")
    user = field(auth, 36).decode("utf-16-le")
    if len(nt) < 48:
        return False, "no NTLMv2 response"
    proof, blob = nt[:16], nt[16:]
    if blob[:2] != b"\x01\x01":
        return False, "not an NTLMv2 blob"
    timestamp, client_challenge, blob_info = blob[8:16], blob[16:24], blob[28:-4]
    info = TargetInfo()
    info.unpack(blob_info)
    sent = TargetInfo()
    sent.unpack(field(challenge, 40))
    for av_id, value in sent.fields.items():
        if av_id != AvId.MSV_AV_EOL and info[av_id] != value:
            return False, "the target information was not echoed"
    server_challenge = challenge[24:32]
    expected, session_base_key = ComputeResponse._get_NTLMv2_response(
        USER, PASSWORD, DOMAIN, server_challenge, client_challenge, timestamp, info)
    if user.upper() != USER.upper() or domain.upper() != DOMAIN.upper():
        return False, "unknown account %s\\%s" % (domain, user)
    if not hmac.compare_digest(expected[:16], proof):
        return False, "wrong NTLMv2 proof"
    flags = info[AvId.MSV_AV_FLAGS]
    has_mic = flags is not None and struct.unpack("<I", flags)[0] & 2
    if TIMESTAMP and not has_mic:
        return False, "no MIC beside a time stamp"
    if has_mic:
        if len(auth) < MIC_OFFSET + 16:
            return False, "no room for a MIC"
        mic = auth[MIC_OFFSET:MIC_OFFSET + 16]
        zeroed = auth[:MIC_OFFSET] + b"\0" * 16 + auth[MIC_OFFSET + 16:]
        if not hmac.compare_digest(hmac.new(session_base_key, negotiate + challenge + zeroed, "md5").digest(), mic):
            return False, "wrong MIC"
    return True, "%s\\%s mic=%s" % (domain, user, "yes" if has_mic else "no")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.negotiate = None
        self.challenge = None

    def reply(self, status, field_value=None, body=b""):
        self.send_response(status)
        if field_value is not None:
            self.send_header("Proxy-Authenticate" if PROXY else "WWW-Authenticate", field_value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        value = self.headers.get("Proxy-Authorization" if PROXY else "Authorization") or ""
        denied = 407 if PROXY else 401
        if not value.startswith("NTLM "):
            self.reply(denied, "NTLM")
            return
        try:
            message = base64.b64decode(value[5:], validate=True)
        except ValueError:
            self.reply(400)
            return
        kind = struct.unpack_from("<I", message, 8)[0] if len(message) >= 12 and message[:8] == SIGNATURE else 0
        if kind == 1:
            self.negotiate = message
            self.challenge = build_challenge()
            self.reply(denied, "NTLM " + base64.b64encode(self.challenge).decode())
            return
        if kind == 3 and self.challenge is not None:
            try:
                ok, what = judge(self.negotiate, self.challenge, message)
            except (ValueError, struct.error, UnicodeDecodeError) as e:
                ok, what = False, "malformed: %s" % e
        else:
            ok, what = False, "AUTHENTICATE on a connection that was not challenged"
        self.negotiate = self.challenge = None
        report(("ok " if ok else "refused ") + what)
        if ok:
            self.reply(200, body=("welcome " + what.split(" ")[0] + (" via proxy" if PROXY else "")).encode())
        else:
            self.reply(denied, "NTLM")

    do_POST = do_GET


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    report(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
