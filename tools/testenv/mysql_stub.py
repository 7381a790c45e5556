#!/usr/bin/python3
"""A small MySQL-protocol server for tests: it greets with a chosen server version, accepts any
login, answers the statement "VERSION" with one row (columns Version and Message, the values
chosen) and every other statement with OK. Listens on 127.0.0.1, or on the loopback address given
with --host (so that it can stand beside other servers that share one port on other addresses).

    mysql_stub.py --port N [--server-version 5.7.44] [--proxy-version 3.1] [--message ok]
                  (--port 0: a free port the system picks; the "ready N" line names it)
                  [--record FILE] [--ask-plugin mysql_clear_password|dialog]

--record appends one line to FILE for every login that arrives ("login <user>"), and with
--ask-plugin the server asks for that authentication method after the login (an auth switch),
which sends the password in the clear: what the client answers is recorded as "password
<text>". Lines are written before the stub answers, so a client that has its answer finds them.

--ask-plugin sha256_password or caching_sha2_password asks for a SHA-2 method with a scramble
of its own, as a server that is not the password's owner would: whenever the client asks for
the server's RSA public key ("key requested") it gets the stub's own key (made with openssl
at start), and the password the client then encrypts with it is decrypted and recorded as
"password <text>" (so is a password sent as it is). caching_sha2_password first takes the
scrambled answer ("scramble"); with --password it is checked against that password and a match
is accepted at once ("fast auth"), anything else asks for the full exchange. A client that
gives up is recorded as nothing more.

--rules FILE names a JSON file with a list of canned answers, tried in order for every statement:

    [{"match": "SHOW GLOBAL VARIABLES LIKE 'basedir'", "columns": ["Variable_name", "Value"],
      "rows": [["basedir", "/rdsdbbin/mysql-8.0.28/"]]},
     {"match": "^SET ", "error": [1227, "Access denied"]}]

"match" is a regular expression searched in the statement text without regard to case; a rule
answers either a result set ("columns" and "rows", null for SQL NULL) or an error ("error": code
and message), or with "hang": true never answers on its own: the statement runs until another
connection sends "KILL QUERY <id>" (or "CALL mysql.rds_kill(<id>)") with the connection id the
greeting gave it, and then fails with 1317 "Query execution was interrupted" (the kill itself
gets OK), or until the client goes away. "delay_ms": N holds a rule's answer back N ms. The file is read again whenever it changes, so a test can change the answers while
its clients stay connected (write a new file and rename it over the old one). A statement no rule matches gets the built-in answers above. With --record and
--record-queries, every statement is also recorded as "query <text>" before it is answered.

Relay mode (--relay PORT): a stand-in for a query proxy in front of the loopback MariaDB on that
port. Every client connection is relayed packet by packet to the backend, whose greeting loses
the SSL, compression and deprecate-EOF capability flags so that the traffic stays readable; the
backend checks the client's login. After the handshake the stand-in answers four statements
itself (trimmed, any case):

    VERSION  one row with the columns Version and Message (--proxy-version, --message, or the
             "version" entry of --proxy-rules: {"columns": [...], "rows": [[...], ...]})
    START    capturing on; what was captured is kept
    FETCH    the statements captured since the previous FETCH (the first: since START), as the
             columns User, Host ("addr:port"), Query, Query_time (whole seconds) and
             Query_occurence_time (Unix seconds), then forgotten
    STOP     capturing off; what was captured is forgotten

Every other statement is forwarded; while capturing it is recorded, with the login of its
connection, once the backend's answer is complete. --proxy-rules FILE (JSON object, read again
when it changes) may also hold "drop_before_fetch": N, which closes the next N connections that
send FETCH instead of answering, and "start_delay_ms": N, which answers START N ms after logging
it. --log FILE appends one JSON line per statement received:
{"conn": n, "user": ..., "statement": ..., "answered": "proxy"|"backend"|"dropped"}.

Prints "ready <port>" on stdout once it listens; runs until killed. One thread per client.
"""
import argparse
import hashlib
import ipaddress
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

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


HANGING_LOCK = threading.Lock()
HANGING = {}  # connection id -> event set by a kill of that connection's statement
KILL = re.compile(r"^\s*(?:kill\s+query\s+|call\s+mysql\.rds_kill\s*\(\s*)(\d+)", re.IGNORECASE)


def kill_statement(statement):
    """Ends the hanging statement of the connection a kill names; True when the text is a kill."""
    found = KILL.search(statement)
    if not found:
        return False
    with HANGING_LOCK:
        event = HANGING.get(int(found.group(1)))
    if event is not None:
        event.set()
    return True


