#!/usr/bin/env python3
"""Writes the seed corpora of the fuzzers that read documents, addresses and markup into
fuzz/corpus/<name>, from the test fixtures: the string literals of the suites that test the same
code, and the URL conformance data. The markup fuzzer reads choices, not markup, so the markup
of the sanitiser's fixtures is turned into the choices that build it (as near as its tables
allow).

    fuzz/seeds.py [folder of the built fuzzers, build/fuzz/fuzz]

Given the built fuzzers, each corpus is reduced by its fuzzer to the seeds that add coverage."""
import hashlib
import json
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"

# Fixtures shorter than this say little as a start.
MIN_SIZE = 4

SOURCES = {
    "parse": ["core/parse_test.cpp", "core/parse_atom_test.cpp", "core/parse_rss_test.cpp",
              "core/parse_rdf_test.cpp", "core/parse_json_test.cpp", "core/parse_xml_test.cpp"],
    "prepare": ["core/prepare_test.cpp", "core/parse_xml_test.cpp"],
    "sanitize": ["core/sanitize_test.cpp", "core/excerpt_test.cpp"],
}

ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "f": "\f", "v": "\v", "a": "\a", "b": "\b",
           "0": "\0", "\\": "\\", "\"": "\"", "'": "'", "?": "?"}

# A raw string, an ordinary one (with an optional u8 prefix), or anything else in between.
TOKEN = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|(?:u8)?"((?:[^"\\\n]|\\.)*)"|//[^\n]*|\'(?:[^\'\\]|\\.)*\'|\s+|.',
                   re.S)


def unescape(body):
    """The bytes of an ordinary C++ string literal's body."""
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        e = body[i + 1]
        if e == "x":
            m = re.match(r"[0-9A-Fa-f]+", body[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        elif e in "uU":
            n = 4 if e == "u" else 8
            out += chr(int(body[i + 2:i + 2 + n], 16)).encode()
            i += 2 + n
        elif e in "01234567" and re.match(r"[0-7]{1,3}", body[i + 1:]).group(0) != "0":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        else:
            out += ESCAPES[e].encode()
            i += 2
    return bytes(out)


def literals(path):
    """Every string literal of a C++ source, adjacent ones joined as the compiler joins them."""
    text = path.read_text(encoding="utf-8")
    found, current = [], None
    for m in TOKEN.finditer(text):
        if m.group(2) is not None:
            piece = m.group(2).encode()
        elif m.group(3) is not None:
            piece = unescape(m.group(3))
        elif m.group(0).isspace() or m.group(0).startswith("//"):
            continue
        else:
            if current is not None:
                found.append(current)
            current = None
            continue
        current = piece if current is None else current + piece
    if current is not None:
        found.append(current)
    return found


def url_inputs():
    data = json.loads((TESTS / "testdata/wpt-url/urltestdata.json").read_text(encoding="utf-8"))
    for case in data:
        if isinstance(case, dict):
            yield case["input"].encode("utf-8", "surrogatepass")
            if case.get("base"):
                yield case["base"].encode("utf-8", "surrogatepass")


# ---------------------------------------------------------------------------------------------
# The markup fuzzer's choices

def table(source, name):
    body = re.search(r"constexpr std::string_view " + name + r"\[\] = \{(.*?)\};", source, re.S)
    assert body, name
    values = []
    for lit in TOKEN.finditer(body.group(1)):
        if lit.group(3) is not None:
            values.append(unescape(lit.group(3)).decode("utf-8", "surrogateescape"))
    return values


class Choices:
    """The bytes that make sanitize_markup_fuzz.cpp's `markup` write (nearly) a given text."""

    def __init__(self, source):
        self.tags = table(source, "kTags")
        self.attributes = table(source, "kAttributes")
        self.values = table(source, "kValues")
        self.texts = table(source, "kTexts")
        self.raw_texts = table(source, "kRawTexts")

    @staticmethod
    def index(values, value, default=None):
        return values.index(value) if value in values else default

    def encode(self, html):
        out, open_ = bytearray(), []
        tag = re.compile(r"<(/?)([A-Za-z][A-Za-z0-9-]*)((?:\s+[^\s=>/]+(?:=(?:\"[^\"]*\"|'[^']*'|[^\s>]*))?)*)\s*(/?)>")
        i = 0
        while i < len(html):
            m = tag.match(html, i)
            if not m:
                j = html.find("<", i + 1)
                j = len(html) if j < 0 else j
                self.text(out, html[i:j])
                i = j
                continue
            i = m.end()
            end, name, attributes, slash = m.groups()
            t = self.index(self.tags, name)
            if end:
                if open_ and open_[-1] == name:
                    out.append(2)
                    open_.pop()
                elif t is not None and open_:
                    out += bytes([2 | 0x80, t])
                    open_.pop()
                continue
            if t is None:
                continue
            kept = []
            for a in re.finditer(r"([^\s=>/]+)(?:=(\"[^\"]*\"|'[^']*'|[^\s>]*))?", attributes):
                k, v = self.index(self.attributes, a.group(1)), a.group(2)
                quote = 0 if v is None else 1 if v.startswith('"') else 2 if v.startswith("'") else 3
                value = self.index(self.values, v.strip("\"'") if v else "", 0)
                if k is not None and len(kept) < 3:
                    kept.append(((quote << 1), k, value))
            out += bytes([0xE0 if slash else 0, t, len(kept)])
            for how, k, value in kept:
                out += bytes([how, k, value])
            if name.lower() in ("script", "style", "iframe"):
                close = html.lower().find("</" + name.lower(), i)
                inner = html[i:close if close >= 0 else len(html)]
                out.append(self.index(self.raw_texts, inner, len(self.raw_texts) - 1))
                i = len(html) if close < 0 else html.find(">", close) + 1 or len(html)
            else:
                open_.append(name)
        return bytes(out)

    def text(self, out, s):
        # Known pieces as they are; other runs of text as "word", runs of white space as one.
        for piece in re.finditer(r"&[#\w]*;?|<!--.*?-->|\s+|[^&<\s]+|<", s, re.S):
            p = piece.group(0)
            k = self.index(self.texts, p)
            if k is None:
                k = self.index(self.texts, "\n" if "\n" in p else " ") if p.isspace() else 0
            out += bytes([4, k])


def write(name, seeds, build):
    seeds = sorted({s for s in seeds if len(s) >= MIN_SIZE})
    target = ROOT / "fuzz/corpus" / name
    with tempfile.TemporaryDirectory() as tmp:
        found = pathlib.Path(tmp) / "all"
        found.mkdir()
        for s in seeds:
            (found / hashlib.sha1(s).hexdigest()).write_bytes(s)
        fuzzer = build / f"{name}_fuzz" if build else None
        if target.exists():
            shutil.rmtree(target)
        target.mkdir(parents=True)
        if fuzzer and fuzzer.exists():
            subprocess.run([str(fuzzer), "-merge=1", str(target), str(found)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            for f in found.iterdir():
                shutil.copy(f, target / f.name)
    print(f"{name}: {len(list(target.iterdir()))} seeds of {len(seeds)} fixtures")


def main():
    build = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else None
    found = {name: [s for f in files for s in literals(TESTS / f)] for name, files in SOURCES.items()}
    found["url"] = list(url_inputs())
    choices = Choices((ROOT / "fuzz/sanitize_markup_fuzz.cpp").read_text(encoding="utf-8"))
    found["sanitize_markup"] = [choices.encode(s.decode("utf-8", "surrogateescape")) for s in found["sanitize"]]
    for name, seeds in found.items():
        write(name, seeds, build)


if __name__ == "__main__":
    main()
