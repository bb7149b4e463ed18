#!/usr/bin/env python3
"""The search and the recheck of two builds of the finder, interleaved, on a corpus at
rest and on the same corpus written just now.

  bench/duplicates_at_rest_and_fresh.py CORPUS A B [--runs N] [--cpus 0,1]

A and B are DuplicatePhases programs (two builds, say the base and the head). The rounds
at rest run A then B; then the rounds fresh do the same, each command after every file of
the corpus was rewritten in place with the bytes it holds (its pages dirty, its times
new, as a corpus just written or copied). Warm: the corpus is read into the page cache before every command at rest (the
rewrite leaves it there). At rest means last written longer ago than the kernel's
writeback window (vm.dirty_expire_centisecs), which the corpus must be before the first
round. Prints the medians of the search (from the end of the scan to the report) and of
the recheck, and how many files the recheck read again, with the load average.
"""
import argparse, os, re, statistics, subprocess


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def warm(corpus):
    subprocess.run(["sh", "-c", 'find "$1" -type f -exec cat {} + >/dev/null', "-", corpus], check=True)


def rewrite(corpus):
    seen = set()
    for folder, _, names in os.walk(corpus):
        for name in names:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            if (info.st_dev, info.st_ino) in seen:
                continue
            seen.add((info.st_dev, info.st_ino))
            with open(path, "r+b") as f:
                data = f.read()
                f.seek(0)
                f.write(data)


def run(program, corpus, cpus):
    out = subprocess.run(["taskset", "-c", cpus, program, "--recheck", corpus], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    scan = float(re.search(r"^scan\s+([\d.]+) s", out, re.M).group(1))
    done = float(re.search(r"^done\s+([\d.]+) s", out, re.M).group(1))
    recheck = re.search(r"^recheck\s+([\d.]+) s\s+\((\d+) groups, (\d+) read again", out, re.M)
    return done - scan, float(recheck.group(1)), int(recheck.group(3)), int(recheck.group(2))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("corpus")
    p.add_argument("a")
    p.add_argument("b")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--cpus", default="0,1")
    a = p.parse_args()
    results = {(name, state): [] for name in ("A", "B") for state in ("at rest", "fresh")}
    before = load()
    for state in ("at rest", "fresh"):  # every round at rest first: a rewrite ends the rest
        for _ in range(a.runs):
            for name, program in (("A", a.a), ("B", a.b)):
                if state == "fresh":
                    rewrite(a.corpus)
                else:
                    warm(a.corpus)
                results[(name, state)].append(run(program, a.corpus, a.cpus))
    after = load()
    print(f"corpus {a.corpus}, {a.runs} rounds, pinned to CPUs {a.cpus}, load average {before} before, {after} after")
    print(f"  A = {a.a}\n  B = {a.b}")
    for state in ("at rest", "fresh"):
        for name in ("A", "B"):
            rows = results[(name, state)]
            search = statistics.median(r[0] for r in rows)
            recheck = statistics.median(r[1] for r in rows)
            print(f"  {state:8} {name}: search median {search:6.3f} s, recheck median {recheck:6.3f} s, "
                  f"read again {rows[-1][2]:6} files, {rows[-1][3]} groups kept")
        ratio = lambda k: statistics.median(r[k] for r in results[("B", state)]) / \
            statistics.median(r[k] for r in results[("A", state)])
        print(f"  {state:8} B / A: search {ratio(0):.2f}, recheck {ratio(1):.2f}")


if __name__ == "__main__":
    main()