def hang(conn, thread_id):
    """Waits until the statement is killed (True) or the client went away (False)."""
    event = threading.Event()
    with HANGING_LOCK:
        HANGING[thread_id] = event
    try:
        while not event.wait(0.05):
            try:
                conn.setblocking(False)
                try:
                    if conn.recv(1, socket.MSG_PEEK) == b"":
                        return False
                except BlockingIOError:
                    pass
            finally:
                conn.setblocking(True)
        return True
    finally:
        with HANGING_LOCK:
            HANGING.pop(thread_id, None)


def canned_answer(rules, statement):
    for rule in rules:
        if rule["pattern"].search(statement):
            if rule.get("hang"):
                return "hang"
            if rule.get("delay_ms"):
                time.sleep(int(rule["delay_ms"]) / 1000.0)
            if "error" in rule:
                return error(int(rule["error"][0]), str(rule["error"][1]))
            return result_set(rule.get("columns", []), rule.get("rows", []))
    return None


def record(args, line):
    if args.record:
        with open(args.record, "a") as out:
            out.write(line + "\n")


SHA2_PLUGINS = ("sha256_password", "caching_sha2_password")


def make_rsa_key(args):
    """The stub's own RSA key pair in a private directory: (private key path, public key PEM)."""
    directory = tempfile.mkdtemp(prefix="qv_stub_rsa")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    public = subprocess.run(["openssl", "pkey", "-in", key, "-pubout"], check=True, capture_output=True).stdout
    args.rsa_key, args.rsa_public = key, public

    def remove_key(*_):
        shutil.rmtree(directory, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, remove_key)


def rsa_decrypt(args, data):
    done = subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", args.rsa_key, "-pkeyopt",
                           "rsa_padding_mode:oaep"], input=data, capture_output=True)
    return done.stdout if done.returncode == 0 else None


def sha2_scramble(password, salt):
    first = hashlib.sha256(password.encode()).digest()
    second = hashlib.sha256(first).digest()
    mixed = hashlib.sha256(second + salt).digest()
    return bytes(a ^ b for a, b in zip(first, mixed))


def sha2_exchange(conn, args, seq, salt):
    """The SHA-2 exchange after the auth switch; the sequence number of the client's last packet,
    or None when the client went away."""
    seq, body = read_packet(conn)
    if seq is None:
        return None
    if args.ask_plugin == "caching_sha2_password" and len(body) == 32:
        record(args, "scramble")
        if args.password is not None and body == sha2_scramble(args.password, salt):
            record(args, "fast auth")
            conn.sendall(packet(seq + 1, b"\x01\x03"))
            return seq + 1
        conn.sendall(packet(seq + 1, b"\x01\x04"))
        seq, body = read_packet(conn)
        if seq is None:
            return None
    request = b"\x02" if args.ask_plugin == "caching_sha2_password" else b"\x01"
    if body == request:
        record(args, "key requested")
        conn.sendall(packet(seq + 1, b"\x01" + args.rsa_public))
        seq, body = read_packet(conn)
        if seq is None:
            return None
        plain = rsa_decrypt(args, body)
        if plain is not None:
            body = bytes(c ^ salt[i % len(salt)] for i, c in enumerate(plain))
    record(args, "password " + body.rstrip(b"\x00").decode(errors="replace"))
    return seq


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
        if args.ask_plugin in SHA2_PLUGINS:
            switch_salt = b"ABCDEFGHIJKLMNOPQRST"
            conn.sendall(packet(seq + 1, b"\xfe" + args.ask_plugin.encode() + b"\x00" + switch_salt + b"\x00"))
            seq = sha2_exchange(conn, args, seq + 1, switch_salt)
            if seq is None:
                return
        elif args.ask_plugin:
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
            if body[0] == 0x03 and kill_statement(statement):
                conn.sendall(ok(1))
                continue
            answer = canned_answer(current_rules(args), statement) if body[0] == 0x03 else None
            if answer == "hang":
                if not hang(conn, thread_id):
                    return
                conn.sendall(error(1317, "Query execution was interrupted"))
            elif answer is not None:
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


# ---------------------------------------------------------------------------------------------
# Relay mode: the query proxy stand-in

CLIENT_COMPRESS = 0x00000020
CLIENT_SSL = 0x00000800
CLIENT_DEPRECATE_EOF = 0x01000000
SERVER_MORE_RESULTS_EXISTS = 0x0008


