#!/usr/bin/env bash
# Measures pixmill-batch against ImageMagick and libvips on the same files in one run.
# Usage: bench/compare-peers.sh [BUILD_DIR]   (BUILD_DIR defaults to build)
# Creates its own inputs (24 photo-like 6000 x 4000 JPEGs made from the bundled samples,
# deterministic), installs ImageMagick and libvips-tools when missing, and prints a table of
# images per second, the ratio to pixmill -jN and the peak resident memory of each job.
# PIXMILL_BENCH_TABLES picks the tables to run (default "resize png chain").
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
PM="$BUILD/pixmill-batch"
WORK="${PIXMILL_BENCH_DIR:-$ROOT/out/bench}"
COUNT="${PIXMILL_BENCH_COUNT:-24}"
CORES="$(nproc)"
TABLES=" ${PIXMILL_BENCH_TABLES:-resize png chain} "
export QT_QPA_PLATFORM=offscreen

need=()
command -v mogrify >/dev/null 2>&1 && mogrify -version 2>/dev/null | grep -q ImageMagick || need+=(imagemagick)
command -v vips >/dev/null 2>&1 || need+=(libvips-tools)
[ -x /usr/bin/time ] || need+=(time)
command -v cjpeg >/dev/null 2>&1 || need+=(libjpeg-turbo-progs)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
MOGRIFY=/usr/bin/mogrify

