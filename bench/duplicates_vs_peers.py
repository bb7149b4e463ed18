#!/usr/bin/env python3
"""A duplicate search (scan, candidate walk and finder, as the application runs them)
next to jdupes, rdfind and rmlint, warm and cold.

  bench/duplicates_vs_peers.py --all [--base FOLDER] [--runs N]
  bench/duplicates_vs_peers.py CORPUS [--runs N] [--cold] [--peers jdupes,rdfind,rmlint]
                               [--phases PATH] [--work FOLDER] [--with-paths]
                               [--cpus 0,1] [--base-phases PATH] [--syscalls]

--all is the whole comparison in one command: it makes the benchmark corpus and its
tenth under --base (default /srv/kelvra-bench) with bench/make_tree.py when they are
missing (the full one: --folders 50000 --files-per-folder 20 --depth 5 --dupes 0.05
--hardlinks 0.02 --max-size 20000; the tenth: 5000 folders), runs each warm and cold,
and ends with a table of medians and ratios. A corpus lies outside /tmp. The finder
searches the scanned tree; --with-paths adds a run of the finder over the candidate
walk's list of paths ("kelvra --paths") to each round.

A peer that is missing is installed from Debian first, for the benchmark only. Every
round runs each command once, in the same order, so that load from elsewhere hits them
alike; warm rounds read the whole corpus into the page cache before every command, cold
rounds drop the cache before every command (root only), so that no command finds what
the one before it left. The figures are the median and the minimum of the wall times, the
median CPU time (user and system), and the median peak resident memory (also per
candidate file), as /usr/bin/time reports them, with the load average before and after.
--cpus pins every command to those processors (taskset); --base-phases adds another
build of DuplicatePhases ("kelvra base", say the base commit's) to each round, run right
after this one; --syscalls counts each tool's system calls per file once, after the
rounds, with strace -f -c (a smaller corpus keeps that quick). Then it checks that every tool found the
same groups, each reduced to its set of distinct files (device and inode: hard links
counted once), and sets the bytes the finder read next to the least any finder must
read: every byte of every file that has a same-size partner whose sample (head and tail
of 4,096 bytes, or the whole of a file up to 8,192) matched.
"""
import argparse, collections, hashlib, os, re, shutil, statistics, subprocess, sys

SAMPLE = 4096


