#!/usr/bin/env python3
"""The scanner's CPU and wall time next to a bare 8-thread getdents64+statx walker.

  bench/scan_vs_walker.py DEST [--runs N] [--bench-dir PATH] [--before SCANTREE]

DEST is a corpus made by bench/make_tree.py outside /tmp (the corpus of the figures
so far: --folders 50000 --files-per-folder 20, 1,050,000 nodes). Both programs run with 8
threads on a warm cache; every round runs them in turn, the order swapped from one
round to the next, so that load from elsewhere hits both alike. Prints the medians of
wall time and CPU time (user + sys) with the scanner's ratios to the walker's, and the
scanner's peak resident memory per node of its tree (threshold 0: every file and
folder is a node). Checks that both counted the same bytes, files and folders.
--before adds an earlier build of ScanTree to the same rounds, for a change's
before-and-after figures.
"""
import argparse, os, statistics, subprocess, sys

def timed(command):
    result = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M"] + command,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True)
    wall, user, system, peak = result.stderr.strip().splitlines()[-1].split()
    words = result.stdout.split()
    found = {words[i]: int(words[i + 1]) for i in range(0, 6, 2)}
    return float(wall), float(user) + float(system), int(peak) * 1024, found

def main():
    p = argparse.ArgumentParser()
    p.add_argument("dest")
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--bench-dir", default=os.path.join(os.path.dirname(__file__), "..", "build", "bench", "bench"))
    p.add_argument("--before")
    a = p.parse_args()
    bench = os.path.abspath(a.bench_dir)
    commands = {
        "scanner": [os.path.join(bench, "ScanTree"), a.dest, "--workers", "8"],
        "walker": [os.path.join(bench, "BareWalker"), a.dest, "--threads", "8"],
    }
    if a.before:
        commands["before"] = [os.path.abspath(a.before), a.dest, "--workers", "8"]
    subprocess.run(["du", "-s", a.dest], stdout=subprocess.DEVNULL, check=True)  # warm the caches
    walls = {name: [] for name in commands}
    cpus = {name: [] for name in commands}
    peaks = {name: [] for name in commands}
    found = {}
    loads = []
    for round in range(a.runs):
        loads.append(os.getloadavg()[0])
        order = list(commands) if round % 2 == 0 else list(reversed(commands))
        for name in order:
            wall, cpu, peak, counted = timed(commands[name])
            walls[name].append(wall)
            cpus[name].append(cpu)
            peaks[name].append(peak)
            found[name] = counted

    nodes = found["scanner"]["files"] + found["scanner"]["folders"]
    print(f"corpus {a.dest}: {nodes} nodes; {a.runs} rounds; load average {min(loads):.1f} to {max(loads):.1f} "
          f"on {os.cpu_count()} cores")
    print(f"{'':8} {'wall med':>9} {'wall min':>9} {'cpu med':>8} {'cpu min':>8} {'peak B/node':>12}")
    for name in commands:
        print(f"{name:8} {statistics.median(walls[name]):9.2f} {min(walls[name]):9.2f} "
              f"{statistics.median(cpus[name]):8.2f} {min(cpus[name]):8.2f} {statistics.median(peaks[name]) / nodes:12.1f}")
    for name in commands:
        if name == "walker":
            continue
        ratio = lambda figures, pick: pick(figures[name]) / pick(figures["walker"])
        pairs = sorted(c / w for c, w in zip(cpus[name], cpus["walker"]))
        print(f"{name} / walker: wall {ratio(walls, statistics.median):.2f}x (min {ratio(walls, min):.2f}x), "
              f"cpu {ratio(cpus, statistics.median):.2f}x (min {ratio(cpus, min):.2f}x); "
              f"cpu ratio by round {' '.join(f'{r:.2f}' for r in pairs)}")
    if a.before:
        pairs = sorted(n / b for n, b in zip(cpus["scanner"], cpus["before"]))
        print(f"scanner / before, cpu by round: median {statistics.median(pairs):.3f}x; "
              f"{' '.join(f'{r:.2f}' for r in pairs)}")
    mismatched = [name for name in commands if found[name] != found["walker"]]
    for name in mismatched:
        print(f"MISMATCH: {name} found {found[name]}, walker {found['walker']}")
    return 1 if mismatched else 0

if __name__ == "__main__":
    sys.exit(main())
