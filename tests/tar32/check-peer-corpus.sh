#!/usr/bin/env bash
# Runs the peer corpus check with the extraction driver, then extracts every archive that the
# corpus marks broken once more and requires a non-zero result. Exit 77 (skipped) when the
# corpus is absent.
set -u
corpus=$1 driver=$2
if [ ! -x "$corpus/check-extract.sh" ]; then
  echo "peer corpus not found at $corpus: skipped"
  exit 77
fi
"$corpus/check-extract.sh" -v "$driver"
status=$?
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
while IFS=$'\t' read -r name kind _; do
  [ "$kind" = broken ] || continue
  rm -rf "$scratch/dest"
  if (ulimit -f $((12 * 1024 * 1024)); "$driver" "$corpus/archives/$name" "$scratch/dest" \
        >"$scratch/log" 2>&1); then
    echo "FAIL	$name	broken archive extracted with result 0"
    status=1
  else
    echo "PASS	$name	broken archive reported: $(head -1 "$scratch/log")"
  fi
done < "$corpus/MANIFEST.tsv"
exit $status
