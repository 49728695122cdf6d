#!/usr/bin/env python3
"""namer_data.py - the data of bench/namer: an access log and its zones.

    namer_data.py OUTDIR LINES ADDRESSES

Writes OUTDIR/access.log (LINES lines in Apache's combined format, every one
of ADDRESSES distinct client addresses at least once, the rest drawn at
random with a fixed seed) and the zones that answer for them:
OUTDIR/18.198.in-addr.arpa.zone and OUTDIR/bench.test.zone.  The addresses
come from 198.18.0.0/15, the range set aside for benchmarks (RFC 2544).  Of
every ten addresses, eight have a PTR whose name leads back to them, one a
PTR whose name has another address (not forward-confirmed) and one no PTR.
"""
import os
import random
import sys


def main():
    outdir, lines, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if not 0 < count <= 250 * 256 or lines < count:
        sys.exit("namer_data.py: need 0 < ADDRESSES <= 64000 and LINES >= ADDRESSES")
    addresses = ["198.18.%d.%d" % (i // 250, i % 250 + 1) for i in range(count)]

    soa = ("@ 3600 IN SOA ns.bench.test. hostmaster.bench.test. 1 7200 3600 1209600 300\n"
           "@ 3600 IN NS ns.bench.test.\n")
    reverse = ["$ORIGIN 18.198.in-addr.arpa.\n", soa]
    forward = ["$ORIGIN bench.test.\n", soa, "ns 3600 IN A 127.0.0.2\n"]
    for i, a in enumerate(addresses):
        o = a.split(".")
        owner = "%s.%s" % (o[3], o[2])
        kind = i % 10
        if kind == 9:
            continue  # no PTR
        host = "host-%d-%d" % (int(o[2]), int(o[3]))
        reverse.append("%s 3600 IN PTR %s.bench.test.\n" % (owner, host))
        # Not confirmed: the name exists but has an address of another range.
        forward.append("%s 3600 IN A %s\n" % (host, "198.19.0.1" if kind == 8 else a))
    with open(os.path.join(outdir, "18.198.in-addr.arpa.zone"), "w") as f:
        f.writelines(reverse)
    with open(os.path.join(outdir, "bench.test.zone"), "w") as f:
        f.writelines(forward)

    rng = random.Random(20251214)
    picks = addresses + [rng.choice(addresses) for _ in range(lines - count)]
    rng.shuffle(picks)
    pages = ["/", "/index.html", "/about/", "/img/logo.png", "/css/site.css", "/search?q=dns",
             "/blog/2025/12/async-resolvers", "/feed.xml"]
    agents = ["Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131.0 Safari/537.36",
              "curl/7.88.1"]
    with open(os.path.join(outdir, "access.log"), "w") as f:
        for n, a in enumerate(picks):
            sec = n * 7 // 10
            f.write('%s - - [14/Dec/2025:%02d:%02d:%02d +0000] "GET %s HTTP/1.1" %d %d "-" "%s"\n' % (
                a, 10 + sec // 3600, sec // 60 % 60, sec % 60, rng.choice(pages),
                rng.choice([200, 200, 200, 304, 404]), rng.randrange(100, 60000), rng.choice(agents)))


if __name__ == "__main__":
    main()