class Capture:
    """What the proxy captured, shared by every connection."""

    def __init__(self):
        self.lock = threading.Lock()
        self.on = False
        self.rows = []
        self.drops_done = 0
        self.rules_key = None
        self.rules = {}

    def proxy_rules(self, args):
        if not args.proxy_rules:
            return {}
        try:
            stat = os.stat(args.proxy_rules)
            key = (stat.st_mtime_ns, stat.st_size, stat.st_ino)
        except OSError:
            return self.rules
        with self.lock:
            if key != self.rules_key:
                try:
                    with open(args.proxy_rules) as source:
                        self.rules = json.load(source)
                    self.rules_key = key
                    self.drops_done = 0
                except (OSError, ValueError):
                    pass
            return self.rules


CAPTURE = Capture()
LOG_LOCK = threading.Lock()


def log_line(args, entry):
    if args.log:
        with LOG_LOCK, open(args.log, "a") as out:
            out.write(json.dumps(entry) + "\n")


def send_raw(conn, seq, body):
    conn.sendall(packet(seq, body))


def lenenc_int(body, pos):
    first = body[pos]
    if first < 0xfb:
        return first, pos + 1
    if first == 0xfc:
        return struct.unpack_from("<H", body, pos + 1)[0], pos + 3
    if first == 0xfd:
        return int.from_bytes(body[pos + 1:pos + 4], "little"), pos + 4
    return struct.unpack_from("<Q", body, pos + 1)[0], pos + 9


def ok_status(body):
    pos = 1
    _, pos = lenenc_int(body, pos)
    _, pos = lenenc_int(body, pos)
    return struct.unpack_from("<H", body, pos)[0] if len(body) >= pos + 2 else 0


def is_eof(body):
    return body[:1] == b"\xfe" and len(body) < 9


def pass_one(backend, client):
    """Copies one packet from the backend to the client; its body, or None when a side went away."""
    seq, body = read_packet(backend)
    if seq is None:
        return None
    send_raw(client, seq, body)
    return body


def relay_answer(backend, client):
    """Copies the backend's whole answer to one statement; False when a side went away."""
    while True:
        body = pass_one(backend, client)
        if body is None:
            return False
        if body[:1] == b"\xff":
            return True
        if body[:1] == b"\x00":
            if ok_status(body) & SERVER_MORE_RESULTS_EXISTS:
                continue
            return True
        if body[:1] == b"\xfb":  # LOCAL INFILE is not relayed
            return True
        # A result set: columns, EOF, rows, EOF (or an error instead of the last EOF).
        count, _ = lenenc_int(body, 0)
        for _ in range(count + 1):  # the columns and the EOF after them
            if pass_one(backend, client) is None:
                return False
        while True:
            body = pass_one(backend, client)
            if body is None:
                return False
            if body[:1] == b"\xff":
                return True
            if is_eof(body):
                break
        status = struct.unpack_from("<H", body, 3)[0] if len(body) >= 5 else 0
        if not status & SERVER_MORE_RESULTS_EXISTS:
            return True


def proxy_answer(args, command, conn_user, client):
    """The answer of the stand-in to one of its four statements; None to drop the connection."""
    if command == "VERSION":
        version = CAPTURE.proxy_rules(args).get("version")
        if version is None:
            version = {"columns": ["Version", "Message"], "rows": [[args.proxy_version, args.message]]}
        return result_set(version.get("columns", []), version.get("rows", []))
    with CAPTURE.lock:
        if command == "START":
            CAPTURE.on = True
            return ok(1)
        if command == "STOP":
            CAPTURE.on = False
            CAPTURE.rows = []
            return ok(1)
    drops = int(CAPTURE.proxy_rules(args).get("drop_before_fetch", 0))
    with CAPTURE.lock:
        if CAPTURE.drops_done < drops:
            CAPTURE.drops_done += 1
            return None
        rows, CAPTURE.rows = CAPTURE.rows, []
    return result_set(["User", "Host", "Query", "Query_time", "Query_occurence_time"], rows)


