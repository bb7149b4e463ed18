#!/usr/bin/env bash
# FileStorage facts per second over 100,000 files and a StorageSharing removal of 10,000
# of them, next to du -s -B1 of the same 10,000 files: on the base folder's own file
# system (ext4 here) and on a loop-mounted XFS with reflinks, plain and reflinked.
# Runs as root; the XFS lives in a private mount namespace and goes with it.
#
#   bench/sharing_vs_du.sh <SharingBench executable> [base folder]
set -euo pipefail
bench="$(realpath "$1")"
base="${2:-/srv/kelvra-bench-sharing}"
files=100000
removing=10000

make_corpus() {  # folder: 100,000 files of 1 to 8 KiB in 100 folders
  python3 - "$1" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
random.seed(7)
for i in range(count):
    folder = os.path.join(root, "d%03d" % (i % 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%06d" % i), "wb") as f:
        f.write(os.urandom(random.randint(1024, 8192)))
PY
}

measure() {  # folder label
  sync
  echo "== $2"
  "$bench" "$1" "$removing" "$base/list"
  local start end
  start=$(date +%s.%N)
  du -c -B1 --files0-from="$base/list" | tail -1
  end=$(date +%s.%N)
  echo "du -B1 of the same $removing files: $(echo "$end - $start" | bc) s"
}

mkdir -p "$base"
rm -rf "$base/ext4"
make_corpus "$base/ext4"
measure "$base/ext4" "$(findmnt -n -o FSTYPE --target "$base") (plain)"

export -f make_corpus measure
export bench base files removing
unshare -m bash -c '
  set -euo pipefail
  mount --make-rprivate /
  rm -f "$base/xfs.img"; truncate -s 4G "$base/xfs.img"
  mkfs.xfs -f -q -m reflink=1 "$base/xfs.img"
  mkdir -p "$base/xfs"; mount -o loop "$base/xfs.img" "$base/xfs"
  make_corpus "$base/xfs/plain"
  measure "$base/xfs/plain" "xfs (plain)"
  cp -r --reflink=always "$base/xfs/plain" "$base/xfs/reflinked"
  measure "$base/xfs/reflinked" "xfs (reflinked)"
  umount "$base/xfs"
  rm -f "$base/xfs.img"
'
