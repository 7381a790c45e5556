#!/usr/bin/python3
"""Loopback HTTPS stand-in for the cloud providers' web interfaces.

One HTTPS port (the test CA's server certificate) answers, by path and
signature, as:
  Amazon RDS       GET /?Action=DescribeDBLogFiles|DownloadDBLogFilePortion
                   presigned with AWS Signature Version 4 (X-Amz-* query)
  Amazon CloudWatch GET /?Action=GetMetricStatistics with an
                   "Authorization: AWS4-HMAC-SHA256 ..." header
  Google OAuth     POST .../token with grant_type jwt-bearer and an RS256
                   assertion
  Google Monitoring / Logging   /v3/..., /v2/entries:list (Bearer token)
  MariaDB cloud    POST .../api/v1/token/ ("Authorization: Token <key>"),
                   /observability/v2/... (Bearer token)

Checks made before any rule is consulted:
  - every AWS signature is recomputed from the request as received with the
    shared secret (--aws-secret); a mismatch, a stale date or a wrong scope
    answers 403 with an XML ErrorResponse (SignatureDoesNotMatch);
  - a token request's assertion must be three base64url parts without
    padding, header {"alg":"RS256","typ":"JWT"}, signed by the test key
    (--gcp-key, made at start), claims iss == sub, aud == the URL the request
    was sent to, the cloud-platform scope, exp == iat + 3600, iat within five
    minutes of now, grant type jwt-bearer; otherwise 400 invalid_grant. A
    good request gets a fresh access token (unless a rule answers instead);
  - Google and MariaDB cloud calls must carry "Authorization: Bearer" with a
    token this process issued, else 401 (a rule with "auth": "any" lifts it).

Test name of a request, in this order: the header X-Qv-Test; a path starting
with /t/<name>/ (the prefix is removed before matching); the AWS query
parameter DBInstanceIdentifier or Dimensions.member.1.Value; else "default".

Rules: <rules-dir>/<name>.json, read at every request, a JSON list tried in
order; the first match answers:
  "method"      optional, any case; absent or "*" matches all
  "path"        optional prefix of the path (query included, prefix removed)
  "regex"       optional Python regular expression searched in the path
  "params"      optional {name: value} of decoded query parameters; a null
                value means the parameter must be absent
  "body_regex"  optional regular expression searched in the request body
  "times"       optional: the rule answers at most this many requests (its
                count starts again when the rules file changes)
  "auth"        "any": no Bearer token check for this rule
  "status"      default 200
  "headers"     optional object of reply headers
  "body"        a string (UTF-8), or any other JSON value (sent serialized,
                Content-Type application/json unless headers name one)
  "body_base64" bytes of the body, base64 (for zip archives)
  "delay"       optional seconds (at most 600) to wait before answering, for
                clients that must give up or be stopped while a call hangs;
                the request is recorded before the wait
No rule: the token endpoints answer their default, AWS requests a 400
ErrorResponse, the rest 404.

Record (the request counter): <record-dir>/<name>.jsonl, one JSON line per
request, written before the answer: time, test, service (rds, cloudwatch,
gcp-token, gcp-monitoring, gcp-logging, sky-identity, sky, other), method,
target, path, params, headers, body, status, rule (index or null), auth
{"kind", "ok", "reason"}, and where they apply: query_as_signed (the AWS query
was sent exactly as it was signed), claims (the decoded token claims).
"""
import argparse
import base64
import datetime
import hashlib
import hmac
import http.server
import json
import logging
import os
import re
import secrets
import ssl
import threading
import time
import urllib.parse

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from standin_common import Server, read_rules, select_test, serve_until_signalled

B64URL_RE = re.compile(r"^[A-Za-z0-9_-]+$")
JWT_GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer"
GCP_SCOPE = "https://www.googleapis.com/auth/cloud-platform"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()

ARGS = None
PUBLIC_KEY = None
record_lock = threading.Lock()
state_lock = threading.Lock()
rule_hits = {}  # name -> (rules digest, [hits per rule])
issued_tokens = set()


# ------------------------------------------------------------------ helpers

def aws_encode(raw):
    return urllib.parse.quote(raw, safe="~")


