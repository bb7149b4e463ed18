#!/usr/bin/env bash
# Items per second of trashing 10,000 user-owned files, and 1,000 folders, through the
# trash service (and of undoing that batch), next to mv of the same items into the same
# Trash and next to trash-put (trash-cli, installed here for the benchmark only), all in
# one run. The items belong to a user of their own; every tool runs as that user.
#
#   bench/trash_vs_peers.sh <TrashBench executable> [base folder]
set -euo pipefail
bench="$(realpath "$1")"
base="${2:-/srv/kelvra-bench-trash}"
user=nobody

command -v trash-put >/dev/null || { apt-get install -y trash-cli >/dev/null || { apt-get update >/dev/null && apt-get install -y trash-cli >/dev/null; }; }

make_items() {  # kind count: a fresh home with the items under it, and their list
  rm -rf "$base"
  mkdir -p "$base/home/items"
  python3 - "$base/home/items" "$1" "$2" "$base/list" <<'PY'
import os, sys
root, kind, count, listing = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
with open(listing, "w") as names:
    for i in range(count):
        path = os.path.join(root, "item%05d" % i)
        if kind == "folders":
            os.makedirs(os.path.join(path, "inside"))
            with open(os.path.join(path, "inside", "file"), "w") as f:
                f.write("x")
        else:
            with open(path, "w") as f:
                f.write("x" * 100)
        names.write(path + "\n")
PY
  chown -R "$user" "$base"
  chmod 0755 "$base"
}

timed() {  # label count command...: runs the command as the user and prints items/s
  local label="$1" count="$2"
  shift 2
  sync
  local start end
  start=$(date +%s.%N)
  setpriv --reuid="$user" --regid=nogroup --clear-groups "$@"
  end=$(date +%s.%N)
  echo "$label: $(echo "$end - $start" | bc) s, $(echo "$count / ($end - $start)" | bc) items/s"
}

for kind in files folders; do
  count=10000
  [ "$kind" = folders ] && count=1000
  echo "== $count $kind"
  make_items "$kind" "$count"
  setpriv --reuid="$user" --regid=nogroup --clear-groups env HOME="$base/home" "$bench" "$base/home" "$base/list" "$kind"

  make_items "$kind" "$count"
  mkdir -p "$base/home/.Trash" && chown "$user" "$base/home/.Trash"
  timed "mv into the same Trash" "$count" sh -c "xargs -d '\n' mv -n -t '$base/home/.Trash' <'$base/list'"

  make_items "$kind" "$count"
  timed "trash-put" "$count" env HOME="$base/home" XDG_DATA_HOME="$base/home/.local/share" \
    sh -c "xargs -d '\n' trash-put <'$base/list'"
done
rm -rf "$base"
