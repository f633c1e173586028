#!/usr/bin/env bash
# Runs every image file under the given folders through `pixmill-batch --info` and a
# conversion to PNG, one process per file with a time limit, and sorts the results into
# decoded / refused with a message / crashed (killed by a signal) / hung (timed out).
# Usage: scripts/real-files-sweep.sh PIXMILL_BATCH OUTDIR FOLDER...
# Writes OUTDIR/results.tsv (file, info status, convert status, first message line)
# and prints the counts; exits 1 when any file crashed or hung.
set -uo pipefail
bin=$1; out=$2; shift 2
mkdir -p "$out/png"
results="$out/results.tsv"; : > "$results"
exts='tif|tiff|gif|jpg|jpeg|jpe|pcx|bmp|dib|rle|ico|cur|png|dcm|wmf|emf|tga|pxm|ppm|pgm|pbm|wbmp|jp2|j2k|dcx|crw|cr2|nef|raw|pef|raf|x3f|bay|orf|srf|mrw|dcr|sr2'
n=0
while IFS= read -r -d '' f; do
  n=$((n + 1))
  dest="$out/png/$n"; mkdir -p "$dest"
  QT_QPA_PLATFORM=offscreen timeout 30 "$bin" --info "$f" > "$out/info.txt" 2>&1; is=$?
  QT_QPA_PLATFORM=offscreen timeout 60 "$bin" -j1 -o "$dest" -t convert --set Convert.Format=1 \
    --overwrite all "$f" > "$out/conv.txt" 2>&1; cs=$?
  msg=$(grep -v '^\s*$' "$out/conv.txt" | grep -i 'error\|cannot\|sorry\|invalid\|unsupported\|not ' | head -1 | tr '\t' ' ')
  printf '%s\t%s\t%s\t%s\n' "$f" "$is" "$cs" "$msg" >> "$results"
done < <(find "$@" -type f -regextype posix-extended -iregex ".*\.($exts)$" -print0 | sort -z)

awk -F'\t' '
  { total++ }
  $3 == 0 { ok++ } $3 == 1 { refused++ } $3 == 124 || $2 == 124 { hung++ }
  ($3 > 128 && $3 != 124) || ($2 > 128 && $2 != 124) { crashed++ }
  $2 != 0 && $3 == 0 { infofail++ }
  END { printf "files %d: decoded %d, refused with a message %d, crashed %d, hung %d; info failed while decode worked %d\n",
        total, ok, refused, crashed + 0, hung + 0, infofail + 0 }' "$results"
awk -F'\t' '($3 > 128) || ($2 > 128) || $3 == 124 || $2 == 124 { bad = 1 } END { exit bad }' "$results"