def parse_query(raw):
    """[(name bytes, value bytes)] of a raw query, percent-decoded."""
    pairs = []
    for part in raw.split("&"):
        if not part:
            continue
        name, _, value = part.partition("=")
        pairs.append((urllib.parse.unquote_to_bytes(name), urllib.parse.unquote_to_bytes(value)))
    return pairs


def canonical_query(pairs):
    enc = sorted((aws_encode(n), aws_encode(v)) for n, v in pairs)
    return "&".join("%s=%s" % nv for nv in enc)


def hmac256(key, text):
    return hmac.new(key, text.encode("utf-8"), hashlib.sha256).digest()


def aws_signature(secret, date, region, service, string_to_sign):
    k = hmac256(("AWS4" + secret).encode("utf-8"), date)
    k = hmac256(k, region)
    k = hmac256(k, service)
    k = hmac256(k, "aws4_request")
    return hmac.new(k, string_to_sign.encode("utf-8"), hashlib.sha256).hexdigest()


def amz_time(text):
    try:
        return datetime.datetime.strptime(text, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc).timestamp()
    except (TypeError, ValueError):
        return None


def b64url_decode(part):
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def aws_error_xml(code, message):
    return ("<ErrorResponse xmlns=\"http://rds.amazonaws.com/doc/2014-09-01/\"><Error><Type>Sender</Type>"
            "<Code>%s</Code><Message>%s</Message></Error><RequestId>%s</RequestId></ErrorResponse>"
            % (code, message.replace("&", "&amp;").replace("<", "&lt;"), secrets.token_hex(8))).encode()


# ------------------------------------------------------------------ checks

def check_presigned(handler, raw_query, pairs):
    """AWS presigned query: (ok, reason, query_as_signed)."""
    params = {n.decode("utf-8", "replace"): v.decode("utf-8", "replace") for n, v in pairs}
    signature = params.get("X-Amz-Signature", "")
    unsigned = [(n, v) for n, v in pairs if n != b"X-Amz-Signature"]
    canon_q = canonical_query(unsigned)
    sent = raw_query
    cut = sent.rfind("&X-Amz-Signature=")
    query_as_signed = cut >= 0 and sent[:cut] == canon_q and sent[cut + len("&X-Amz-Signature="):] == signature
    if params.get("X-Amz-Algorithm") != "AWS4-HMAC-SHA256":
        return False, "X-Amz-Algorithm is not AWS4-HMAC-SHA256", query_as_signed
    if params.get("X-Amz-SignedHeaders") != "host":
        return False, "X-Amz-SignedHeaders is not host", query_as_signed
    cred = params.get("X-Amz-Credential", "").split("/")
    date = params.get("X-Amz-Date", "")
    when = amz_time(date)
    if len(cred) != 5 or cred[4] != "aws4_request" or cred[1] != date[:8] or cred[3] != "rds":
        return False, "bad credential scope %r" % params.get("X-Amz-Credential"), query_as_signed
    try:
        expires = int(params.get("X-Amz-Expires", ""))
    except ValueError:
        return False, "X-Amz-Expires is not a number", query_as_signed
    now = time.time()
    if when is None or when > now + 300 or now > when + expires:
        return False, "X-Amz-Date %r is out of its validity" % date, query_as_signed
    host = handler.headers.get("Host", "")
    canon = "GET\n/\n%s\nhost:%s\n\nhost\n%s" % (canon_q, host, EMPTY_SHA256)
    scope = "/".join(cred[1:])
    sts = "AWS4-HMAC-SHA256\n%s\n%s\n%s" % (date, scope, hashlib.sha256(canon.encode()).hexdigest())
    want = aws_signature(ARGS.aws_secret, cred[1], cred[2], cred[3], sts)
    if handler.command != "GET" or urllib.parse.urlsplit(handler.path).path != "/":
        return False, "presigned requests are GET /", query_as_signed
    if not hmac.compare_digest(want, signature):
        return False, "signature mismatch", query_as_signed
    return True, "", query_as_signed


AUTH_RE = re.compile(r"^AWS4-HMAC-SHA256 Credential=([^,]+), SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$")


