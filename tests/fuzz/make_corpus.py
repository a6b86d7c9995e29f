#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

Seeds are small inputs that reach each mode of a target; libFuzzer grows its
own corpus from them (in a copy: scripts/fuzz.sh never writes here). Run again
after changing a target's input format. Needs openssl and zip on PATH.
"""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
RELEASES = os.path.join(HERE, "..", "updater", "testdata")

# The fixed key of the fuzz targets (tests/fuzz/support/fuzz_support.cc).
FIXED_SEED = bytes([
    0x4f, 0x1a, 0x93, 0x0c, 0x5e, 0x77, 0x21, 0xd8, 0x3b, 0x6a, 0xc4, 0x10, 0x9f, 0x2e, 0x85, 0x61,
    0xaa, 0x07, 0x38, 0xe9, 0x52, 0xbd, 0x14, 0x6c, 0xf3, 0x80, 0x2d, 0x99, 0x47, 0x1e, 0xc5, 0x0b])


def sign(message: bytes) -> bytes:
    with tempfile.TemporaryDirectory() as tmp:
        key = os.path.join(tmp, "key.der")
        data = os.path.join(tmp, "data")
        # PKCS#8 wrapping of a raw Ed25519 seed.
        with open(key, "wb") as f:
            f.write(bytes.fromhex("302e020100300506032b657004220420") + FIXED_SEED)
        with open(data, "wb") as f:
            f.write(message)
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", key,
                               "-in", data], check=True, capture_output=True).stdout


def compact(value) -> bytes:
    return json.dumps(value, separators=(",", ":")).encode()


def manifest(**changes) -> dict:
    m = {"schema": 1, "channel": "beta", "sequence": 7, "build": "2026.12-rc1", "platform": "windows-amd64",
         "min_updater": 1, "url": "https://cdn.example.com/beta/7.zip", "size": 1024, "unpacked_size": 4096,
         "sha256": "ab" * 32, "entrypoint": "Quellstorm.exe"}
    m.update(changes)
    return m


MAC = manifest(platform="darwin-universal", entrypoint="Quellstorm.app")


def envelope(payload: bytes, key_id="beta") -> bytes:
    return compact({"key_id": key_id, "payload": base64.b64encode(payload).decode(),
                    "signature": base64.b64encode(sign(payload)).decode()})


def write(target: str, seeds: dict) -> None:
    directory = os.path.join(CORPUS, target)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def decode_seeds() -> dict:
    # Selector: (record index << 1) | direction; even reads JSON, odd fills a record from bytes.
    records = {
        0: [b'{"signed":"YWJj","previous":"ZGVm","pending":true,"attempted":false}', b'{"SIGNED":null,"Pending":1}'],
        1: [b'{"sequence":18446744073709551615,"hash":"ab\\u00e9\\ud83d\\ude00"}', b'{"sequence":-1}', b' null '],
        2: [b'{"state":"ready","directory":"C:\\\\v\\\\7-ab","sequence":7,"build":"b","entrypoint":"Q.exe","message":"<&>"}'],
        3: [b'{"state":"downloading","downloaded":9223372036854775807,"total":-9223372036854775808}'],
        4: [b'{"token":"t\xff\xfe","ready":true,"pid":42}', b'{"token":"a","token":"b","TOKEN":"c"}'],
        5: [b'{"ready":false,"token":"x"}\n\t '],
        6: [b'{"key_id":"beta","payload":"e30=","signature":"AAAA\\nAAAA"}', b'{"\\u212aey_id":"x"}'],
        7: [compact(manifest()), compact(MAC), b'{"sequence":1.0}', b'{"schema":1e0}'],
        8: [b'{"keys":{"a":"b","a":"c","\\u017f":null},"note":"\\u2028\\u2029"}'],
        9: [b'{"beta":"A4MMy8zMOnqunSbYok7wOB90sm8kpoknfrhLWl21gL8="}', b'{}', b'null', b'[1]',
            b'{"k\\u00e9y":"A4MMy8zMOnqunSbYok7wOB90sm8kpoknfrhLWl21gL8="}'],
    }
    seeds = {}
    for index, documents in records.items():
        for n, document in enumerate(documents):
            seeds[f"read-{index}-{n}"] = bytes([index << 1]) + document
        seeds[f"write-{index}"] = bytes([index << 1 | 1]) + bytes(range(0, 256, 3)) + b"\xc3\xa9\xe2\x80\xa8"
    return seeds


def verify_seeds() -> dict:
    good = compact(manifest())
    seeds = {
        "envelope": b"\x00" + envelope(good),
        "envelope-mac": b"\x00" + envelope(compact(MAC)),
        "envelope-wrapped-base64": b"\x00" + envelope(good).replace(b'"payload":"', b'"payload":"\\r\\n'),
        "envelope-capitals": b"\x00" + envelope(good).replace(b"key_id", b"KEY_ID").replace(b"payload", b"PAYLOAD"),
        "envelope-bad-rule": b"\x00" + envelope(compact(manifest(schema=2))),
        "envelope-trailing": b"\x00" + envelope(good + b" x"),
        "signed-empty": b"\x02",
        "envelope-other-id": b"\x00" + envelope(good, key_id="Beta"),
        "envelope-null": b"\x00null",
        "signed-good": b"\x02" + good,
        "signed-bad-url": b"\x02" + compact(manifest(url="https://user@cdn.example.com/a.zip")),
        "signed-not-json": b"\x02" + b"\x00\x01not json",
        "untrusted": b"\x03" + good,
        "untrusted-id": b"\x05" + good,
    }
    return seeds


def manifest_seeds() -> dict:
    seeds = {
        "json-good": b"\x00" + compact(manifest()),
        "json-mac": b"\x00" + compact(MAC),
        "json-urls": b"\x00" + compact(manifest(url="HTTPS://cdn.example.com:8443/a.zip?#")),
        "json-entry": b"\x00" + compact(manifest(entrypoint="a/../Quellstorm.exe")),
        "changed-none": b"\x01" + b"\x00" * 4,
        "changed-all": b"\x01\x01" + b"\xff\x07" + bytes(range(256)),
    }
    paths = [b"a", b"a/b", b"..a", b"a/.../b", b"x" * 239, b"x" * 240, b"/a", b"a/", b"a//b", b"./a", b"a/.",
             b"a/../b", b"../a", b"..", b".", b"a\\b", b"c:x", b"a\x00b", "Stra\u00dfe/\u0130".encode()]
    for n, path in enumerate(paths):
        seeds[f"path-{n}"] = b"\x02" + path
    entries = [(0, b"CON/readme"), (0, b"con.txt"), (0, b"COM1"), (0, b"lpt9.log"), (0, b"a./b"), (0, b"b "),
               (1, b"d/"), (2, b"link"), (3, b"pipe/"), (0, "\u212a/\u03a3".encode()), (0, b"\xff\xfe")]
    for n, (kind, name) in enumerate(entries):
        seeds[f"entry-{n}"] = bytes([3 | kind << 2]) + name
    return seeds


def flags_seeds() -> dict:
    lines = [
        ["-action", "launch", "-sequence", "0x10", "-parent", "-5", "-status", "/tmp/s.json"],
        ["--current=010", "-sequence=1_000", "-retry", "false", "-action", "launch"],
        ["-retry=T", "--", "-action"],
        ["-help"], ["--h"], ["-x"], ["---action"], ["-=x"], ["-current"],
        ["-current", "0b1_0"], ["-current=18446744073709551616"], ["-parent=-9223372036854775808"],
        ["-parent", "0o777"], ["-retry=maybe"], ["-action=\u00e9\x01\x7f\u2028\xff"], ["-", "x"], ["launch"],
        ["-gateway", "https://g.example", "-platform="],
    ]
    seeds = {}
    for n, args in enumerate(lines):
        seeds[f"args-{n}"] = b"\x00".join(a.encode("utf-8", "surrogateescape") if isinstance(a, str) else a
                                          for a in args)
    return seeds


def zip_bytes(entries, **options) -> bytes:
    """entries: (name, data, unix mode or None for a DOS entry, compression)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "a.zip")
        with zipfile.ZipFile(path, "w") as archive:
            for name, data, mode, compression in entries:
                info = zipfile.ZipInfo(name)
                info.compress_type = compression
                if mode is None:
                    info.create_system = 0
                    info.external_attr = 0x10 if name.endswith("/") else 0x20
                else:
                    info.create_system = 3
                    info.external_attr = mode << 16
                archive.writestr(info, data)
        with open(path, "rb") as f:
            return f.read()


