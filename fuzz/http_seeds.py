#!/usr/bin/env python3
"""Writes the seed requests of the http fuzzer into fuzz/corpus/http: HTTP/1.1 requests and the
same over HTTP/2 with prior knowledge (HPACK literals without Huffman coding)."""
import pathlib
import struct

HOST = "127.0.0.1"
REQUESTS = [
    ("GET", "/api/sidebar", [], b""),
    ("HEAD", "/", [], b""),
    ("GET", "/api/items?unread=true&limit=2&cursor=1_2", [], b""),
    ("POST", "/api/folders", [("content-type", "application/json")], b'{"name":"Reading"}'),
    ("PATCH", "/api/folders/reading", [("content-type", "application/json")], b'["Later"]'),
    ("PUT", "/api/feeds/x/position", [("content-type", "application/json")], b'{"folder":null,"index":0}'),
    ("PATCH", "/api/feeds/x/items/y", [("content-type", "application/json")], b'{"read":true,"starred":false}'),
    ("POST", "/api/items/mark-read", [("content-type", "application/json")], b'{"seen_until":"2024-01-01T00:00:00Z"}'),
    ("POST", "/api/opml", [("content-type", "text/xml")],
     b'<opml version="2.0"><body><outline text="a" xmlUrl="https://example.com/f"/></body></opml>'),
    ("POST", "/api/folders", [("origin", "http://evil.example")], b""),
    ("GET", "/api/settings", [("host", "evil.example")], b""),
    ("DELETE", "/api/folders/%ff", [], b""),
]


def http1(method, path, headers, body):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {HOST}"]
    lines += [f"{name}: {value}" for name, value in headers if name != "host"]
    if any(name == "host" for name, _ in headers):
        lines[1] = "Host: " + dict(headers)["host"]
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    def string(s):
        data = s.encode()
        assert len(data) < 127
        return bytes([len(data)]) + data
    return b"\x00" + string(name) + string(value)


def http2(requests):
    out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"")
    for i, (method, path, headers, body) in enumerate(requests):
        stream = 2 * i + 1
        block = literal(":method", method) + literal(":scheme", "http") + literal(":path", path)
        block += literal(":authority", HOST)
        block += b"".join(literal(name, value) for name, value in headers)
        if body:
            out += frame(1, 0x4, stream, block) + frame(0, 0x1, stream, body)
        else:
            out += frame(1, 0x5, stream, block)
    # One stream reset by the client, then a goodbye.
    out += frame(3, 0, 2 * len(requests) + 1, struct.pack(">I", 8))
    return out + frame(7, 0, 0, struct.pack(">II", 0, 0))


corpus = pathlib.Path(__file__).parent / "corpus" / "http"
corpus.mkdir(parents=True, exist_ok=True)
for i, request in enumerate(REQUESTS):
    (corpus / f"h1-{i:02}").write_bytes(http1(*request))
(corpus / "h1-pipelined").write_bytes(b"".join(http1(*r) for r in REQUESTS[:4]))
(corpus / "h2-all").write_bytes(http2(REQUESTS))
for i, request in enumerate(REQUESTS[:4]):
    (corpus / f"h2-{i:02}").write_bytes(http2([request]))