def check_header_signed(handler, raw_query, pairs, body):
    """AWS Authorization header: (ok, reason, query_as_signed)."""
    canon_q = canonical_query(pairs)
    query_as_signed = raw_query == canon_q
    m = AUTH_RE.match(handler.headers.get("Authorization", ""))
    if not m:
        return False, "malformed Authorization header", query_as_signed
    cred = m.group(1).split("/")
    signed = m.group(2).split(";")
    date = handler.headers.get("x-amz-date", "")
    if len(cred) != 5 or cred[4] != "aws4_request" or cred[1] != date[:8] or cred[3] != "monitoring":
        return False, "bad credential scope %r" % m.group(1), query_as_signed
    if "host" not in signed or "x-amz-date" not in signed or signed != sorted(signed):
        return False, "SignedHeaders must list host and x-amz-date in order", query_as_signed
    when = amz_time(date)
    now = time.time()
    if when is None or abs(now - when) > 900:
        return False, "x-amz-date %r is not current" % date, query_as_signed
    lines = ""
    for name in signed:
        value = handler.headers.get(name)
        if value is None:
            return False, "signed header %s is missing" % name, query_as_signed
        lines += "%s:%s\n" % (name, " ".join(value.strip().split()))
    path = urllib.parse.urlsplit(handler.path).path or "/"
    canon = "%s\n%s\n%s\n%s\n%s\n%s" % (handler.command, path, canon_q, lines, ";".join(signed),
                                        hashlib.sha256(body).hexdigest())
    scope = "/".join(cred[1:])
    sts = "AWS4-HMAC-SHA256\n%s\n%s\n%s" % (date, scope, hashlib.sha256(canon.encode()).hexdigest())
    want = aws_signature(ARGS.aws_secret, cred[1], cred[2], cred[3], sts)
    if not hmac.compare_digest(want, m.group(3)):
        return False, "signature mismatch", query_as_signed
    return True, "", query_as_signed


def check_token_request(handler, body):
    """Google token request: (ok, reason, claims)."""
    form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
    grant = form.get("grant_type", [])
    assertion = form.get("assertion", [])
    if grant != [JWT_GRANT]:
        return False, "grant_type is not %s" % JWT_GRANT, None
    if len(assertion) != 1:
        return False, "exactly one assertion expected", None
    parts = assertion[0].split(".")
    if len(parts) != 3 or not all(B64URL_RE.match(p) for p in parts):
        return False, "assertion is not three base64url parts without padding", None
    try:
        header = json.loads(b64url_decode(parts[0]))
        claims = json.loads(b64url_decode(parts[1]))
        signature = b64url_decode(parts[2])
    except (ValueError, TypeError) as e:
        return False, "undecodable assertion: %s" % e, None
    if header != {"typ": "JWT", "alg": "RS256"}:
        return False, "header is %r" % header, claims
    try:
        PUBLIC_KEY.verify(signature, (parts[0] + "." + parts[1]).encode(), padding.PKCS1v15(), hashes.SHA256())
    except InvalidSignature:
        return False, "RS256 signature does not verify with the test key", claims
    if not isinstance(claims, dict):
        return False, "claims are not an object", claims
    url = "https://%s%s" % (handler.headers.get("Host", ""), handler.path)
    iss, sub = claims.get("iss"), claims.get("sub")
    if not isinstance(iss, str) or not iss or iss != sub:
        return False, "iss and sub must be the same account", claims
    if claims.get("aud") != url:
        return False, "aud %r is not %r" % (claims.get("aud"), url), claims
    if claims.get("scope") != GCP_SCOPE:
        return False, "scope is %r" % claims.get("scope"), claims
    exp, iat = claims.get("exp"), claims.get("iat")
    if not isinstance(exp, int) or not isinstance(iat, int) or exp - iat != 3600:
        return False, "exp must be iat + 3600", claims
    if abs(time.time() - iat) > 300:
        return False, "iat is not current", claims
    return True, "", claims


# ------------------------------------------------------------------ routing

def load_rules(name):
    rules, raw = read_rules(ARGS.rules_dir, name)
    return rules, hashlib.sha256(raw).hexdigest() if raw else ""


def rule_matches(rule, method, path, params, body_text):
    m = rule.get("method")
    if m not in (None, "*") and str(m).upper() != method.upper():
        return False
    p = rule.get("path")
    if p is not None and not path.startswith(p):
        return False
    r = rule.get("regex")
    if r is not None and not re.search(r, path):
        return False
    for k, v in (rule.get("params") or {}).items():
        if v is None:
            if k in params:
                return False
        elif params.get(k) != v:
            return False
    br = rule.get("body_regex")
    if br is not None and not re.search(br, body_text):
        return False
    return True


