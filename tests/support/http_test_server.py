#!/usr/bin/env python3
"""A loopback HTTP(S) server for the network tests.

Listens on 127.0.0.1 only, on free ports, and prints one line
"CA <path>" (with --tls: the certificate authority the tests trust), then
"PORTS plain=N good=N expired=N untrusted=N wrong-host=N" and "READY", then
serves until it is terminated. Certificates are made in the folder given by --tls.

Paths:
  /hello                 a short text with Content-Length
  /echo                  the request: "METHOD PATH", the header lines in the
                         order received, an empty line, then the body
  /respond?status=N&h=Name:value&body=text
                         a response built from the query
  /redirect?n=K          K redirections (302) down to /hello
  /redirect-to?url=U     one 302 to U
  /see-other             303 to /echo (a POST becomes a GET)
  /chunked?n=K           K chunks "chunk-i\\n" in chunked encoding
  /close-early           announces 1000 bytes, sends 10, closes
  /close-delimited       no length: the body ends when the connection closes
  /stall-head            reads the request, then sends nothing
  /stall-body            announces 100 bytes, sends 10, then nothing
  /big?n=N               N bytes of the pattern byte(i % 251)
  /huge-header           one header of 70,000 bytes
  /many-headers          300 headers
  /length-huge           announces 5,000,000,000 bytes, sends the head only
  /length-cut?n=TEXT     announces "Content-Length: TEXT", sends "abc", closes
  /endless-header        a status line, then one header line of 4 MiB that
                         never ends, then closes
  /auth                  needs Basic credentials user "user", password
                         "pass word"; 401 otherwise
  /files/REL?cut=N       with --files DIR: the file DIR/REL (404 when missing
                         or outside DIR); with cut, the whole length is
                         announced but only N bytes are sent before closing
"""

import datetime
import ipaddress
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATTERN = bytes(i % 251 for i in range(251 * 4096))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QgxTestServer"
    sys_version = ""

    def log_message(self, *args):
        pass

    def send_plain(self, status, body, headers=(), content_type="text/plain; charset=utf-8"):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        body = self.read_body()
        path = url.path
        if path == "/hello":
            self.send_plain(200, b"Hello, world!\n")
        elif path == "/echo":
            lines = [f"{self.command} {self.path}"]
            for name, value in self.headers.items():
                lines.append(f"{name}: {value}")
            text = ("\n".join(lines) + "\n\n").encode("utf-8") + body
            self.send_plain(200, text)
        elif path == "/respond":
            status = int(query.get("status", ["200"])[0])
            headers = [tuple(h.split(":", 1)) for h in query.get("h", [])]
            headers = [(n, v.strip()) for n, v in headers]
            text = query.get("body", [""])[0].encode("utf-8")
            self.send_plain(status, text, headers, content_type=None)
        elif path == "/redirect":
            n = int(query.get("n", ["1"])[0])
            target = f"/redirect?n={n - 1}" if n > 1 else "/hello"
            self.send_plain(302, b"moved", [("Location", target)])
        elif path == "/redirect-to":
            self.send_plain(302, b"moved", [("Location", query["url"][0])])
        elif path == "/see-other":
            self.send_plain(303, b"", [("Location", "/echo")])
        elif path == "/chunked":
            n = int(query.get("n", ["10"])[0])
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(n):
                chunk = f"chunk-{i}\n".encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/close-early":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif path == "/close-delimited":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"until the end")
            self.wfile.flush()
            self.close_connection = True
        elif path == "/stall-head":
            time.sleep(60)
            self.close_connection = True
        elif path == "/stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(60)
            self.close_connection = True
        elif path == "/big":
            n = int(query.get("n", ["0"])[0])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            view = memoryview(PATTERN)
            sent = 0
            while sent < n:
                # Blocks are whole multiples of 251, so the pattern continues.
                k = min(len(PATTERN), n - sent)
                self.wfile.write(view[:k])
                sent += k
        elif path == "/huge-header":
            self.send_plain(200, b"x", [("X-Huge", "a" * 70000)])
        elif path == "/many-headers":
            self.send_plain(200, b"x", [(f"X-Header-{i}", "v") for i in range(300)])
        elif path == "/length-huge":
            self.send_response(200)
            self.send_header("Content-Length", "5000000000")
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
        elif path == "/length-cut":
            self.send_response(200)
            self.send_header("Content-Length", query.get("n", ["0"])[0])
            self.end_headers()
            self.wfile.write(b"abc")
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif path == "/endless-header":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Endless: ")
            try:
                for _ in range(64):
                    self.wfile.write(b"a" * 65536)
                self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
        elif path == "/auth":
            import base64
            expected = "Basic " + base64.b64encode(b"user:pass word").decode()
            if self.headers.get("Authorization") == expected:
                self.send_plain(200, b"welcome")
            else:
                self.send_plain(401, b"who are you", [("WWW-Authenticate", 'Basic realm="qgx"')])
        elif path.startswith("/files/") and FILES is not None:
            root = os.path.realpath(FILES)
            name = os.path.realpath(os.path.join(root, urllib.parse.unquote(path[7:])))
            if not name.startswith(root + os.sep) or not os.path.isfile(name):
                self.send_plain(404, b"not found")
                return
            with open(name, "rb") as f:
                data = f.read()
            cut = int(query.get("cut", ["-1"])[0])
            if cut < 0:
                self.send_plain(200, data, content_type="application/octet-stream")
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:cut])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        else:
            self.send_plain(404, b"not found")

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls_context = None

    def handle_error(self, request, client_address):
        pass  # clients that give up are expected

    def finish_request(self, request, client_address):
        if self.tls_context is not None:
            request.settimeout(30)
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError):
                request.close()
                return
            request.settimeout(None)
        super().finish_request(request, client_address)


