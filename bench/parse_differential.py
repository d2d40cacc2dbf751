#!/usr/bin/python3
"""Differential check of feed reading against a public tolerant parser.

Generates RSS 2.0, RSS 1.0 and Atom feeds the ways feed generators write them, puts slips
into some of them at random (HTML named references, unescaped <br>, stray end tags, bare
'<', unclosed inline markup, unquoted attributes, control characters), and reads every
document with the product (`parse_bench --dump`) and with python3-feedparser. For each
entry it compares the number of entries, titles, links and content text with what the
writer meant, and judges every disagreement: which side read what a person sees.

Not part of CI. Needs the Debian package python3-feedparser and a release build:

    apt-get install -y python3-feedparser
    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLARKSPINDLE_TESTS=ON -DLARKSPINDLE_BENCH=ON
    cmake --build build/bench --target parse_bench
    /usr/bin/python3 bench/parse_differential.py [--bench build/bench/bench/parse_bench] [--docs 200] [--seed 1]
"""

import argparse
import collections
import html
import html.parser
import json
import os
import random
import subprocess
import sys
import tempfile

try:
    import feedparser
except ImportError:
    sys.exit("needs python3-feedparser (apt-get install -y python3-feedparser)")

BASE = "https://bench.example/feed.xml"

WORDS = ("the", "reader", "feed", "caf\u00e9", "na\u00efve", "Fish & Chips", "R&D", "x < y", "5 > 3",
         "\u201cquoted\u201d", "it\u2019s", "\u65e5\u672c", "emoji \U0001F600", "a=1&b=2", "notes", "update")

# A slip as it is written into the XML, and the HTML it means there.
SLIPS = [
    ("&eacute;", "&eacute;"),
    ("&nbsp;", "&nbsp;"),
    ("&rsquo;", "&rsquo;"),
    ("&hellip;", "&hellip;"),
    ("<br>", "<br>"),
    ("</p>", ""),
    ("</div>", ""),
    (" < ", " &lt; "),
    ("<b>bold", "<b>bold</b>"),
    ("<a href=/x>link</a>", "<a href=\"/x\">link</a>"),
    ("\x01", ""),
]


