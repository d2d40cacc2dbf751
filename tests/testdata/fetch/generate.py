#!/usr/bin/env python3
"""Writes the compressed bodies the fetcher tests serve. Run from this folder:
python3 generate.py (needs libbrotlienc.so.1, from libbrotli1)."""
import ctypes
import gzip
import zlib

LIMIT = 10485760
HELLO = b"hello, compressed world\n" * 4


def brotli(data: bytes) -> bytes:
    lib = ctypes.CDLL("libbrotlienc.so.1")
    out_size = ctypes.c_size_t(len(data) + 1024)
    out = ctypes.create_string_buffer(out_size.value)
    ok = lib.BrotliEncoderCompress(11, 22, 0, ctypes.c_size_t(len(data)), data, ctypes.byref(out_size), out)
    assert ok == 1
    return out.raw[: out_size.value]


def write(name: str, data: bytes) -> None:
    with open(name, "wb") as f:
        f.write(data)


# Decoded sizes exactly at the body limit and one byte over it.
write("zeros-limit.gz", gzip.compress(b"\0" * LIMIT, mtime=0))
write("zeros-over-limit.gz", gzip.compress(b"\0" * (LIMIT + 1), mtime=0))
# One short text in each encoding the fetcher asks for.
write("hello.txt", HELLO)
write("hello.gz", gzip.compress(HELLO, mtime=0))
write("hello.deflate", zlib.compress(HELLO))
write("hello.br", brotli(HELLO))