def pick_rule(name, method, path, params, body_text):
    """(index, rule) of the first rule that matches and may still answer, or (None, None)."""
    rules, digest = load_rules(name)
    with state_lock:
        saved = rule_hits.get(name)
        if not saved or saved[0] != digest or len(saved[1]) != len(rules):
            saved = (digest, [0] * len(rules))
            rule_hits[name] = saved
        hits = saved[1]
        for i, rule in enumerate(rules):
            if not isinstance(rule, dict):
                raise ValueError("rule %d is not an object" % i)
            times = rule.get("times")
            if times is not None and hits[i] >= int(times):
                continue
            if rule_matches(rule, method, path, params, body_text):
                hits[i] += 1
                return i, rule
    return None, None


def classify(aws_kind, method, path, params):
    if aws_kind == "presigned":
        return "rds"
    if aws_kind == "header":
        return "cloudwatch"
    plain = path.split("?", 1)[0]
    if "/api/v1/token" in plain:
        return "sky-identity"
    if method == "POST" and plain.endswith("/token"):
        return "gcp-token"
    if plain.startswith("/v3/"):
        return "gcp-monitoring"
    if plain.startswith("/v2/entries"):
        return "gcp-logging"
    if plain.startswith("/observability/"):
        return "sky"
    return "other"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QorvalCloudStandIn/1.0"
    sys_version = ""
    timeout = 60

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        logging.info("%s %s", self.address_string(), fmt % args)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def answer(self):
        body = self.read_body()
        body_text = body.decode("utf-8", "replace")
        headers = {}
        for k, v in self.headers.items():
            headers[k] = headers[k] + ", " + v if k in headers else v
        raw_query = urllib.parse.urlsplit(self.path).query
        pairs = parse_query(raw_query)
        params = {n.decode("utf-8", "replace"): v.decode("utf-8", "replace") for n, v in pairs}
        name, path = select_test(self.path, self.headers, params, ("DBInstanceIdentifier", "Dimensions.member.1.Value"))

        aws_kind = None
        if "X-Amz-Signature" in params:
            aws_kind = "presigned"
        elif self.headers.get("Authorization", "").startswith("AWS4-HMAC-SHA256"):
            aws_kind = "header"
        service = classify(aws_kind, self.command, path, params)
        entry = {"time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "test": name, "service": service,
                 "method": self.command, "target": self.path, "path": path, "params": params,
                 "headers": headers, "body": body_text, "rule": None}
        auth = {"kind": "none", "ok": True, "reason": ""}
        status, reply_headers, reply = None, {}, b""

        if aws_kind:
            check = check_presigned if aws_kind == "presigned" else check_header_signed
            ok, reason, as_signed = (check(self, raw_query, pairs) if aws_kind == "presigned"
                                     else check(self, raw_query, pairs, body))
            auth = {"kind": "sigv4-" + aws_kind, "ok": ok, "reason": reason}
            entry["query_as_signed"] = as_signed
            if not ok:
                status, reply_headers = 403, {"Content-Type": "text/xml"}
                reply = aws_error_xml("SignatureDoesNotMatch", reason)
        elif service == "gcp-token":
            ok, reason, claims = check_token_request(self, body)
            auth = {"kind": "jwt", "ok": ok, "reason": reason}
            entry["claims"] = claims
            if not ok:
                status, reply_headers = 400, {"Content-Type": "application/json"}
                reply = json.dumps({"error": "invalid_grant", "error_description": reason}).encode()
        elif service == "sky-identity":
            value = self.headers.get("Authorization", "")
            ok = value.startswith("Token ") and len(value) > len("Token ")
            auth = {"kind": "api-key", "ok": ok, "reason": "" if ok else "no \"Authorization: Token <key>\""}
            if not ok:
                status, reply_headers = 401, {"Content-Type": "application/json"}
                reply = json.dumps({"errors": {"message": "Authentication failure"}}).encode()
        elif service in ("gcp-monitoring", "gcp-logging", "sky"):
            value = self.headers.get("Authorization", "")
            token = value[len("Bearer "):] if value.startswith("Bearer ") else ""
            with state_lock:
                known = token in issued_tokens
            auth = {"kind": "bearer", "ok": known, "reason": "" if known else "unknown bearer token"}

        if status is None:
            try:
                index, rule = pick_rule(name, self.command, path, params, body_text)
            except Exception as e:  # a broken rules file is the test's fault: say why
                index, rule = None, None
                status, reply_headers, reply = 500, {"Content-Type": "text/plain"}, ("bad rules: %s\n" % e).encode()
            if status is None and auth["kind"] == "bearer" and not auth["ok"] and not (rule and rule.get("auth") == "any"):
                status, reply_headers = 401, {"Content-Type": "application/json"}
                reply = json.dumps({"error": {"code": 401, "message": "Request had invalid authentication credentials.",
                                              "status": "UNAUTHENTICATED"}}).encode()
            elif status is None and rule is not None:
                entry["rule"] = index
                status = int(rule.get("status", 200))
                reply_headers = {str(k): str(v) for k, v in (rule.get("headers") or {}).items()}
                if "body_base64" in rule:
                    reply = base64.b64decode(rule["body_base64"])
                else:
                    b = rule.get("body", "")
                    if isinstance(b, str):
                        reply = b.encode("utf-8")
                    else:
                        reply = json.dumps(b).encode("utf-8")
                        if not any(k.lower() == "content-type" for k in reply_headers):
                            reply_headers["Content-Type"] = "application/json"
            elif status is None and service == "gcp-token":
                token = "qv-gcp-" + secrets.token_hex(12)
                with state_lock:
                    issued_tokens.add(token)
                status, reply_headers = 200, {"Content-Type": "application/json"}
                reply = json.dumps({"access_token": token, "expires_in": 3599, "token_type": "Bearer"}).encode()
            elif status is None and service == "sky-identity":
                token = "qv-sky-" + secrets.token_hex(12)
                with state_lock:
                    issued_tokens.add(token)
                status, reply_headers = 200, {"Content-Type": "application/json"}
                reply = json.dumps({"token": token, "expires_in": 3600}).encode()
            elif status is None and aws_kind:
                status, reply_headers = 400, {"Content-Type": "text/xml"}
                reply = aws_error_xml("InvalidAction", "no matching rule")
            elif status is None:
                status, reply_headers = 404, {"Content-Type": "application/json"}
                reply = json.dumps({"error": {"code": 404, "message": "no matching rule"}}).encode()

        entry["status"] = status
        entry["auth"] = auth
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with record_lock:
            with open(os.path.join(ARGS.record_dir, name + ".jsonl"), "a", encoding="utf-8") as f:
                f.write(line)
        delay = float(rule.get("delay", 0) or 0) if (status is not None and entry["rule"] is not None) else 0
        if delay > 0:
            time.sleep(min(delay, 600.0))
        self.send_response(status)
        for k, v in reply_headers.items():
            if k.lower() != "content-length":
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply)


for _m in ("GET", "POST", "PUT", "DELETE", "HEAD"):
    setattr(Handler, "do_" + _m, Handler.answer)


def make_key(path):
    """A fresh RSA key for the service-account tests; its private half goes to path."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(pem)
    os.chmod(tmp, 0o644)  # a throwaway test key: the tests read it, whatever user runs them
    os.replace(tmp, path)
    return key.public_key()


def main():
    global ARGS, PUBLIC_KEY
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True, help="peer directory (marks the process as ours)")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--aws-secret", required=True)
    p.add_argument("--gcp-key", required=True, help="where the test key's private half is written")
    p.add_argument("--rules-dir", required=True)
    p.add_argument("--record-dir", required=True)
    ARGS = p.parse_args()
    os.makedirs(ARGS.rules_dir, exist_ok=True)
    os.makedirs(ARGS.record_dir, exist_ok=True)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(message)s")
    PUBLIC_KEY = make_key(ARGS.gcp_key)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(ARGS.cert, ARGS.key)
    server = Server((ARGS.host, ARGS.port), Handler, "https", ctx)
    logging.info("listening on %s port %d (https)", ARGS.host, ARGS.port)
    serve_until_signalled([server])


if __name__ == "__main__":
    main()