class Text(html.parser.HTMLParser):
    """What an HTML fragment shows, as words."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []

    def handle_data(self, data):
        self.parts.append(data)

    def handle_starttag(self, tag, attrs):
        if tag in ("br", "p", "div", "li", "img"):
            self.parts.append(" ")

    def handle_endtag(self, tag):
        self.handle_starttag(tag, [])


def shown(fragment):
    if fragment is None:
        return ""
    t = Text()
    t.feed(fragment)
    t.close()
    return " ".join("".join(t.parts).replace("\xa0", " ").split())


def xml_escape(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class Entry:
    def __init__(self, rng, n, slip_at):
        self.n = n
        self.link = f"https://bench.example/posts/{n}?a=1&b={n}"
        title_words = rng.sample(WORDS, 4)
        body_words = [rng.choice(WORDS) for _ in range(rng.randint(5, 30))]
        # Each field as HTML (what is meant) and as it is written into the XML.
        self.title_html = xml_escape(" ".join(title_words))
        self.title_plain_xml = xml_escape(" ".join(title_words))
        self.body_html = "<p>" + " ".join(xml_escape(w) for w in body_words) + "</p>"
        self.body_xml = xml_escape(self.body_html)
        self.slip = None
        if slip_at is not None:
            written, meant = rng.choice(SLIPS)
            field = slip_at
            self.slip = (field, written)
            if field == "title":
                k = rng.randint(1, len(title_words) - 1)
                head, tail = " ".join(title_words[:k]) + " ", " ".join(title_words[k:])
                self.title_html = xml_escape(head) + meant + xml_escape(tail)
                self.title_plain_xml = xml_escape(head) + written + xml_escape(tail)
            else:
                k = rng.randint(1, len(body_words) - 1)
                head = "<p>" + " ".join(xml_escape(w) for w in body_words[:k]) + " "
                tail = " ".join(xml_escape(w) for w in body_words[k:]) + "</p>"
                self.body_html = head + meant + tail
                self.body_xml = xml_escape(head) + written + xml_escape(tail)

    def meant(self):
        return {"title": shown(self.title_html), "link": self.link, "text": shown(self.body_html)}


def write(kind, entries, channel_slip):
    desc = "Notes " + (channel_slip or "") + " &amp; news"
    if kind == "rss":
        out = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Bench</title>"
               f"<link>https://bench.example/</link><description>{desc}</description>\n"]
        for e in entries:
            out.append(f"<item><title>{e.title_plain_xml}</title><link>{xml_escape(e.link)}</link>"
                       f"<guid isPermaLink=\"false\">post-{e.n}</guid>"
                       f"<pubDate>Tue, 04 Jun 2024 10:{e.n % 60:02d}:00 GMT</pubDate>"
                       f"<description>{e.body_xml}</description></item>\n")
        out.append("</channel></rss>\n")
    elif kind == "rdf":
        out = ["<?xml version=\"1.0\"?>\n<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
               "xmlns=\"http://purl.org/rss/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
               f"<channel rdf:about=\"https://bench.example/\"><title>Bench</title><link>https://bench.example/</link>"
               f"<description>{desc}</description></channel>\n"]
        for e in entries:
            out.append(f"<item rdf:about=\"{xml_escape(e.link)}\"><title>{e.title_plain_xml}</title>"
                       f"<link>{xml_escape(e.link)}</link><dc:date>2024-06-04T10:{e.n % 60:02d}:00Z</dc:date>"
                       f"<description>{e.body_xml}</description></item>\n")
        out.append("</rdf:RDF>\n")
    else:
        out = ["<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">"
               f"<title>Bench</title><subtitle>{desc}</subtitle><link href=\"https://bench.example/\"/>"
               "<id>urn:bench</id><updated>2024-06-04T00:00:00Z</updated>\n"]
        for e in entries:
            out.append(f"<entry><id>urn:bench:{e.n}</id><title>{e.title_plain_xml}</title>"
                       f"<link href=\"{xml_escape(e.link)}\"/><updated>2024-06-04T10:{e.n % 60:02d}:00Z</updated>"
                       f"<content type=\"html\">{e.body_xml}</content></entry>\n")
        out.append("</feed>\n")
    return "".join(out).encode("utf-8")


def product(bench, path):
    out = subprocess.run([bench, "--dump", path, BASE], capture_output=True, check=True)
    doc = json.loads(out.stdout)
    if "error" in doc:
        return None
    return [{"title": " ".join((e["title"] or "").replace("\xa0", " ").split()), "link": e["link"],
             "text": shown(e["content_html"])} for e in doc["entries"]]


def tolerant(data):
    d = feedparser.parse(data, response_headers={"content-location": BASE})
    entries = []
    for e in d.entries:
        body = e["content"][0]["value"] if "content" in e else e.get("summary")
        entries.append({"title": " ".join(e.get("title", "").replace("\xa0", " ").split()), "link": e.get("link"),
                        "text": shown(body)})
    return entries


def judge(ours, theirs, meant):
    if ours == theirs:
        return "agree"
    if ours == meant:
        return "product right"
    if theirs == meant:
        return "feedparser right"
    return "both differ from what was meant"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bench", default="build/bench/bench/parse_bench")
    ap.add_argument("--docs", type=int, default=150)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--show", type=int, default=25, help="disagreements to print in full")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    verdicts = collections.Counter()
    counts = collections.Counter()
    shown_lines = 0
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "feed.xml")
        for d in range(args.docs):
            kind = ("rss", "rdf", "atom")[d % 3]
            n = rng.randint(2, 12)
            slipped = rng.random() < 0.8
            slip_entries = set(rng.sample(range(n), rng.randint(1, min(3, n)))) if slipped else set()
            entries = [Entry(rng, i, rng.choice(("title", "body")) if i in slip_entries else None) for i in range(n)]
            channel_slip = rng.choice(SLIPS)[0] if slipped and rng.random() < 0.3 else None
            data = write(kind, entries, channel_slip)
            with open(path, "wb") as f:
                f.write(data)
            ours, theirs = product(args.bench, path), tolerant(data)
            if ours is None or len(ours) != n or len(theirs) != n:
                v = judge(len(ours or []), len(theirs), n)
                verdicts[("entries", v)] += 1
                if v != "agree" and shown_lines < args.show:
                    shown_lines += 1
                    print(f"doc {d} ({kind}): entries product={len(ours or [])} feedparser={len(theirs)} "
                          f"written={n} -> {v}")
                if ours is None or len(ours) != n or len(theirs) != n:
                    continue
            counts["documents"] += 1
            verdicts[("entries", "agree")] += 1
            for i, e in enumerate(entries):
                meant = e.meant()
                for field in ("title", "link", "text"):
                    v = judge(ours[i][field], theirs[i][field], meant[field])
                    verdicts[(field, v)] += 1
                    counts["fields"] += 1
                    if v != "agree" and shown_lines < args.show:
                        shown_lines += 1
                        print(f"doc {d} ({kind}) entry {i} {field}, slip {e.slip!r} -> {v}\n"
                              f"    meant      {meant[field]!r}\n    product    {ours[i][field]!r}\n"
                              f"    feedparser {theirs[i][field]!r}")
    print(f"\n{args.docs} documents ({counts['documents']} with every entry on both sides), "
          f"{counts['fields']} fields compared")
    for field in ("entries", "title", "link", "text"):
        row = {v: verdicts[(field, v)] for v in ("agree", "product right", "feedparser right",
                                                  "both differ from what was meant")}
        print(f"{field:8} " + "  ".join(f"{k}: {c}" for k, c in row.items()))
    return 0 if sum(c for (f, v), c in verdicts.items() if v == "feedparser right") == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
