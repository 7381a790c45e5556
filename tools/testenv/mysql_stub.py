#!/usr/bin/python3
"""A small MySQL-protocol server for tests: it greets with a chosen server version, accepts any
login, answers the statement "VERSION" with one row (columns Version and Message, the values
chosen) and every other statement with OK. Listens on 127.0.0.1, or on the loopback address given
with --host (so that it can stand beside other servers that share one port on other addresses).

    mysql_stub.py --port N [--server-version 5.7.44] [--proxy-version 3.1] [--message ok]
                  [--record FILE] [--ask-plugin mysql_clear_password|dialog]

--record appends one line to FILE for every login that arrives ("login <user>"), and with
--ask-plugin the server asks for that authentication method after the login (an auth switch),
which sends the password in the clear: what the client answers is recorded as "password
<text>". Lines are written before the stub answers, so a client that has its answer finds them.

--rules FILE names a JSON file with a list of canned answers, tried in order for every statement:

    [{"match": "SHOW GLOBAL VARIABLES LIKE 'basedir'", "columns": ["Variable_name", "Value"],
      "rows": [["basedir", "/rdsdbbin/mysql-8.0.28/"]]},
     {"match": "^SET ", "error": [1227, "Access denied"]}]

"match" is a regular expression searched in the statement text without regard to case; a rule
answers either a result set ("columns" and "rows", null for SQL NULL) or an error ("error": code
and message). The file is read again whenever it changes, so a test can change the answers while
its clients stay connected (write a new file and rename it over the old one). A statement no rule matches gets the built-in answers above. With --record and
--record-queries, every statement is also recorded as "query <text>" before it is answered.

Prints "ready <port>" on stdout once it listens; runs until killed. One thread per client.
"""
import argparse
import ipaddress
import json
import os
import re
import socket
import struct
import threading

CAPS = 0x00000001 | 0x00000008 | 0x00000200 | 0x00002000 | 0x00008000 | 0x00020000 | 0x00080000


def packet(seq, payload):
    return struct.pack("<I", len(payload))[:3] + bytes([seq & 0xFF]) + payload


def lenenc_str(text):
    data = text.encode()
    if len(data) < 251:
        return bytes([len(data)]) + data
    return b"\xfc" + struct.pack("<H", len(data)) + data


def read_packet(conn):
    head = b""
    while len(head) < 4:
        chunk = conn.recv(4 - len(head))
        if not chunk:
            return None, None
        head += chunk
    length = head[0] | head[1] << 8 | head[2] << 16
    body = b""
    while len(body) < length:
        chunk = conn.recv(length - len(body))
        if not chunk:
            return None, None
        body += chunk
    return head[3], body


def ok(seq):
    return packet(seq, b"\x00\x00\x00\x02\x00\x00\x00")


def eof(seq):
    return packet(seq, b"\xfe\x00\x00\x02\x00")


def column(seq, name):
    body = (lenenc_str("def") + lenenc_str("") + lenenc_str("") + lenenc_str("") + lenenc_str(name) +
            lenenc_str(name) + b"\x0c" + struct.pack("<HIBHB", 33, 255, 0xFD, 0, 0) + b"\x00\x00")
    return packet(seq, body)


def null_or_str(value):
    return b"\xfb" if value is None else lenenc_str(str(value))


def result_set(columns, rows):
    out = packet(1, bytes([len(columns)]))
    seq = 2
    for name in columns:
        out += column(seq, name)
        seq += 1
    out += eof(seq)
    seq += 1
    for row in rows:
        out += packet(seq, b"".join(null_or_str(value) for value in row))
        seq += 1
    return out + eof(seq)


def error(code, message):
    return packet(1, b"\xff" + struct.pack("<H", code) + b"#HY000" + message.encode())


def load_rules(path):
    if not path:
        return []
    with open(path) as source:
        rules = json.load(source)
    for rule in rules:
        rule["pattern"] = re.compile(rule["match"], re.IGNORECASE)
    return rules


