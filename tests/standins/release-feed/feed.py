#!/usr/bin/python3
"""Loopback stand-in for the release feed.

Serves the files under --root over HTTPS (certificate from a CA made here with openssl) and over
plain HTTP, and runs a small forward proxy. Everything listens on 127.0.0.1 only.

Control and observation go through files in --state:
  ports.json      written once listening: {"https", "http", "proxy", "ca"}
  faults.json     {"<url path>": ["<fault>", ...]}; each request to that path takes the first
                  fault off its list (the file is rewritten). Faults:
                    ignore_range  answer 200 with the whole file although a Range was sent
                    416           answer 416 Range Not Satisfiable
                    503           answer 503 Service Unavailable
                    short         announce the full length, send half of it, close
                    short_range   answer a Range request with only the first half of the rest,
                                  framed whole (Content-Range and Content-Length say so)
                    stall         send a quarter of the body, then stop sending (stall_seconds)
                    flip          flip one byte in the middle of the body
                    no_length     no Content-Length; the body ends when the connection closes
                    chunked       chunked body without any size (a 206 says "/*" for the total)
                    chunked_cut   as chunked, but the connection closes in the middle of a chunk
                                  once half the body is out (the last chunk never comes)
                    to_http       302 to the same path on the plain HTTP port
                    to_https      302 to the same path on the HTTPS port
                    gzip, deflate the body sent with that Content-Encoding, whatever the request
                                  accepts (as a server that keeps files pre-compressed does)
                    gzip_transfer_cut  the body gzip-coded in transfer (Transfer-Encoding "gzip,
                                  chunked"), the coded stream cut at its half but framed whole
                    gzip_cut      as gzip, but only the first half of the coded body is sent,
                                  framed whole (Content-Length says so)
                    gzip_bomb     Content-Encoding gzip, chunked: zeros without end, about a
                                  thousand times their size once decoded, until the client hangs up
                    trickle       the body one byte at a time, a tenth of a second apart
                    raw:NAME      the bytes of the file NAME in --state, status line, headers and
                                  body as they are, then the connection closes
  requests.jsonl  one JSON line per request on arrival: method, path, range, user_agent,
                  accept_encoding, fault, proxy, tls
Options: --stall-seconds (default 30).
"""
import argparse
import http.server
import ipaddress
import json
import os
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import zlib

LOCK = threading.Lock()
ARGS = None
PORTS = {}


