#!/usr/bin/env python3
"""Whole-run comparison of the scanner with du and gdu on one corpus, warm cache.

  bench/scan_vs_peers.py DEST [--runs N] [--scan-tree PATH]

DEST is a corpus made by bench/make_tree.py outside /tmp. Every round runs each
command once, in the same order, so that load from elsewhere hits them alike; the
figures are medians (and minimums) of the rounds' wall time and peak resident memory
as /usr/bin/time reports them. Also checks that the scanner's total equals du's less
the folders' own blocks.
"""
import argparse, os, statistics, subprocess, sys

def timed(command):
    result = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + command,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True)
    wall, peak = result.stderr.strip().splitlines()[-1].split()
    return float(wall), int(peak) * 1024, result.stdout

def main():
    p = argparse.ArgumentParser()
    p.add_argument("dest")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--scan-tree", default=os.path.join(os.path.dirname(__file__), "..", "build", "bench", "bench", "ScanTree"))
    a = p.parse_args()
    tree = os.path.abspath(a.scan_tree)
    commands = {
        "du -s -B1": ["du", "-s", "-B1", a.dest],
        "gdu -n -p -s": ["gdu", "-n", "-p", "-s", a.dest],
        "scan (default workers, threshold 0, names)": [tree, a.dest],
        "scan (default workers, threshold 1 MiB)": [tree, a.dest, "--threshold", "1048576"],
    }
    for workers in (1, 2, 4, 8):
        commands[f"scan ({workers} workers, threshold 0, names)"] = [tree, a.dest, "--workers", str(workers)]
        commands[f"scan ({workers} workers, threshold 1 MiB)"] = [tree, a.dest, "--workers", str(workers), "--threshold", "1048576"]

    subprocess.run(["du", "-s", a.dest], stdout=subprocess.DEVNULL, check=True)  # warm the caches
    walls = {name: [] for name in commands}
    peaks = {name: [] for name in commands}
    outputs = {}
    for _ in range(a.runs):
        for name, command in commands.items():
            wall, peak, out = timed(command)
            walls[name].append(wall)
            peaks[name].append(peak)
            outputs[name] = out

    du_bytes = int(outputs["du -s -B1"].split()[0])
    folder_blocks = subprocess.run(["find", a.dest, "-type", "d", "-printf", "%b\\n"],
                                   stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    expected = du_bytes - sum(int(b) for b in folder_blocks) * 512
    gdu_wall = statistics.median(walls["gdu -n -p -s"])
    du_wall = statistics.median(walls["du -s -B1"])
    gdu_peak = statistics.median(peaks["gdu -n -p -s"])
    print(f"corpus {a.dest}: du less folders' blocks = {expected} bytes; {a.runs} rounds; load {os.getloadavg()[0]:.1f}")
    print(f"{'command':48} {'wall med':>9} {'wall min':>9} {'x gdu':>6} {'x du':>6} {'peak MiB':>9} {'x gdu':>6}")
    for name in commands:
        wall = statistics.median(walls[name])
        peak = statistics.median(peaks[name])
        print(f"{name:48} {wall:9.2f} {min(walls[name]):9.2f} {wall / gdu_wall:6.2f} {wall / du_wall:6.2f} "
              f"{peak / 2**20:9.1f} {peak / gdu_peak:6.3f}")
        if name.startswith("scan"):
            found = int(outputs[name].split()[1])
            if found != expected:
                print(f"  MISMATCH: {name} counted {found} bytes, expected {expected}")
    return 0

if __name__ == "__main__":
    sys.exit(main())
