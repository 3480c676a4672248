"""What the NAT-matrix benchmarks' summaries share: the per-attempt report
lines, percentiles and the published figures they are printed beside."""

import os


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    k = max(0, min(len(v) - 1, int(round(p / 100.0 * len(v) + 0.5)) - 1))
    return v[k]


def reports(work, pair):
    """The "key=value ..." lines a test wrote for one pair, as dicts."""
    path = os.path.join(work, pair + ".txt")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [dict(kv.split("=", 1) for kv in line.split()) for line in f]


def print_peers(ok_pairs, punchable, what):
    """Our first-attempt rate beside libp2p DCUtR, Tailscale and
    Ford/Srisuresh/Kegel (2005)."""
    rate = 100.0 * ok_pairs / punchable if punchable else 0
    print("ours: %d of %d punchable pairs %s (%.0f %%); sym_x_sym is not punchable" % (ok_pairs, punchable, what,
                                                                                       rate))
    print("peer: libp2p DCUtR 70 % +/- 7 % success over 4.4 M attempts, 97.6 % of successes at the first try")
    print("peer: Tailscale > 90 % of connections direct")
    print("peer: Ford/Srisuresh/Kegel 2005: 82 % of NATs allow UDP hole punching")
    print("ratio: ours/DCUtR first-try rate %.2f (ours %.0f %% vs 70 %% x 97.6 %% = 68 %%)" % (rate / 68.3, rate))
