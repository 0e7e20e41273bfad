#!/usr/bin/env python3
"""A hostile HTTP/1.1 server on 127.0.0.1 for the request engine's tests.

It listens on two plain ports (two origins) and, when the openssl command can make it a
self-signed certificate, a TLS port (a third origin; 0 when there is none). It prints
"<port> <port> <tls port>" once ready, then one line for every request it reads (and for bytes
left over on a connection that never made a whole request):

    <port> <connection number> <hex of every byte read>

Answers, by path:
    /redirect?status=S&to=URL   status S with "Location: URL"
    /redirect/S/PORT/REST       status S with "Location: http://127.0.0.1:PORT/landing/REST" (a
                                base address that redirects whatever is appended to it)
    /cookies?set=V[&set=V...]   200 with one "Set-Cookie: V" field per value, sent byte for byte
                                (a value may hold a bare CR)
    /many-cookies?count=N&prefix=P&size=S&domain=D
                                200 with N cookies named P0, P1, ... of S-byte values (and
                                "Domain=D" when given)
    /challenge                  401 with 'WWW-Authenticate: Basic realm="peer"'
    /bomb?size=N                a gzip body (one deflate stream) that inflates to N zero bytes
    /gzip?size=N                a gzip body of N random bytes (it hardly shrinks)
    /big?size=N[&undeclared=1|&chunked=1]
                                N bytes of plain body (without "Content-Length" when undeclared:
                                the body ends when the connection closes; in chunks of 1 MiB when
                                chunked); every such answer also carries "X-Transition: CurlUp",
                                which some ad servers' answers need to be taken without a length
    /big/N/MODE/REST            the same, for a base address whatever is appended to it (MODE:
                                declared, undeclared or chunked)
    anything else               200 "ok"
Every answer closes its connection, so one connection carries one request.
"""

import os
import queue
import shutil
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import urllib.parse
import zlib

_lines = queue.Queue()
_bombs = {}
_bombs_lock = threading.Lock()
_MIB = 1 << 20


def report(port, connection, data):
    # Written by a thread of its own: a reader that is busy elsewhere (its request still waiting
    # for this answer) must not hold up the answer by leaving a full pipe unread.
    _lines.put("%d %d %s\n" % (port, connection, data.hex()))


def writer():
    while True:
        line = _lines.get()
        sys.stdout.write(line)
        sys.stdout.flush()


def gzip_bomb(size):
    """Gzip of `size` zero bytes, built from one deflate block repeated, so even a gibibyte takes
    a moment: once the window holds only zeros, every further mebibyte compresses to the same
    bytes."""
    with _bombs_lock:
        if size in _bombs:
            return _bombs[size]
    whole, rest = divmod(size, _MIB)
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    zeros = bytes(_MIB)
    parts = []
    if whole:
        parts.append(compressor.compress(zeros) + compressor.flush(zlib.Z_SYNC_FLUSH))
        if whole > 1:
            repeated = compressor.compress(zeros) + compressor.flush(zlib.Z_SYNC_FLUSH)
            parts.append(repeated * (whole - 1))
    parts.append(compressor.compress(bytes(rest)) + compressor.flush(zlib.Z_FINISH))
    crc = 0
    for _ in range(whole):
        crc = zlib.crc32(zeros, crc)
    crc = zlib.crc32(bytes(rest), crc)
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
    body = header + b"".join(parts) + struct.pack("<II", crc & 0xFFFFFFFF, size & 0xFFFFFFFF)
    with _bombs_lock:
        _bombs[size] = body
    return body