def set_cache(corpus, cold):
    """Drops the page cache (cold) or reads the whole corpus into it (warm)."""
    if cold:
        subprocess.run(["sync"], check=True)
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    else:
        subprocess.run(["sh", "-c", 'find "$1" -type f -exec cat {} + >/dev/null', "-", corpus], check=True)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def timed(command, corpus, cold, cpus=None):
    set_cache(corpus, cold)
    pin = ["taskset", "-c", cpus] if cpus else []
    result = subprocess.run(["/usr/bin/time", "-f", "%e %M %U %S"] + pin + command,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed: {result.stderr}")
    wall, peak, user, system = result.stderr.strip().splitlines()[-1].split()
    return float(wall), int(peak) * 1024, result.stdout, float(user) + float(system)


def syscalls(command, work):
    """The system calls of one run of `command` and its threads, by strace -f -c."""
    out = os.path.join(work, "strace.txt")
    subprocess.run(["strace", "-f", "-c", "-o", out] + command, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    for line in open(out):
        fields = line.split()
        if fields and fields[-1] == "total":
            return int(fields[3])
    return 0


def file_key(path):
    info = os.lstat(path)
    return (info.st_dev, info.st_ino)


def reduced(groups):
    """Groups of paths as a set of sets of distinct files; groups of one file dropped."""
    out = set()
    for group in groups:
        files = frozenset(file_key(p) for p in group)
        if len(files) > 1:
            out.add(files)
    return out


def blank_line_groups(path):
    groups, group = [], []
    for line in open(path, encoding="utf-8", errors="surrogateescape"):
        line = line.rstrip("\n")
        if line:
            group.append(line)
        elif group:
            groups.append(group)
            group = []
    if group:
        groups.append(group)
    return groups


def rdfind_groups(path):
    by_id = collections.defaultdict(list)
    for line in open(path, encoding="utf-8", errors="surrogateescape"):
        if line.startswith("#"):
            continue
        fields = line.rstrip("\n").split(" ", 7)
        by_id[abs(int(fields[1]))].append(fields[7])
    return list(by_id.values())


def least_reading(corpus):
    """Bytes every finder must read, and the bytes of the distinct files."""
    by_size = collections.defaultdict(dict)
    for folder, _, names in os.walk(corpus):
        for name in names:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            by_size[info.st_size][(info.st_dev, info.st_ino)] = path
    least = 0
    for size, files in by_size.items():
        if len(files) < 2 or size == 0:
            continue
        samples = collections.Counter()
        keys = {}
        for key, path in files.items():
            with open(path, "rb") as f:
                if size > 2 * SAMPLE:
                    head = f.read(SAMPLE)
                    f.seek(size - SAMPLE)
                    data = head + f.read(SAMPLE)
                else:
                    data = f.read()
            keys[key] = hashlib.sha256(data).digest()
            samples[keys[key]] += 1
        least += sum(size for key in files if samples[keys[key]] >= 2)
    return least


FULL = ["--folders", "50000", "--files-per-folder", "20", "--depth", "5", "--dupes", "0.05",
        "--hardlinks", "0.02", "--max-size", "20000"]
TENTH = ["--folders", "5000"] + FULL[2:]


def install_missing(peers):
    missing = [name for name in peers if not shutil.which(name)]
    if missing:  # installed for the benchmark only, never by scripts/setup
        install = ["apt-get", "install", "-y", "-q"] + missing
        if subprocess.run(install, stdout=subprocess.DEVNULL).returncode != 0:
            subprocess.run(["apt-get", "update", "-q"], stdout=subprocess.DEVNULL, check=True)
            subprocess.run(install, stdout=subprocess.DEVNULL, check=True)


def compare(corpus, cold, runs, peers, phases, work, with_paths=False, cpus=None, base_phases=None,
            count_syscalls=False):
    """Runs the rounds on one corpus; prints them and returns one summary line per tool."""
    os.makedirs(work, exist_ok=True)
    ours = os.path.join(work, "kelvra.groups")
    commands = {"kelvra": [phases, corpus, ours]}
    if base_phases:
        commands["kelvra base"] = [base_phases, corpus, os.path.join(work, "kelvra-base.groups")]
    if with_paths:
        commands["kelvra --paths"] = [phases, "--paths", corpus, os.path.join(work, "kelvra-paths.groups")]
    if "jdupes" in peers:
        commands["jdupes -r -q"] = ["jdupes", "-r", "-q", corpus]
    if "rdfind" in peers:
        commands["rdfind -dryrun true"] = ["rdfind", "-dryrun", "true", "-outputname",
                                           os.path.join(work, "rdfind.txt"), corpus]
    if "rmlint" in peers:
        commands["rmlint"] = ["rmlint", "-o", "fdupes:" + os.path.join(work, "rmlint.txt"), corpus]

    load_before = load()
    walls = {name: [] for name in commands}
    peaks = {name: [] for name in commands}
    cpu = {name: [] for name in commands}
    outputs = {}
    for _ in range(runs):
        for name, command in commands.items():
            wall, peak, out, seconds = timed(command, corpus, cold, cpus)
            walls[name].append(wall)
            peaks[name].append(peak)
            cpu[name].append(seconds)
            outputs[name] = out
    load_after = load()

    files = int(re.search(r"sizing\s+[\d.]+ s\s+\((\d+) files", outputs["kelvra"]).group(1))
    ours_names = [n for n in commands if n.startswith("kelvra")]
    peer_names = [n for n in commands if n not in ours_names]
    fastest = min(peer_names, key=lambda n: statistics.median(walls[n]), default=None)
    fastest_peer = statistics.median(walls[fastest]) if fastest else None
    mode = "cold" if cold else "warm"
    pinned = f", pinned to CPUs {cpus}" if cpus else ""
    print(f"corpus {corpus}, {mode} cache, {runs} rounds{pinned}, {files} candidate files, "
          f"load average {load_before} before, {load_after} after")
    calls = {}
    if count_syscalls:
        for name, command in commands.items():
            calls[name] = syscalls(command, work) / max(files, 1)
    summary = []
    for name in commands:
        median = statistics.median(walls[name])
        peak = statistics.median(peaks[name])
        seconds = statistics.median(cpu[name])
        ratio = ""
        if name in ours_names and fastest_peer:
            ratio = (f"{median / fastest_peer:.2f} x the fastest peer's wall, "
                     f"{seconds / statistics.median(cpu[fastest]):.2f} x its CPU")
        per_file = f"  {calls[name]:5.2f} calls a file" if name in calls else ""
        line = (f"{name:22} median {median:7.2f} s  min {min(walls[name]):7.2f} s  CPU {seconds:7.2f} s  "
                f"peak {peak / 2**20:7.1f} MiB ({peak / max(files, 1):6.0f} B a file){per_file}  {ratio}")
        print("  " + line)
        summary.append(f"{os.path.basename(corpus):12} {mode}  {line}")
    for line in outputs["kelvra"].splitlines():
        print("    " + line)

    found = {"kelvra": reduced(blank_line_groups(ours))}
    if with_paths:
        found["kelvra --paths"] = reduced(blank_line_groups(os.path.join(work, "kelvra-paths.groups")))
    if base_phases:
        found["kelvra base"] = reduced(blank_line_groups(os.path.join(work, "kelvra-base.groups")))
    if "jdupes -r -q" in outputs:
        with open(os.path.join(work, "jdupes.txt"), "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(outputs["jdupes -r -q"])
        found["jdupes -r -q"] = reduced(blank_line_groups(os.path.join(work, "jdupes.txt")))
    if "rdfind -dryrun true" in commands:
        found["rdfind -dryrun true"] = reduced(rdfind_groups(os.path.join(work, "rdfind.txt")))
    if "rmlint" in commands:
        found["rmlint"] = reduced(blank_line_groups(os.path.join(work, "rmlint.txt")))
    for name, groups in found.items():
        same = "same as kelvra" if groups == found["kelvra"] else "DIFFERENT from kelvra"
        print(f"  groups: {name:22} {len(groups):7}  {same}")
        if groups != found["kelvra"]:
            summary.append(f"{os.path.basename(corpus):12} {mode}  groups of {name} DIFFER from kelvra's")

    read = int(re.search(r"bytes read\s+(\d+)", outputs["kelvra"]).group(1))
    least = least_reading(corpus)
    print(f"  bytes read by kelvra {read:,}; least any finder must read {least:,} ({read / least:.2f} x)")
    return summary


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser()
    p.add_argument("corpus", nargs="?")
    p.add_argument("--all", action="store_true", help="both corpora, warm and cold, made when missing")
    p.add_argument("--base", default="/srv/kelvra-bench", help="where --all keeps its corpora")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--cold", action="store_true")
    p.add_argument("--peers", default="jdupes,rdfind,rmlint")
    p.add_argument("--phases", default=os.path.join(here, "..", "build", "bench", "bench", "DuplicatePhases"))
    p.add_argument("--work", default=None, help="folder for the tools' outputs (default: beside the corpus)")
    p.add_argument("--with-paths", action="store_true", help="also run the finder over the list of candidate paths")
    p.add_argument("--cpus", default=None, help="pin every command to these processors (taskset -c)")
    p.add_argument("--base-phases", default=None, help="another DuplicatePhases build to run in each round")
    p.add_argument("--syscalls", action="store_true", help="count system calls a file with strace, once")
    a = p.parse_args()
    if not a.all and not a.corpus:
        p.error("name a corpus, or --all")
    phases = os.path.abspath(a.phases)
    if not os.access(phases, os.X_OK):
        sys.exit(f"{phases} is missing: cmake --preset default -B build/bench -DKELVRA_BENCH=ON && "
                 "cmake --build build/bench --target DuplicatePhases")
    peers = [name for name in a.peers.split(",") if name]
    install_missing(peers)
    if not a.all:
        corpus = os.path.abspath(a.corpus)
        compare(corpus, a.cold, a.runs, peers, phases, os.path.abspath(a.work or corpus + ".out"), a.with_paths,
                a.cpus, a.base_phases and os.path.abspath(a.base_phases), a.syscalls)
        return
    summary = []
    for name, shape in (("dup-tenth", TENTH), ("dup-full", FULL)):
        corpus = os.path.join(os.path.abspath(a.base), name)
        if not os.path.isdir(corpus):
            subprocess.run([sys.executable, os.path.join(here, "make_tree.py"), corpus] + shape, check=True)
        for cold in (False, True):
            summary += compare(corpus, cold, a.runs, peers, phases, corpus + ".out", a.with_paths, a.cpus,
                               a.base_phases and os.path.abspath(a.base_phases), a.syscalls)
            print()
    print("summary (medians; the goal: kelvra at most 0.40 x the fastest peer's wall and 0.80 x its CPU, same groups)")
    for line in summary:
        print("  " + line)


if __name__ == "__main__":
    main()
