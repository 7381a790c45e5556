"""Pieces shared by the loopback HTTP stand-ins (http_standin.py, cloud_standin.py):
test-name selection, the rules file, the threaded server and the run loop."""
import http.server
import json
import logging
import os
import re
import signal
import socketserver
import sys
import threading

NAME_RE = re.compile(r"^[A-Za-z0-9_-][A-Za-z0-9_.-]{0,99}$")


def select_test(target, headers, params=None, param_keys=()):
    """(test name, target with any /t/<name> prefix removed): the X-Qv-Test header, else a
    /t/<name> prefix, else the first of param_keys in params that is a valid name, else
    "default"."""
    name = headers.get("X-Qv-Test")
    if name and NAME_RE.match(name):
        return name, target
    if target.startswith("/t/"):
        rest = target[3:]
        cut = len(rest)
        for sep in "/?":
            i = rest.find(sep)
            if i >= 0:
                cut = min(cut, i)
        name = rest[:cut]
        if NAME_RE.match(name):
            path = rest[cut:]
            if not path.startswith("/"):
                path = "/" + path
            return name, path
    for key in param_keys:
        name = (params or {}).get(key)
        if name and NAME_RE.match(name):
            return name, target
    return "default", target


def read_rules(rules_dir, name):
    """(rules, raw bytes) of <rules_dir>/<name>.json; ([], b"") when there is no file. A file
    that is not a JSON list raises ValueError."""
    path = os.path.join(rules_dir, name + ".json")
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return [], b""
    rules = json.loads(raw.decode("utf-8"))
    if not isinstance(rules, list):
        raise ValueError("%s: the rules must be a JSON list" % path)
    return rules, raw


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, scheme, ctx=None):
        super().__init__(addr, handler)
        self.scheme = scheme
        if ctx is not None:
            # The handshake runs in the request thread, so a client that never
            # completes it blocks nobody else.
            self.socket = ctx.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def handle_error(self, request, client_address):
        logging.warning("%s: %s", client_address, sys.exc_info()[1])


def serve_until_signalled(servers):
    """Serves every server on its own thread until SIGTERM or SIGINT, then shuts them down."""
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())
    while not done.wait(3600):
        pass
    for s in servers:
        s.shutdown()
    logging.info("stopped")