def relay_serve(client, args, conn_id, peer):
    try:
        backend = socket.create_connection(("127.0.0.1", args.relay), timeout=60)
    except OSError:
        client.close()
        return
    backend.settimeout(None)
    user = ""
    try:
        seq, body = read_packet(backend)
        if seq is None:
            return
        # Greeting: protocol, version text, thread id, salt part 1, filler, capabilities (low
        # 16 bits), charset, status, capabilities (high 16 bits), ...
        pos = body.index(b"\x00", 1) + 1 + 4 + 8 + 1
        low = struct.unpack_from("<H", body, pos)[0]
        high = struct.unpack_from("<H", body, pos + 5)[0] if len(body) >= pos + 7 else 0
        caps = (low | high << 16) & ~(CLIENT_SSL | CLIENT_COMPRESS | CLIENT_DEPRECATE_EOF)
        body = (body[:pos] + struct.pack("<H", caps & 0xFFFF) + body[pos + 2:pos + 5] +
                struct.pack("<H", caps >> 16) + body[pos + 7:])
        # MariaDB's extended capabilities (the last 4 of the 10 reserved bytes) are not offered:
        # the stand-in's own answers carry no extended column metadata.
        if len(body) >= pos + 18:
            body = body[:pos + 14] + b"\x00\x00\x00\x00" + body[pos + 18:]
        send_raw(client, seq, body)
        seq, body = read_packet(client)
        if seq is None:
            return
        user = login_user(body)
        flags = struct.unpack_from("<I", body, 0)[0] & ~(CLIENT_SSL | CLIENT_COMPRESS | CLIENT_DEPRECATE_EOF)
        body = struct.pack("<I", flags) + body[4:]
        if len(body) >= 32:
            body = body[:28] + b"\x00\x00\x00\x00" + body[32:]
        send_raw(backend, seq, body)
        # Authentication: the backend's packets go to the client until OK or an error; every
        # other packet (switch request, more data) is answered by the client.
        while True:
            seq, body = read_packet(backend)
            if seq is None:
                return
            send_raw(client, seq, body)
            if body[:1] in (b"\x00", b"\xff"):
                break
            seq, body = read_packet(client)
            if seq is None:
                return
            send_raw(backend, seq, body)
        if body[:1] == b"\xff":
            return
        while True:
            seq, body = read_packet(client)
            if seq is None or not body or body[0] == 0x01:
                return
            if body[0] != 0x03:
                send_raw(backend, seq, body)
                seq, answer = read_packet(backend)
                if seq is None:
                    return
                send_raw(client, seq, answer)
                continue
            statement = body[1:].decode(errors="replace")
            command = statement.strip().upper()
            if command in ("VERSION", "START", "FETCH", "STOP"):
                answer = proxy_answer(args, command, user, client)
                log_line(args, {"conn": conn_id, "user": user, "statement": statement,
                                "answered": "dropped" if answer is None else "proxy"})
                if answer is None:
                    return
                if command == "START":
                    time.sleep(int(CAPTURE.proxy_rules(args).get("start_delay_ms", 0)) / 1000.0)
                client.sendall(answer)
                continue
            log_line(args, {"conn": conn_id, "user": user, "statement": statement, "answered": "backend"})
            started = time.time()
            send_raw(backend, seq, body)
            if not relay_answer(backend, client):
                return
            with CAPTURE.lock:
                if CAPTURE.on:
                    CAPTURE.rows.append([user, "%s:%d" % peer, statement, str(int(time.time() - started)),
                                         str(int(started))])
    except OSError:
        pass
    finally:
        backend.close()
        client.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--server-version", default="5.7.44")
    parser.add_argument("--proxy-version", default="3.1")
    parser.add_argument("--message", default="ok")
    parser.add_argument("--record")
    parser.add_argument("--ask-plugin",
                        choices=["mysql_clear_password", "dialog", "sha256_password", "caching_sha2_password"])
    parser.add_argument("--password")
    parser.add_argument("--rules")
    parser.add_argument("--record-queries", action="store_true")
    parser.add_argument("--relay", type=int)
    parser.add_argument("--proxy-rules")
    parser.add_argument("--log")
    args = parser.parse_args()
    if args.ask_plugin in SHA2_PLUGINS:
        make_rsa_key(args)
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
    print("ready %d" % listener.getsockname()[1], flush=True)
    # The accept returns every half second: a signal taken by a serving thread runs its Python
    # handler (the RSA key's removal on SIGTERM) only once the main thread runs again.
    listener.settimeout(0.5)
    thread_id = 1
    while True:
        try:
            conn, peer = listener.accept()
        except socket.timeout:
            continue
        conn.settimeout(None)
        thread_id += 1
        if args.relay:
            threading.Thread(target=relay_serve, args=(conn, args, thread_id, peer), daemon=True).start()
        else:
            threading.Thread(target=serve, args=(conn, args, thread_id), daemon=True).start()


if __name__ == "__main__":
    main()
