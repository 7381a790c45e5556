#!/usr/bin/python3
"""TCP relays for the replication-tree test peers: each argument

    LISTEN_HOST:LISTEN_PORT=TARGET_HOST:TARGET_PORT@SOURCE_HOST

listens on LISTEN_HOST:LISTEN_PORT and forwards every accepted connection to
TARGET_HOST:TARGET_PORT over a socket bound to SOURCE_HOST before it connects, so the target
sees the connection come from SOURCE_HOST. Loopback addresses only. Prints "ready" once every
relay listens; runs until killed. Two threads per relayed connection.
"""
import ipaddress
import socket
import sys
import threading


def parse(spec):
    listen, rest = spec.split("=", 1)
    target, source = rest.split("@", 1)
    lh, lp = listen.rsplit(":", 1)
    th, tp = target.rsplit(":", 1)
    for host in (lh, th, source):
        if not ipaddress.ip_address(host).is_loopback:
            raise SystemExit("tcp_relay: %s is not a loopback address" % host)
    return (lh, int(lp)), (th, int(tp)), source


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(server, target, source):
    while True:
        client, _ = server.accept()
        try:
            upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            upstream.bind((source, 0))
            upstream.connect(target)
        except OSError:
            client.close()
            continue
        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=pump, args=(a, b), daemon=True).start()


def main():
    threads = []
    for spec in sys.argv[1:]:
        listen, target, source = parse(spec)
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(listen)
        server.listen(16)
        t = threading.Thread(target=serve, args=(server, target, source), daemon=True)
        t.start()
        threads.append(t)
    print("ready", flush=True)
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