def log_request(entry):
    with LOCK:
        with open(os.path.join(ARGS.state, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def take_fault(path):
    with LOCK:
        name = os.path.join(ARGS.state, "faults.json")
        try:
            with open(name, encoding="utf-8") as f:
                faults = json.load(f)
        except (OSError, ValueError):
            return None
        queue = faults.get(path) or []
        if not queue:
            return None
        fault = queue.pop(0)
        faults[path] = queue
        tmp = name + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(faults, f)
        os.replace(tmp, name)
        return fault


def make_certs(state):
    ca_key, ca_pem = os.path.join(state, "ca.key"), os.path.join(state, "ca.pem")
    key, csr, pem = (os.path.join(state, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(state, "server.ext")
    if os.path.exists(pem):
        return ca_pem, pem, key
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=release feed test CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    return ca_pem, pem, key


class FeedHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.do_handshake()

    def do_GET(self):
        url_path = self.path.split("?", 1)[0]
        fault = take_fault(url_path)
        entry = {"method": "GET", "path": url_path, "range": self.headers.get("Range"),
                 "user_agent": self.headers.get("User-Agent"),
                 "accept_encoding": self.headers.get("Accept-Encoding"), "fault": fault, "proxy": False,
                 "tls": isinstance(self.connection, ssl.SSLSocket)}
        # Logged on arrival, so a request that is still being served (stall) is already seen.
        log_request(entry)
        self.serve(url_path, fault)

    def plain(self, status, text=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)
        return status

    def serve(self, url_path, fault):
        if fault and fault.startswith("raw:"):
            with open(os.path.join(ARGS.state, fault[4:]), "rb") as f:
                self.wfile.write(f.read())
            self.wfile.flush()
            self.close_connection = True
            return 0
        if fault == "503":
            return self.plain(503, b"busy")
        if fault == "416":
            return self.plain(416)
        if fault in ("to_http", "to_https"):
            scheme = fault[3:]
            self.send_response(302)
            self.send_header("Location", "%s://127.0.0.1:%d%s" % (scheme, PORTS[scheme], self.path))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return 302
        if fault == "gzip_bomb":
            return self.send_bomb()
        full = os.path.realpath(os.path.join(ARGS.root, url_path.lstrip("/")))
        if not full.startswith(os.path.realpath(ARGS.root) + os.sep) or not os.path.isfile(full):
            return self.plain(404, b"not found")
        with open(full, "rb") as f:
            data = f.read()
        size = len(data)
        start, status = 0, 200
        rng = self.headers.get("Range")
        if rng and fault != "ignore_range" and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
            if start >= size:
                return self.plain(416)
            status = 206
        body = data[start:]
        end = size - 1
        if fault == "short_range" and status == 206:
            body = body[: len(body) // 2]
            end = start + len(body) - 1
        if fault == "flip" and body:
            mid = len(body) // 2
            body = body[:mid] + bytes([body[mid] ^ 0x01]) + body[mid + 1:]
        if fault in ("gzip", "deflate", "gzip_cut", "gzip_transfer_cut"):
            coder = zlib.compressobj(wbits=15 if fault == "deflate" else 31)
            body = coder.compress(body) + coder.flush()
            if fault in ("gzip_cut", "gzip_transfer_cut"):
                body = body[: len(body) // 2]
        self.send_response(status)
        if fault in ("gzip", "deflate", "gzip_cut"):
            self.send_header("Content-Encoding", "deflate" if fault == "deflate" else "gzip")
        chunked = fault in ("chunked", "chunked_cut", "gzip_transfer_cut")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%s" % (start, end, "*" if chunked else size))
        if chunked:
            self.send_header("Transfer-Encoding", "gzip, chunked" if fault == "gzip_transfer_cut" else "chunked")
        elif fault == "no_length":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if chunked:
            return self.send_chunked(body, status, cut=fault == "chunked_cut")
        if fault == "short":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return status
        if fault == "stall":
            self.wfile.write(body[: len(body) // 4])
            self.wfile.flush()
            time.sleep(ARGS.stall_seconds)
            self.close_connection = True
            return status
        if fault == "trickle":
            self.close_connection = True
            try:
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            return status
        chunk = 1 << 20
        for i in range(0, len(body), chunk):
            self.wfile.write(body[i:i + chunk])
        return status

    def send_bomb(self):
        coder = zlib.compressobj(wbits=31)
        zeros = bytes(1 << 20)
        first = coder.compress(zeros) + coder.flush(zlib.Z_FULL_FLUSH)
        # After a full flush the coder starts afresh: every further mebibyte of zeros codes alike.
        again = coder.compress(zeros) + coder.flush(zlib.Z_FULL_FLUSH)
        self.send_response(200)
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True
        try:
            self.wfile.write(b"%x\r\n" % len(first) + first + b"\r\n")
            piece = b"%x\r\n" % (64 * len(again)) + again * 64 + b"\r\n"
            while True:
                self.wfile.write(piece)
        except OSError:
            return 200

    def send_chunked(self, body, status, cut):
        """Whole chunks up to half the body; with `cut`, then a chunk header and only part of its
        bytes before the connection closes."""
        piece = 1 << 16
        half = len(body) // 2 if cut else len(body)
        pos = 0
        while pos < half:
            n = min(piece, half - pos)
            self.wfile.write(b"%x\r\n" % n + body[pos:pos + n] + b"\r\n")
            pos += n
        if cut:
            n = min(piece, len(body) - pos)
            self.wfile.write(b"%x\r\n" % n + body[pos:pos + n // 2])
            self.wfile.flush()
            self.close_connection = True
            return status
        self.wfile.write(b"0\r\n\r\n")
        return status


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    context = None

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs in the request's thread, so one slow client cannot block accepting.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr


class PlainServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


def pipe(a, b):
    socks = [a, b]
    try:
        while True:
            ready, _, _ = select.select(socks, [], [], 60)
            if not ready:
                return
            for s in ready:
                data = s.recv(1 << 16)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        return


def loopback(host):
    try:
        return ipaddress.ip_address(socket.gethostbyname(host)).is_loopback
    except (OSError, ValueError):
        return False


class ProxyHandler(socketserver.StreamRequestHandler):
    """CONNECT tunnels and absolute-form GETs, to loopback targets only."""

    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.connection.recv(4096)
            if not data:
                return
            head += data
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        ua = next((l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("user-agent:")), None)
        if method == "CONNECT":
            host, port = target.rsplit(":", 1)
        else:
            hostport = target.split("://", 1)[1].split("/", 1)[0]
            host, port = (hostport.rsplit(":", 1) + ["80"])[:2]
        log_request({"method": method, "path": target, "range": None, "user_agent": ua, "fault": None,
                     "proxy": True})
        if not loopback(host):
            self.connection.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection((host, int(port)))
        if method == "CONNECT":
            self.connection.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        else:
            after = target.split("://", 1)[1]
            path = "/" + after.split("/", 1)[1] if "/" in after else "/"
            first = "%s %s HTTP/1.1" % (method, path)
            out = [first] + [l for l in lines[1:] if not l.lower().startswith("proxy-")]
            upstream.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + rest)
        pipe(self.connection, upstream)
        upstream.close()


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--stall-seconds", type=float, default=30)
    ARGS = p.parse_args()
    os.makedirs(ARGS.state, exist_ok=True)
    ca_pem, pem, key = make_certs(ARGS.state)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pem, key)
    tls = TlsServer(("127.0.0.1", 0), FeedHandler)
    tls.context = ctx
    plain = PlainServer(("127.0.0.1", 0), FeedHandler)
    proxy = ProxyServer(("127.0.0.1", 0), ProxyHandler)
    for server in (tls, plain, proxy):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    PORTS.update(https=tls.server_address[1], http=plain.server_address[1])
    ports = {"https": tls.server_address[1], "http": plain.server_address[1],
             "proxy": proxy.server_address[1], "ca": ca_pem}
    tmp = os.path.join(ARGS.state, "ports.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.replace(tmp, os.path.join(ARGS.state, "ports.json"))
    # Ends with its parent: a test that dies never leaves the feed behind.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)


if __name__ == "__main__":
    sys.exit(main())
