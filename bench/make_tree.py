#!/usr/bin/env python3
"""Builds a deterministic folder tree for scanner and duplicate benchmarks.

bench/make_tree.py DEST [--folders N] [--files-per-folder N] [--depth N] [--dupes PCT]
              [--hardlinks PCT] [--max-size BYTES] [--size-scale X] [--reflink] [--seed N]

Folders are spread over a tree of the given depth; files get sizes drawn from a
skewed distribution (most small, a few large).  --dupes makes that share of
files byte-identical copies of an earlier file of the same size; --hardlinks
makes that share extra names (hard links) of an earlier file.  --size-scale multiplies
every drawn size (before --max-size caps it); --reflink makes each copy a clone that
shares all its blocks with its original (FICLONE: XFS with reflinks, btrfs).  Prints a
one-line summary of what it made.
"""
import argparse, fcntl, os, random, sys

FICLONE = 0x40049409

def main():
    p = argparse.ArgumentParser()
    p.add_argument("dest")
    p.add_argument("--folders", type=int, default=10000)
    p.add_argument("--files-per-folder", type=int, default=10)
    p.add_argument("--depth", type=int, default=4)
    p.add_argument("--dupes", type=float, default=0.0)
    p.add_argument("--hardlinks", type=float, default=0.0)
    p.add_argument("--max-size", type=int, default=65536)
    p.add_argument("--size-scale", type=float, default=1.0)
    p.add_argument("--reflink", action="store_true")
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    rnd = random.Random(a.seed)
    os.makedirs(a.dest, exist_ok=True)
    folders = [a.dest]
    made = 1
    # breadth-first fan-out so that the tree has roughly the requested depth
    fan = max(2, round(a.folders ** (1.0 / max(1, a.depth))))
    frontier = [a.dest]
    while made < a.folders and frontier:
        nxt = []
        for parent in frontier:
            for i in range(fan):
                if made >= a.folders:
                    break
                d = os.path.join(parent, "d%03d" % i)
                os.mkdir(d)
                folders.append(d); nxt.append(d); made += 1
        frontier = nxt
    by_size = {}
    files = links = dupes = 0
    total = 0
    for d in folders:
        for j in range(a.files_per_folder):
            path = os.path.join(d, "f%04d.bin" % j)
            r = rnd.random()
            if by_size and r < a.hardlinks:
                src = rnd.choice(rnd.choice(list(by_size.values())))
                os.link(src, path); links += 1; continue
            if by_size and r < a.hardlinks + a.dupes:
                size = rnd.choice(list(by_size.keys()))
                src = by_size[size][0]
                with open(src, "rb") as f:
                    if a.reflink:
                        with open(path, "wb") as g: fcntl.ioctl(g.fileno(), FICLONE, f.fileno())
                    else:
                        data = f.read()
                        with open(path, "wb") as g: g.write(data)
                by_size[size].append(path); dupes += 1; files += 1; total += size
                continue
            size = int(min(a.max_size, rnd.paretovariate(1.2) * 200 * a.size_scale))
            with open(path, "wb") as f:
                f.write(rnd.randbytes(size))
            by_size.setdefault(size, []).append(path)
            files += 1; total += size
    print(f"{a.dest}: {len(folders)} folders, {files} files ({dupes} copies), {links} extra hard links, {total} bytes of contents")

if __name__ == "__main__":
    main()
