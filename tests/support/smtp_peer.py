#!/usr/bin/python3
"""An SMTP relay for the tests, on 127.0.0.1 and a port of its own choosing (printed first).

Usage: smtp_peer.py --out DIR [--cert PEM --key PEM] [--user U --password P]
                    [--mechanisms PLAIN,LOGIN] [--refuse ADDR]... [--deny ADDR]...
                    [--refuse-body] [--auth-required]
       smtp_peer.py --inspect FILE.eml      (prints what python's email package reads in it)

STARTTLS is offered when a certificate is given; AUTH (only the mechanisms named) is offered
and accepted only under TLS. Recipients given with --refuse get 550, with --deny 530; with
--refuse-body the end of DATA gets 550. Each message accepted is written to DIR/msg-N.eml with
DIR/msg-N.json beside it (envelope sender, recipients, MAIL parameters, TLS, login), and every
AUTH attempt is appended to DIR/auth.jsonl.
"""

import argparse
import asyncio
import base64
import email
import email.policy
import email.utils
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def inspect(path):
    with open(path, "rb") as f:
        raw = f.read()
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    defects = [type(d).__name__ for d in msg.defects]
    parts = []
    if msg.is_multipart():
        for part in msg.get_payload():
            defects += [type(d).__name__ for d in part.defects]
            payload = part.get_payload(decode=True) or b""
            parts.append({
                "content_type": part.get_content_type(),
                "content_type_header": part.get("Content-Type"),
                "disposition": part.get("Content-Disposition"),
                "filename": part.get_filename(),
                "name_param": part.get_param("name"),
                "mode_param": part.get_param("x-unix-mode"),
                "cte": part.get("Content-Transfer-Encoding"),
                "payload": base64.b64encode(payload).decode(),
                "text": payload.decode("utf-8", "replace"),
            })
    date = msg.get("Date")
    print(json.dumps({
        "defects": defects,
        "multipart": msg.is_multipart(),
        "content_type": msg.get_content_type(),
        "boundary": msg.get_boundary(),
        "epilogue": msg.epilogue,
        "headers": {k: v for k, v in msg.items()},
        "date_ok": bool(date and email.utils.parsedate_tz(date)),
        "parts": parts,
        "raw_ends": raw[-60:].decode("ascii", "replace"),
    }))


class Handler:
    def __init__(self, args):
        self.args = args
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.args.refuse:
            return "550 5.1.1 No such user here"
        if address in self.args.deny:
            return "530 5.7.0 Relaying denied"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.refuse_body:
            return "550 5.7.1 Message refused"
        self.count += 1
        base = os.path.join(self.args.out, f"msg-{self.count}")
        with open(base + ".eml", "wb") as f:
            f.write(envelope.content)
        login = session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None
        with open(base + ".json", "w") as f:
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                       "mail_options": envelope.mail_options, "tls": session.ssl is not None,
                       "login": login}, f)
        return "250 OK queued"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--inspect")
    parser.add_argument("--out")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--mechanisms", default="PLAIN,LOGIN")
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--deny", action="append", default=[])
    parser.add_argument("--refuse-body", action="store_true")
    parser.add_argument("--auth-required", action="store_true")
    args = parser.parse_args()
    if args.inspect:
        inspect(args.inspect)
        return

    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    wanted = {m.strip().upper() for m in args.mechanisms.split(",") if m.strip()}
    excluded = [m for m in ("PLAIN", "LOGIN") if m not in wanted]

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        with open(os.path.join(args.out, "auth.jsonl"), "a") as f:
            f.write(json.dumps({"mechanism": mechanism, "ok": ok, "tls": session.ssl is not None,
                                "login": auth_data.login.decode() if isinstance(auth_data, LoginPassword) else None})
                    + "\n")
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    handler = Handler(args)

    async def serve():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(
            lambda: SMTP(handler, hostname="relay.test", tls_context=context, authenticator=authenticator,
                         auth_require_tls=True, auth_required=args.auth_required,
                         auth_exclude_mechanism=excluded, loop=loop),
            "127.0.0.1", 0)
        print(server.sockets[0].getsockname()[1], flush=True)
        await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
