#!/usr/bin/env python3
"""The peer of the snapshot comparison: a plain dict diff of two stored snapshots.

  bench/snapshot_diff.py EARLIER.json LATER.json [--repeat N] [--minimum-delta B] [--limit L]

Loads both files, then times the diff alone N times (the loading is not timed, as the
comparison it is held against is given two loaded snapshots) and prints one line of
JSON: the seconds (wall and CPU) of each run, the number of changes found and the peak
growth of the heap during one diff. Folders below either snapshot's minimum count as absent; the
changes come largest first, then by path.
"""
import argparse, json, time, tracemalloc


def diff(earlier, later, minimum_delta, limit):
    threshold = max(0, earlier["minimumBytes"], later["minimumBytes"])
    old, new = earlier["entries"], later["entries"]
    changes = []
    for path in old.keys() | new.keys():
        before, after = old.get(path), new.get(path)
        before = before if before is not None and before >= threshold else None
        after = after if after is not None and after >= threshold else None
        delta = (after or 0) - (before or 0)
        if abs(delta) < minimum_delta:
            continue
        kind = ("appeared" if before is None else "disappeared" if after is None
                else "shrank" if delta < 0 else "grew")
        changes.append((-abs(delta), path, before or 0, after or 0, kind))
    changes.sort()
    return changes[:limit]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("earlier")
    p.add_argument("later")
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--minimum-delta", type=int, default=1)
    p.add_argument("--limit", type=int, default=1000)
    a = p.parse_args()
    with open(a.earlier) as f:
        earlier = json.load(f)
    with open(a.later) as f:
        later = json.load(f)
    seconds, cpu = [], []
    for _ in range(a.repeat):
        start, start_cpu = time.perf_counter(), time.process_time()
        found = diff(earlier, later, a.minimum_delta, a.limit)
        seconds.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
    tracemalloc.start()
    diff(earlier, later, a.minimum_delta, a.limit)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    print(json.dumps({"seconds": seconds, "cpuSeconds": cpu, "changes": len(found), "peakBytes": peak}))


if __name__ == "__main__":
    main()