def make_certificates(folder):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)

    def name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

    def authority(title):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder().subject_name(name(title)).issuer_name(name(title))
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - day).not_valid_after(now + 30 * day)
                .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                .add_extension(x509.KeyUsage(False, False, False, False, False, True, True,
                                             False, False), critical=True)
                .sign(key, hashes.SHA256()))
        return key, cert

    def leaf(ca_key, ca_cert, start, end, hosts):
        key = ec.generate_private_key(ec.SECP256R1())
        names = []
        for host in hosts:
            try:
                names.append(x509.IPAddress(ipaddress.ip_address(host)))
            except ValueError:
                names.append(x509.DNSName(host))
        cert = (x509.CertificateBuilder().subject_name(name(hosts[0]))
                .issuer_name(ca_cert.subject).public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(start).not_valid_after(end)
                .add_extension(x509.SubjectAlternativeName(names), critical=False)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .sign(ca_key, hashes.SHA256()))
        return key, cert

    def save(stem, key, cert):
        with open(os.path.join(folder, stem + ".key"), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        with open(os.path.join(folder, stem + ".crt"), "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))

    ca_key, ca_cert = authority("QGX Test Authority")
    save("ca", ca_key, ca_cert)
    save("good", *leaf(ca_key, ca_cert, now - day, now + 30 * day, ["127.0.0.1", "localhost"]))
    save("expired", *leaf(ca_key, ca_cert, now - 30 * day, now - day, ["127.0.0.1"]))
    save("wrong-host", *leaf(ca_key, ca_cert, now - day, now + 30 * day, ["other.invalid"]))
    other_key, other_cert = authority("Someone Else")
    save("untrusted", *leaf(other_key, other_cert, now - day, now + 30 * day, ["127.0.0.1"]))


def serve(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server.server_address[1]


FILES = None


def main():
    global FILES
    folder = None
    arguments = sys.argv[1:]
    while len(arguments) >= 2:
        if arguments[0] == "--tls":
            folder = arguments[1]
        elif arguments[0] == "--files":
            FILES = arguments[1]
        arguments = arguments[2:]
    ports = {"plain": serve(Server(("127.0.0.1", 0), Handler))}
    if folder is not None:
        make_certificates(folder)
        for stem in ("good", "expired", "untrusted", "wrong-host"):
            server = Server(("127.0.0.1", 0), Handler)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(folder, stem + ".crt"),
                                    os.path.join(folder, stem + ".key"))
            server.tls_context = context
            ports[stem] = serve(server)
        print("CA " + os.path.join(folder, "ca.crt"))
    print("PORTS " + " ".join(f"{k}={v}" for k, v in ports.items()))
    print("READY", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