mkdir -p "$WORK"
IN="$WORK/in"
if [ "$(ls "$IN"/*.jpg 2>/dev/null | wc -l)" -ne "$COUNT" ]; then
  echo "Creating $COUNT inputs of 6000 x 4000 in $IN ..."
  rm -rf "$IN" "$WORK/seed" && mkdir -p "$IN" "$WORK/seed"
  # Upscale the samples to 6000 x 4000 (Bicubic) and vary them with the colour and filter
  # operations, so that every input differs and carries photo-like detail.
  "$PM" -q -o "$WORK/seed" -t resize,convert,rename --overwrite all \
    --set Resize.ResizeType=2 --set Resize.WidthPixels=6000 --set Resize.HeightPixels=4000 \
    --set Resize.Proportions=0 --set Resize.Filter=11 --set Convert.Format=0 \
    --set Rename.Name=seed_ "$ROOT"/examples/*
  i=0
  # Five variants of the five samples: up to 25 inputs.
  for variant in "adjustment:Effects.Brightness=10" "adjustment:Effects.Contrast=30" \
                 "colorize:Effects.Hue=30" "filter:Effects.Filter=4" "colorize:Effects.Hue=200"; do
    task="${variant%%:*}"; kv="${variant#*:}"
    for s in "$WORK"/seed/*.jpg; do
      [ "$i" -ge "$COUNT" ] && break
      "$PM" -q -o "$WORK/tmp" -t "$task,rename" --overwrite all --set "$kv" \
        --set Rename.Name="$(printf 'photo_%02d_' "$i")" --set Convert.JpegQuality=92 "$s"
      mv "$WORK"/tmp/*.jpg "$IN/$(printf 'photo_%02d.jpg' "$i")"
      i=$((i + 1))
    done
  done
  rm -rf "$WORK/tmp"
fi

# Runs one job: name, then the command; records seconds and peak RSS (kB).
declare -A SECS RSS
run_job() {
  local name="$1"; shift
  rm -rf "$WORK/out" && mkdir -p "$WORK/out"
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -v -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/job.err" || { echo "job $name failed:"; cat "$WORK/job.err"; }
  t1=$(date +%s.%N)
  SECS[$name]=$(echo "$t1 - $t0" | bc -l)
  RSS[$name]=$(awk -F: '/Maximum resident/ {gsub(/ /,"",$2); print $2}' "$WORK/time.txt")
}

table() {
  local title="$1"; shift
  local ref="$1"; shift
  echo
  echo "## $title ($COUNT images, $CORES cores)"
  printf '| %-28s | %10s | %9s | %12s | %12s |\n' job "images/s" "seconds" "vs $ref" "peak RSS MB"
  printf '|%s|%s|%s|%s|%s|\n' "------------------------------" "------------" "-----------" "--------------" "--------------"
  for name in "$@"; do
    local s="${SECS[$name]}"
    local ips ratio
    ips=$(echo "$COUNT / $s" | bc -l)
    ratio=$(echo "${SECS[$ref]} / $s" | bc -l)
    printf '| %-28s | %10.2f | %9.2f | %11.2fx | %12.0f |\n' "$name" "$ips" "$s" "$ratio" "$(echo "${RSS[$name]} / 1024" | bc -l)"
  done
}

FILES=("$IN"/*.jpg)
PJ="pixmill -j$CORES"
# Other work on the machine skews every figure: show the load before and after.
echo "Load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# 1. Resize the longer side to 1280 (Lanczos3, proportions kept), JPEG quality 90.
if [[ "$TABLES" == *" resize "* ]]; then
RESIZE=(-t resize --set Resize.ResizeType=2 --set Resize.WidthPixels=1280 --set Resize.HeightPixels=1280
        --set Resize.Proportions=1 --set Resize.Filter=7 --set Convert.JpegQuality=90 --overwrite all)
run_job "pixmill -j1" "$PM" -q -j 1 -o "$WORK/out" "${RESIZE[@]}" "${FILES[@]}"
run_job "$PJ" "$PM" -q -j "$CORES" -o "$WORK/out" "${RESIZE[@]}" "${FILES[@]}"
run_job "mogrify (ImageMagick)" "$MOGRIFY" -path "$WORK/out" -filter Lanczos -resize 1280x1280 -quality 90 "${FILES[@]}"
run_job "vips resize lanczos3" bash -c 'for f in "$@"; do vips resize "$f" "'"$WORK"'/out/$(basename "$f")[Q=90,optimize_coding]" 0.21333333 --kernel lanczos3; done' _ "${FILES[@]}"
run_job "floor: djpeg|cjpeg -j$CORES" bash -c 'printf "%s\n" "$@" | xargs -P '"$CORES"' -I{} sh -c "djpeg \"{}\" | cjpeg -quality 90 -optimize > \"'"$WORK"'/out/\$(basename \"{}\")\""' _ "${FILES[@]}"
# The same floor in one process per file, without the pipe and the PPM text in between.
FLOORS=("floor: djpeg|cjpeg -j$CORES")
if cc -O2 -o "$WORK/jpeg-floor" "$ROOT/bench/jpeg-floor.c" -ljpeg 2>/dev/null; then
  run_job "floor: libjpeg recode -j$CORES" bash -c 'printf "%s\n" "$@" | xargs -P '"$CORES"' -n 1 "'"$WORK"'/jpeg-floor" "'"$WORK"'/out"' _ "${FILES[@]}"
  FLOORS+=("floor: libjpeg recode -j$CORES")
fi
table "Resize to 1280 px, Lanczos3, JPEG quality 90" "$PJ" "pixmill -j1" "$PJ" "mogrify (ImageMagick)" "vips resize lanczos3" "${FLOORS[@]}"
fi

# 2. Convert JPEG to PNG, compression level 9.
if [[ "$TABLES" == *" png "* ]]; then
CONV=(-t convert --set Convert.Format=1 --set Convert.PNGCompression=9 --overwrite all)
run_job "$PJ" "$PM" -q -j "$CORES" -o "$WORK/out" "${CONV[@]}" "${FILES[@]}"
run_job "mogrify (ImageMagick)" "$MOGRIFY" -path "$WORK/out" -format png -quality 95 "${FILES[@]}"
run_job "vips copy png" bash -c 'for f in "$@"; do vips copy "$f" "'"$WORK"'/out/$(basename "$f" .jpg).png[compression=9]"; done' _ "${FILES[@]}"
table "Convert JPEG to PNG level 9" "$PJ" "$PJ" "mogrify (ImageMagick)" "vips copy png"
fi

# 3. A task chain: resize + watermark + adjustment + rename.
if [[ "$TABLES" == *" chain "* ]]; then
CHAIN=(-t resize,watermark,adjustment,rename --set Resize.ResizeType=2 --set Resize.WidthPixels=1280
       --set Resize.HeightPixels=1280 --set Watermark.Text=Pixmill --set Effects.Brightness=10
       --set Effects.Contrast=10 --set Rename.Name=chain_ --overwrite all)
run_job "$PJ" "$PM" -q -j "$CORES" -o "$WORK/out" "${CHAIN[@]}" "${FILES[@]}"
run_job "mogrify (ImageMagick)" "$MOGRIFY" -path "$WORK/out" -filter Lanczos -resize 1280x1280 -brightness-contrast 10x10 \
  -gravity southeast -pointsize 19 -fill white -annotate +0+0 Pixmill -quality 90 "${FILES[@]}"
table "Resize + watermark text + adjustment + rename" "$PJ" "$PJ" "mogrify (ImageMagick)"
fi
echo
echo "Load after: $(cut -d' ' -f1-3 /proc/loadavg)"