def extract_seeds() -> dict:
    stored, deflated = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
    seeds = {}
    for name in sorted(os.listdir(RELEASES)):
        if name.endswith(".zip"):
            with open(os.path.join(RELEASES, name), "rb") as f:
                seeds[name] = f.read()
    seeds["small-tree"] = zip_bytes([("bin/", b"", 0o40755, stored), ("bin/game", b"#!/bin/sh\n", 0o100755, deflated),
                                     ("readme.txt", b"hello " * 20, 0o100644, deflated),
                                     ("dos/", b"", None, stored), ("dos/file.txt", b"dos", None, stored)])
    seeds["link"] = zip_bytes([("link", b"/tmp", 0o120777, stored), ("link/evil", b"x", 0o100644, stored)])
    seeds["special"] = zip_bytes([("pipe", b"", 0o10644, stored), ("dev", b"", 0o20644, stored)])
    seeds["slip"] = zip_bytes([("ok", b"1", 0o100644, stored), ("../evil", b"x", 0o100644, stored)])
    seeds["duplicate"] = zip_bytes([("Readme.txt", b"1", 0o100644, stored), ("README.TXT", b"2", 0o100644, stored)])
    seeds["zeros"] = zip_bytes([("zeros", b"\x00" * 200000, 0o100644, deflated)])
    # Descriptions that the target turns into archives itself.
    for n in range(4):
        seeds[f"described-{n}"] = b"D" + bytes((n * 37 + i * 11) % 256 for i in range(120 + 40 * n))
    return seeds


def raw_deflate(data: bytes, level: int = 6) -> bytes:
    compressor = zlib.compressobj(level, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def inflate_seeds() -> dict:
    # Two bytes pick the input and output piece sizes, then a raw deflate stream.
    streams = {
        "text": raw_deflate(b"hello hello hello world " * 40),
        "zeros": raw_deflate(b"\0" * 50000, 9),
        "stored": raw_deflate(bytes(range(256)) * 4, 0),
        "mixed": raw_deflate(bytes((i * 7919) % 251 for i in range(6000)), 1),
        "empty": raw_deflate(b""),
    }
    return {name: bytes([17, 33]) + data for name, data in streams.items()}


def main() -> int:
    write("decode", decode_seeds())
    write("verify", verify_seeds())
    write("manifest", manifest_seeds())
    write("flags", flags_seeds())
    write("extract", extract_seeds())
    write("inflate", inflate_seeds())
    return 0


if __name__ == "__main__":
    sys.exit(main())
