#!/usr/bin/env python3
"""Writes a seeded NDJSON web access log of a given size.

    python3 bench/make_ndjson_log.py --size 512M --seed 1 -o /tmp/access.ndjson

The same seed and size give the same bytes. Lines look like a reverse proxy's
JSON access log: a rising timestamp, clients and paths with skewed
popularity, status codes, sizes, durations, user agents, and a random request
id per line, so the data has both the repetition of a real log and fields no
coder can shorten. The output stops at the last whole line within the size.
"""

from __future__ import annotations

import argparse
import random
import sys
from datetime import datetime, timedelta, timezone

UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}

METHODS = ["GET"] * 14 + ["POST"] * 4 + ["PUT", "DELETE", "HEAD", "PATCH"]
STATUSES = [200] * 40 + [201, 204, 206] * 2 + [301, 302, 304] * 2 + \
    [400, 401, 403, 404, 404, 404, 409, 429, 500, 502, 503]
ROUTES = [
    "/", "/index.html", "/static/js/app.{v}.js", "/static/css/site.{v}.css",
    "/img/products/{n}.jpg", "/api/v2/products/{n}", "/api/v2/products",
    "/api/v2/cart/{n}", "/api/v2/orders/{n}/status", "/api/v2/search",
    "/api/v2/users/{n}/profile", "/login", "/logout", "/healthz",
    "/docs/{w}/{w}", "/blog/{y}/{w}-{w}", "/feeds/rss.xml", "/favicon.ico",
]
AGENTS = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.43 Mobile Safari/537.36",
    "curl/8.5.0", "python-requests/2.31.0", "Go-http-client/2.0",
    "Googlebot/2.1 (+http://www.google.com/bot.html)",
    "kube-probe/1.28",
]
WORDS = ("alpha bravo cache delta engine filter gateway harbor index json "
         "kernel lambda metrics network object proxy query router schema "
         "token upload vector worker").split()
REFERRERS = ["-", "https://shop.example.com/", "https://www.search.example/",
             "https://shop.example.com/cart", "https://news.example.org/"]
UPSTREAMS = [f"10.0.{i}.{j}:8080" for i in range(2) for j in range(1, 7)]


def parse_size(text: str) -> int:
    text = text.strip().upper().rstrip("B").rstrip("I")
    unit = text[-1] if text and text[-1] in UNITS else ""
    return int(float(text[:len(text) - len(unit)]) * UNITS[unit])


def route(rng: random.Random) -> str:
    r = ROUTES[min(int(rng.paretovariate(1.2)) - 1, len(ROUTES) - 1)]
    return r.format_map(_Fill(rng))


class _Fill(dict):  # type: ignore[type-arg]
    def __init__(self, rng: random.Random) -> None:
        super().__init__()
        self.rng = rng

    def __missing__(self, key: str) -> str:
        if key == "n":
            return str(int(self.rng.paretovariate(0.8)) % 50000)
        if key == "v":
            return f"{self.rng.choice([3, 4, 4, 5])}a{self.rng.randrange(3)}f"
        if key == "y":
            return str(self.rng.choice([2022, 2023, 2024]))
        return self.rng.choice(WORDS)


def lines(seed: int):  # type: ignore[no-untyped-def]
    rng = random.Random(seed)
    clients = [f"{rng.randrange(1, 224)}.{rng.randrange(256)}."
               f"{rng.randrange(256)}.{rng.randrange(1, 255)}"
               for _ in range(5000)]
    users = [f"u{rng.randrange(10 ** 6):06d}" for _ in range(3000)]
    t = datetime(2024, 3, 1, tzinfo=timezone.utc)
    while True:
        t += timedelta(microseconds=rng.randrange(200, 9000))
        status = rng.choice(STATUSES)
        path = route(rng)
        query = (f"?q={rng.choice(WORDS)}&page={rng.randrange(1, 20)}"
                 if path.endswith("search") else "")
        user = rng.choice(users) if rng.random() < 0.4 else None
        size = 0 if status in (204, 304) else int(rng.lognormvariate(8, 1.6))
        duration = round(rng.lognormvariate(2.5, 1.0), 3)
        client = clients[min(int(rng.paretovariate(0.9)) - 1, len(clients) - 1)]
        user_field = f'"{user}"' if user else "null"
        yield (
            f'{{"ts":"{t.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3]}Z",'
            f'"client":"{client}","method":"{rng.choice(METHODS)}",'
            f'"path":"{path}{query}","proto":"HTTP/{rng.choice(["1.1", "2", "2"])}",'
            f'"status":{status},"bytes":{size},"duration_ms":{duration},'
            f'"upstream":"{rng.choice(UPSTREAMS)}",'
            f'"referrer":"{rng.choice(REFERRERS)}",'
            f'"user_agent":"{rng.choice(AGENTS)}","user":{user_field},'
            f'"request_id":"{rng.getrandbits(96):024x}",'
            f'"tls":{"true" if rng.random() < 0.93 else "false"}}}\n'
        ).encode()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", default="64M", help="e.g. 64M, 512M, 1G")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-o", "--output", help="file (default: standard output)")
    args = ap.parse_args()
    budget = parse_size(args.size)
    out = open(args.output, "wb") if args.output else sys.stdout.buffer
    try:
        written = 0
        batch = []
        for line in lines(args.seed):
            if written + len(line) > budget:
                break
            batch.append(line)
            written += len(line)
            if len(batch) == 4096:
                out.write(b"".join(batch))
                batch.clear()
        out.write(b"".join(batch))
    finally:
        if args.output:
            out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
