#!/usr/bin/env bash
# Wall time and peak memory of a duplicate search (scan, candidate walk and finder, as
# KelvraFindDuplicates runs them) next to jdupes -r -q on the same generated corpus, warm
# cache, and whether both find the same groups of distinct files.
#
#   bench/duplicates_vs_jdupes.sh <KelvraFindDuplicates> [files] [base folder]
set -euo pipefail
finder="$(realpath "$1")"
files="${2:-20000}"
base="${3:-/srv/kelvra-bench-duplicates}"
corpus="$base/corpus"

rm -rf "$corpus"; mkdir -p "$corpus"
python3 - "$corpus" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
random.seed(5)
made = []
for i in range(count):
    folder = os.path.join(root, "d%04d" % (i % max(1, count // 20)))
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "f%07d" % i)
    roll = random.random()
    if made and roll < 0.05:
        with open(random.choice(made), "rb") as f: data = f.read()
        with open(path, "wb") as f: f.write(data)
    elif made and roll < 0.07:
        os.link(random.choice(made), path)
        continue
    else:
        with open(path, "wb") as f: f.write(os.urandom(random.randint(1, 20000)))
    made.append(path)
PY
cat "$corpus"/*/* >/dev/null  # warm the cache for both

run() {  # label command...
  local out="$base/$1.out"
  /usr/bin/time -f "$1: %e s wall, %M KiB peak" "${@:2}" >"$out" 2>"$base/$1.time" || true
  cat "$base/$1.time"
}
run kelvra "$finder" "$corpus" /Users/nobody 1
run jdupes jdupes -r -H -q "$corpus"
python3 - "$base" <<'PY'
import os, re, sys
base = sys.argv[1]
def key(p):
    s = os.lstat(p); return (s.st_dev, s.st_ino)
ours, group = set(), set()
for line in open(os.path.join(base, "kelvra.out")):
    m = re.match(r"\s+(keep  |remove) (.*)  \[", line)
    if line.startswith("group "):
        if len(group) > 1: ours.add(frozenset(group))
        group = set()
    elif m: group.add(key(m.group(2)))
if len(group) > 1: ours.add(frozenset(group))
theirs, group = set(), set()
for line in open(os.path.join(base, "jdupes.out")):
    line = line.rstrip("\n")
    if not line:
        if len(group) > 1: theirs.add(frozenset(group))
        group = set()
    else: group.add(key(line))
if len(group) > 1: theirs.add(frozenset(group))
print("groups: kelvra %d, jdupes %d, same: %s" % (len(ours), len(theirs), ours == theirs))
PY