def reply(status, reason, headers=(), body=b""):
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    lines = [head.encode("latin-1")]
    for name, value in headers:
        value = value if isinstance(value, bytes) else value.encode("latin-1")
        lines.append(name.encode("latin-1") + b": " + value + b"\r\n")
    lines.append(b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
    return b"".join(lines) + body


def answer(target):
    url = urllib.parse.urlsplit(target)
    query = urllib.parse.parse_qs(url.query, keep_blank_values=True, encoding="latin-1")
    first = lambda name, default="": query.get(name, [default])[0]
    if url.path == "/redirect":
        status = int(first("status", "302"))
        return reply(status, "Moved", [("Location", first("to"))])
    if url.path.startswith("/redirect/"):
        pieces = url.path.split("/", 4)
        rest = pieces[4] if len(pieces) > 4 else ""
        location = "http://127.0.0.1:%s/landing/%s" % (pieces[3], rest)
        if url.query:
            location += "?" + url.query
        return reply(int(pieces[2]), "Moved", [("Location", location)])
    if url.path == "/cookies":
        return reply(200, "OK", [("Set-Cookie", v.encode("latin-1")) for v in query.get("set", [])], b"ok")
    if url.path == "/many-cookies":
        count, prefix, size = int(first("count", "1")), first("prefix", "c"), int(first("size", "1"))
        domain = first("domain")
        suffix = "; Path=/" + ("; Domain=" + domain if domain else "")
        cookies = [("Set-Cookie", "%s%d=%s%s" % (prefix, i, "v" * size, suffix)) for i in range(count)]
        return reply(200, "OK", cookies, b"ok")
    if url.path == "/challenge":
        return reply(401, "Unauthorized", [("WWW-Authenticate", 'Basic realm="peer"')], b"who are you")
    if url.path == "/bomb":
        return reply(200, "OK", [("Content-Encoding", "gzip")], gzip_bomb(int(first("size", "0"))))
    if url.path == "/gzip":
        compressor = zlib.compressobj(1, zlib.DEFLATED, 31)
        body = compressor.compress(os.urandom(int(first("size", "0")))) + compressor.flush()
        return reply(200, "OK", [("Content-Encoding", "gzip")], body)
    if url.path == "/big" or url.path.startswith("/big/"):
        return None  # streamed by the handler
    return reply(200, "OK", [("Content-Type", "text/plain")], b"ok")


class Handler(socketserver.BaseRequestHandler):
    counter_lock = threading.Lock()
    counter = 0

    def handle(self):
        with Handler.counter_lock:
            Handler.counter += 1
            connection = Handler.counter
        port = self.server.server_address[1]
        sock = self.request
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    if data:
                        report(port, connection, data)
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip() or b"0")
            while len(body) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                body += chunk
            report(port, connection, head + b"\r\n\r\n" + body)
            request_line = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
            target = request_line[1] if len(request_line) > 1 else "/"
            response = answer(target)
            if response is not None:
                sock.sendall(response)
            else:
                parts = urllib.parse.urlsplit(target)
                query = urllib.parse.parse_qs(parts.query)
                pieces = parts.path.split("/")
                if len(pieces) > 3:
                    query = {"size": [pieces[2]], "undeclared": [pieces[3] == "undeclared"],
                             "chunked": [pieces[3] == "chunked"]}
                size = int(query.get("size", ["0"])[0])
                chunked = query.get("chunked", [False])[0]
                start = b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nX-Transition: CurlUp\r\nConnection: close\r\n"
                if chunked:
                    sock.sendall(start + b"Transfer-Encoding: chunked\r\n\r\n")
                elif query.get("undeclared", [False])[0]:
                    sock.sendall(start + b"\r\n")
                else:
                    sock.sendall(start + b"Content-Length: %d\r\n\r\n" % size)
                block = bytes(_MIB)
                while size > 0:
                    part = block[: min(size, len(block))]
                    if chunked:
                        sock.sendall(b"%x\r\n" % len(part) + part + b"\r\n")
                    else:
                        sock.sendall(part)
                    size -= len(block)
                if chunked:
                    sock.sendall(b"0\r\n\r\n")
        except (ConnectionError, BrokenPipeError, ssl.SSLError, OSError):
            pass  # the client hung up: that is often the point


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class TLSServer(Server):
    def __init__(self, address, handler, context):
        self.context = context
        super().__init__(address, handler)

    def get_request(self):
        sock, address = super().get_request()
        sock.settimeout(30)
        return self.context.wrap_socket(sock, server_side=True), address


def tls_context(folder):
    openssl = shutil.which("openssl")
    if not openssl:
        return None
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    made = subprocess.run(
        [openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if made.returncode != 0:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def main():
    servers = [Server(("127.0.0.1", 0), Handler), Server(("127.0.0.1", 0), Handler)]
    with tempfile.TemporaryDirectory() as folder:
        context = tls_context(folder)
        if context:
            servers.append(TLSServer(("127.0.0.1", 0), Handler, context))
        threading.Thread(target=writer, daemon=True).start()
        for server in servers:
            threading.Thread(target=server.serve_forever, daemon=True).start()
        ports = [s.server_address[1] for s in servers] + ([] if context else [0])
        print(" ".join(str(p) for p in ports), flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