RULES_LOCK = threading.Lock()


def current_rules(args):
    """The rules of --rules, read again when the file's modification time or size changed."""
    if not args.rules_path:
        return []
    try:
        stat = os.stat(args.rules_path)
        key = (stat.st_mtime_ns, stat.st_size, stat.st_ino)
    except OSError:
        return args.rules
    with RULES_LOCK:
        if key != args.rules_key:
            try:
                args.rules = load_rules(args.rules_path)
                args.rules_key = key
            except (OSError, ValueError):
                pass
        return args.rules


def canned_answer(rules, statement):
    for rule in rules:
        if rule["pattern"].search(statement):
            if "error" in rule:
                return error(int(rule["error"][0]), str(rule["error"][1]))
            return result_set(rule.get("columns", []), rule.get("rows", []))
    return None


def record(args, line):
    if args.record:
        with open(args.record, "a") as out:
            out.write(line + "\n")


def login_user(body):
    # Handshake response: capabilities, packet size, charset, 23 bytes filler, then the user.
    end = body.find(b"\x00", 32)
    return body[32:end if end >= 0 else len(body)].decode(errors="replace")


def serve(conn, args, thread_id):
    salt = b"abcdefgh" + b"ijklmnopqrst"
    greeting = (b"\x0a" + args.server_version.encode() + b"\x00" + struct.pack("<I", thread_id) + salt[:8] +
                b"\x00" + struct.pack("<H", CAPS & 0xFFFF) + b"\x21" + struct.pack("<H", 2) +
                struct.pack("<H", CAPS >> 16) + bytes([21]) + b"\x00" * 10 + salt[8:] + b"\x00" +
                b"mysql_native_password\x00")
    try:
        conn.sendall(packet(0, greeting))
        seq, body = read_packet(conn)
        if seq is None:
            return
        record(args, "login " + login_user(body))
        if args.ask_plugin:
            data = b"\x04Password: " if args.ask_plugin == "dialog" else b""
            conn.sendall(packet(seq + 1, b"\xfe" + args.ask_plugin.encode() + b"\x00" + data))
            seq, body = read_packet(conn)
            if seq is None:
                return
            record(args, "password " + body.rstrip(b"\x00").decode(errors="replace"))
        conn.sendall(ok(seq + 1))
        while True:
            seq, body = read_packet(conn)
            if seq is None or not body or body[0] == 0x01:
                return
            statement = body[1:].decode(errors="replace").strip() if body[0] == 0x03 else ""
            if body[0] == 0x03 and args.record_queries:
                record(args, "query " + statement)
            answer = canned_answer(current_rules(args), statement) if body[0] == 0x03 else None
            if answer is not None:
                conn.sendall(answer)
            elif body[0] == 0x03 and statement.upper() == "VERSION":
                out = packet(1, b"\x02") + column(2, "Version") + column(3, "Message") + eof(4)
                out += packet(5, lenenc_str(args.proxy_version) + lenenc_str(args.message)) + eof(6)
                conn.sendall(out)
            else:
                conn.sendall(ok(1))
    except OSError:
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--server-version", default="5.7.44")
    parser.add_argument("--proxy-version", default="3.1")
    parser.add_argument("--message", default="ok")
    parser.add_argument("--record")
    parser.add_argument("--ask-plugin", choices=["mysql_clear_password", "dialog"])
    parser.add_argument("--rules")
    parser.add_argument("--record-queries", action="store_true")
    args = parser.parse_args()
    args.rules_path = args.rules
    args.rules_key = None
    args.rules = []
    current_rules(args)
    if not ipaddress.ip_address(args.host).is_loopback:
        raise SystemExit("mysql_stub: --host must be a loopback address")
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(16)
    print("ready %d" % args.port, flush=True)
    thread_id = 1
    while True:
        conn, _ = listener.accept()
        thread_id += 1
        threading.Thread(target=serve, args=(conn, args, thread_id), daemon=True).start()


if __name__ == "__main__":
    main()
