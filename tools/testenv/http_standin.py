#!/usr/bin/python3
"""Loopback HTTP and HTTPS stand-in for outside services (webhooks, cloud APIs).

Both ports serve the same behaviour. Each request belongs to one test name:
  1. the header "X-Qv-Test: <name>", else
  2. a path that starts with "/t/<name>/" (or is exactly "/t/<name>"); the
     prefix is removed before the rules are matched, else
  3. the name "default".
A name is 1 to 100 of [A-Za-z0-9_.-] and does not start with a dot.

Rules: <rules-dir>/<name>.json, read at every request (no reload needed), a
JSON list of objects tried in order; the first match answers:
  "method"  optional, case-insensitive; absent or "*" matches every method
  "path"    optional prefix of the request target (query string included,
            after the /t/<name> prefix is removed)
  "regex"   optional Python regular expression searched in the same target
  "status"  default 200
  "headers" optional object of reply headers
  "body"    string sent as UTF-8, or any other JSON value, sent serialized
            with Content-Type application/json unless headers name one
No file or no match gives 404 "no matching rule"; an unreadable rules file
gives 500 with the reason.

Record: every request is appended to <record-dir>/<name>.jsonl as one JSON
line: time, test, scheme, method, target (as received), path (after the
prefix), headers (object; repeated names joined by ", "), body (UTF-8 text,
undecodable bytes replaced), status (of the reply).
"""
import argparse
import http.server
import json
import logging
import os
import re
import ssl
import threading
import time

from standin_common import Server, read_rules, select_test, serve_until_signalled

record_lock = threading.Lock()
ARGS = None


def load_rules(name):
    return read_rules(ARGS.rules_dir, name)[0]


def match(rule, method, path):
    m = rule.get("method")
    if m not in (None, "*") and str(m).upper() != method.upper():
        return False
    p = rule.get("path")
    if p is not None and not path.startswith(p):
        return False
    r = rule.get("regex")
    if r is not None and not re.search(r, path):
        return False
    return True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QorvalTestHTTP/1.0"
    sys_version = ""
    timeout = 60

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        logging.info("%s %s", self.address_string(), fmt % args)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def answer(self):
        body = self.read_body()
        headers = {}
        for k, v in self.headers.items():
            headers[k] = headers[k] + ", " + v if k in headers else v
        name, path = select_test(self.path, self.headers)
        status, reply_headers, reply = 404, {"Content-Type": "text/plain"}, b"no matching rule\n"
        try:
            for rule in load_rules(name):
                if match(rule, self.command, path):
                    status = int(rule.get("status", 200))
                    reply_headers = {str(k): str(v) for k, v in (rule.get("headers") or {}).items()}
                    b = rule.get("body", "")
                    if isinstance(b, str):
                        reply = b.encode("utf-8")
                    else:
                        reply = json.dumps(b).encode("utf-8")
                        if not any(k.lower() == "content-type" for k in reply_headers):
                            reply_headers["Content-Type"] = "application/json"
                    break
        except Exception as e:  # a broken rules file is the test's fault: say why
            status, reply_headers, reply = 500, {"Content-Type": "text/plain"}, ("bad rules: %s\n" % e).encode()
        entry = {
            "time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "test": name,
            "scheme": self.server.scheme,
            "method": self.command,
            "target": self.path,
            "path": path,
            "headers": headers,
            "body": body.decode("utf-8", "replace"),
            "status": status,
        }
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with record_lock:
            with open(os.path.join(ARGS.record_dir, name + ".jsonl"), "a", encoding="utf-8") as f:
                f.write(line)
        self.send_response(status)
        for k, v in reply_headers.items():
            if k.lower() != "content-length":
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply)


for _m in ("GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"):
    setattr(Handler, "do_" + _m, Handler.answer)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True, help="peer directory (marks the process as ours)")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--http-port", type=int, required=True)
    p.add_argument("--https-port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--rules-dir", required=True)
    p.add_argument("--record-dir", required=True)
    ARGS = p.parse_args()
    os.makedirs(ARGS.rules_dir, exist_ok=True)
    os.makedirs(ARGS.record_dir, exist_ok=True)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(message)s")
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(ARGS.cert, ARGS.key)
    servers = [Server((ARGS.host, ARGS.http_port), Handler, "http"),
               Server((ARGS.host, ARGS.https_port), Handler, "https", ctx)]
    logging.info("listening on %s ports %d (http), %d (https)", ARGS.host, ARGS.http_port, ARGS.https_port)
    serve_until_signalled(servers)


if __name__ == "__main__":
    main()
