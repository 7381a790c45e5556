#!/usr/bin/python3
"""Loopback SMTP sink for the tests.

Listens on three ports of one address:
  plain     SMTP, AUTH offered without TLS and optional, STARTTLS offered
  starttls  SMTP that refuses every mail command until STARTTLS succeeded
  smtps     SMTP inside TLS from the first byte

Every accepted message is written to the mail directory as one file
"<time>-<pid>-<seq>.eml": a block of "X-Sink-*" envelope lines (port kind,
TLS, authenticated user, HELO name, MAIL FROM, one line per RCPT TO), then
the message bytes exactly as received. The file is written under a temporary
name and renamed, so a reader never sees half a message.

Credentials accepted by AUTH (PLAIN and LOGIN): --user / --password. AUTH is
never required; wrong credentials are refused with 535.

A recipient whose local part starts with "reject" (any letter case) is refused
at RCPT TO with 550, so tests can make one delivery fail.
"""
import argparse
import asyncio
import itertools
import logging
import os
import signal
import ssl
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

_seq = itertools.count(1)


class SinkHandler:
    def __init__(self, mail_dir, kind):
        self.mail_dir = mail_dir
        self.kind = kind

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.split("@", 1)[0].lower().startswith("reject"):
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        tls = server.transport.get_extra_info("ssl_object") is not None
        user = ""
        if session.authenticated and isinstance(session.auth_data, LoginPassword):
            user = session.auth_data.login.decode("utf-8", "replace")
        head = [
            "X-Sink-Port: " + self.kind,
            "X-Sink-TLS: " + ("yes" if tls else "no"),
            "X-Sink-Auth: " + user,
            "X-Sink-Helo: " + (session.host_name or ""),
            "X-Sink-Mail-From: " + (envelope.mail_from or ""),
        ]
        head += ["X-Sink-Rcpt-To: " + r for r in envelope.rcpt_tos]
        content = envelope.original_content or envelope.content or b""
        if isinstance(content, str):
            content = content.encode("utf-8")
        name = "%s-%d-%06d" % (time.strftime("%Y%m%dT%H%M%S", time.gmtime()), os.getpid(), next(_seq))
        tmp = os.path.join(self.mail_dir, "." + name + ".tmp")
        final = os.path.join(self.mail_dir, name + ".eml")
        # Control characters in envelope values would break the line format.
        clean = ["".join(c if c >= " " or c == "\t" else " " for c in h) for h in head]
        with open(tmp, "wb") as f:
            f.write(("\r\n".join(clean) + "\r\n").encode("utf-8", "replace"))
            f.write(content)
        os.rename(tmp, final)
        logging.info("%s: stored %s from %s to %s", self.kind, final, envelope.mail_from, envelope.rcpt_tos)
        return "250 2.0.0 Message accepted for delivery"


def make_authenticator(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        if (isinstance(auth_data, LoginPassword)
                and auth_data.login == user.encode()
                and auth_data.password == password.encode()):
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)
    return authenticate


async def serve(args):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)
    auth = make_authenticator(args.user, args.password)
    loop = asyncio.get_running_loop()

    def factory(kind, **kw):
        return lambda: SMTP(SinkHandler(args.mail_dir, kind), hostname="localhost",
                            ident="Qorval test SMTP sink", decode_data=False,
                            enable_SMTPUTF8=True, authenticator=auth,
                            auth_required=False, **kw)

    servers = [
        await loop.create_server(factory("plain", tls_context=ctx, auth_require_tls=False),
                                 args.host, args.plain_port),
        await loop.create_server(factory("starttls", tls_context=ctx, require_starttls=True,
                                         auth_require_tls=True),
                                 args.host, args.starttls_port),
        # The connection is TLS already; aiosmtpd only knows about STARTTLS,
        # so AUTH must not wait for it here.
        await loop.create_server(factory("smtps", auth_require_tls=False),
                                 args.host, args.smtps_port, ssl=ctx),
    ]
    logging.info("listening on %s ports %d (plain), %d (starttls), %d (smtps)",
                 args.host, args.plain_port, args.starttls_port, args.smtps_port)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for s in servers:
        s.close()
    logging.info("stopped")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True, help="peer directory (marks the process as ours)")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--plain-port", type=int, required=True)
    p.add_argument("--starttls-port", type=int, required=True)
    p.add_argument("--smtps-port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--mail-dir", required=True)
    args = p.parse_args()
    os.makedirs(args.mail_dir, exist_ok=True)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(message)s")
    # aiosmtpd logs every session at INFO and warns about its own deprecations.
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
