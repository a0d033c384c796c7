#!/usr/bin/env bash
# Runs the peer corpus check with the extraction driver, and also requires a non-zero result
# for every archive that the corpus marks broken. Exit 77 (skipped) when the corpus is absent.
set -u
corpus=$1 driver=$2
if [ ! -x "$corpus/check-extract.sh" ]; then
  echo "peer corpus not found at $corpus: skipped"
  exit 77
fi
record=$(mktemp -d)
trap 'rm -rf "$record"' EXIT
"$corpus/check-extract.sh" -v -r "$record" "$driver"
status=$?
while IFS=$'\t' read -r name kind _; do
  [ "$kind" = broken ] || continue
  if [ "$(cat "$record/$name.rc" 2>/dev/null)" = 0 ]; then
    echo "FAIL	$name	broken archive extracted with result 0"
    status=1
  fi
done < "$corpus/MANIFEST.tsv"
exit $status
