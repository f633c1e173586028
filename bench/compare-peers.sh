#!/usr/bin/env bash
# Measures pixmill-batch against ImageMagick and libvips on the same files in one run.
# Usage: bench/compare-peers.sh [BUILD_DIR]   (BUILD_DIR defaults to build)
# Creates its own inputs (24 photo-like 6000 x 4000 JPEGs made from the bundled samples,
# deterministic, and 24 of 4000 x 3000 for the 12 MP table), installs ImageMagick and
# libvips-tools when missing, and prints a table of images per second, the ratio to pixmill -jN
# and the peak resident memory of each job. Jobs run as N parallel processes ("xN", the "-jN"
# floors) report the peak of their largest single process.
# The resize table also times pixmill --fast-decode (when the build has it) and compares its
# pictures with the exact ones (mean SSIM, bench_ssim of BUILD_DIR), then checks the goals.
# PIXMILL_BENCH_TABLES picks the tables to run (default "resize resize12 png chain").
# shellcheck disable=SC2016  # the `sh -c` scripts expand $1 and $OUTDIR themselves
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
PM="$BUILD/pixmill-batch"
WORK="${PIXMILL_BENCH_DIR:-$ROOT/out/bench}"
COUNT="${PIXMILL_BENCH_COUNT:-24}"
CORES="$(nproc)"
TABLES=" ${PIXMILL_BENCH_TABLES:-resize resize12 png chain} "
export QT_QPA_PLATFORM=offscreen

need=()
command -v mogrify >/dev/null 2>&1 && mogrify -version 2>/dev/null | grep -q ImageMagick || need+=(imagemagick)
{ command -v vips && command -v vipsthumbnail; } >/dev/null 2>&1 || need+=(libvips-tools)
[ -x /usr/bin/time ] || need+=(time)
command -v cjpeg >/dev/null 2>&1 || need+=(libjpeg-turbo-progs)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
MOGRIFY=/usr/bin/mogrify

mkdir -p "$WORK"
# Makes COUNT inputs of W x H in DIR unless they are there.
make_inputs() {
  local dir="$1" w="$2" h="$3"
  if [ "$(ls "$dir"/*.jpg 2>/dev/null | wc -l)" -eq "$COUNT" ]; then return; fi
  echo "Creating $COUNT inputs of $w x $h in $dir ..."
  rm -rf "$dir" "$WORK/seed" && mkdir -p "$dir" "$WORK/seed"
  # Upscale the samples to W x H (Bicubic) and vary them with the colour and filter
  # operations, so that every input differs and carries photo-like detail.
  "$PM" -q -o "$WORK/seed" -t resize,convert,rename --overwrite all \
    --set Resize.ResizeType=2 --set Resize.WidthPixels="$w" --set Resize.HeightPixels="$h" \
    --set Resize.Proportions=0 --set Resize.Filter=11 --set Convert.Format=0 \
    --set Rename.Name=seed_ "$ROOT"/examples/*
  local i=0
  # Five variants of the five samples: up to 25 inputs.
  for variant in "adjustment:Effects.Brightness=10" "adjustment:Effects.Contrast=30" \
                 "colorize:Effects.Hue=30" "filter:Effects.Filter=4" "colorize:Effects.Hue=200"; do
    local task="${variant%%:*}" kv="${variant#*:}" s
    for s in "$WORK"/seed/*.jpg; do
      [ "$i" -ge "$COUNT" ] && break
      "$PM" -q -o "$WORK/tmp" -t "$task,rename" --overwrite all --set "$kv" \
        --set Rename.Name="$(printf 'photo_%02d_' "$i")" --set Convert.JpegQuality=92 "$s"
      mv "$WORK"/tmp/*.jpg "$dir/$(printf 'photo_%02d.jpg' "$i")"
      i=$((i + 1))
    done
  done
  rm -rf "$WORK/tmp" "$WORK/seed"
}
IN="$WORK/in"
IN12="$WORK/in12"
make_inputs "$IN" 6000 4000
[[ "$TABLES" == *" resize12 "* ]] && make_inputs "$IN12" 4000 3000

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
  printf '| %-28s | %10s | %9s | %14s | %12s |\n' job "images/s" "seconds" "vs $ref" "peak RSS MB"
  printf '|%s|%s|%s|%s|%s|\n' "------------------------------" "------------" "-----------" "----------------" "--------------"
  for name in "$@"; do
    local s="${SECS[$name]}"
    local ips ratio
    ips=$(echo "$COUNT / $s" | bc -l)
    ratio=$(echo "${SECS[$ref]} / $s" | bc -l)
    printf '| %-28s | %10.2f | %9.2f | %13.2fx | %12.0f |\n' "$name" "$ips" "$s" "$ratio" "$(echo "${RSS[$name]} / 1024" | bc -l)"
  done
}

FILES=("$IN"/*.jpg)
PJ="pixmill -j$CORES"
PF="pixmill --fast-decode -j$CORES"
FAST=0
grep -q -- --fast-decode <<< "$("$PM" --help 2>/dev/null)" && FAST=1
SSIM="$BUILD/bench_ssim"
# The parallel jobs: xargs starts one process per file, CORES at a time; in an `sh -c` script
# $1 is the file and $OUTDIR the job's output folder.
export OUTDIR="$WORK/out"
printf '%s\n' "${FILES[@]}" > "$WORK/in.txt"
XN=(xargs -a "$WORK/in.txt" -d '\n' -P "$CORES" -n 1)
# The floors of the 24 MP table: full-size decode only, and decode + encode at quality 90.
JPEG_FLOOR=0
cc -O2 -o "$WORK/jpeg-floor" "$ROOT/bench/jpeg-floor.c" -ljpeg 2>/dev/null && JPEG_FLOOR=1
DECODE_FLOORS=("floor: djpeg decode -j$CORES")
[ "$JPEG_FLOOR" = 1 ] && DECODE_FLOORS+=("floor: libjpeg decode -j$CORES")
# Other work on the machine skews every figure: show the load before and after.
echo "Load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# Mean SSIM of every fast-decode picture against the exact one: sets SSIM_MIN and SSIM_MEAN
# (empty when they cannot be compared).
compare_fast() {
  SSIM_MIN="" SSIM_MEAN=""
  [ -x "$SSIM" ] || { echo "(no SSIM: $SSIM is not built)"; return; }
  local f v values=()
  for f in "$WORK"/exact/*.jpg; do
    v=$("$SSIM" "$f" "$WORK/fast/$(basename "$f")" 2>&1) || { echo "SSIM of $(basename "$f"): $v"; return; }
    values+=("$v")
  done
  read -r SSIM_MIN SSIM_MEAN < <(printf '%s\n' "${values[@]}" |
    awk 'NR == 1 || $1 < m { m = $1 } { t += $1 } END { printf "%.5f %.5f\n", m, t / NR }')
}

# 1. Resize the longer side to 1280 (Lanczos3, proportions kept), JPEG quality 90, of the W
# pixels wide inputs in DIR; FULL=1 adds pixmill -j1 and the floors.
RESIZE=(-t resize --set Resize.ResizeType=2 --set Resize.WidthPixels=1280 --set Resize.HeightPixels=1280
        --set Resize.Proportions=1 --set Resize.Filter=7 --set Convert.JpegQuality=90 --overwrite all)
resize_table() {
  local title="$1" dir="$2" w="$3" full="$4"
  local files=("$dir"/*.jpg) list="$WORK/resize.txt" scale rows=()
  printf '%s\n' "${files[@]}" > "$list"
  local xn=(xargs -a "$list" -d '\n' -P "$CORES" -n 1)
  scale=$(printf '%.8f' "$(echo "1280 / $w" | bc -l)")
  if [ "$full" = 1 ]; then
    run_job "pixmill -j1" "$PM" -q -j 1 -o "$WORK/out" "${RESIZE[@]}" "${files[@]}"
    rows+=("pixmill -j1")
  fi
  # The exact and the fast pictures stay in their own folders for the comparison.
  rm -rf "$WORK/exact" "$WORK/fast"
  run_job "$PJ" "$PM" -q -j "$CORES" -o "$WORK/exact" "${RESIZE[@]}" "${files[@]}"
  rows+=("$PJ")
  if [ "$FAST" = 1 ]; then
    run_job "$PF" "$PM" -q --fast-decode -j "$CORES" -o "$WORK/fast" "${RESIZE[@]}" "${files[@]}"
    rows+=("$PF")
    compare_fast
  fi
  run_job "mogrify (ImageMagick)" "$MOGRIFY" -path "$WORK/out" -filter Lanczos -resize 1280x1280 -quality 90 "${files[@]}"
  run_job "vips resize lanczos3 x$CORES" "${xn[@]}" sh -c \
    'vips resize "$1" "$OUTDIR/$(basename "$1")[Q=90,optimize_coding]" '"$scale"' --kernel lanczos3' _
  # vipsthumbnail shrinks while it decodes (JPEG DCT scaling), then resizes with Lanczos3.
  run_job "vipsthumbnail x$CORES" "${xn[@]}" sh -c 'vipsthumbnail "$1" -s 1280 -o "$OUTDIR/%s.jpg[Q=90]"' _
  rows+=("mogrify (ImageMagick)" "vips resize lanczos3 x$CORES" "vipsthumbnail x$CORES")
  if [ "$full" = 1 ]; then
    run_job "floor: djpeg|cjpeg -j$CORES" "${xn[@]}" sh -c \
      'djpeg "$1" | cjpeg -quality 90 -optimize > "$OUTDIR/$(basename "$1")"' _
    rows+=("floor: djpeg|cjpeg -j$CORES")
    # The same floor in one process per file, without the pipe and the PPM text in between.
    if [ "$JPEG_FLOOR" = 1 ]; then
      run_job "floor: libjpeg recode -j$CORES" "${xn[@]}" "$WORK/jpeg-floor" "$WORK/out"
      rows+=("floor: libjpeg recode -j$CORES")
    fi
    # Decoding alone at full size: what no resize that reads every pixel can beat.
    run_job "floor: djpeg decode -j$CORES" "${xn[@]}" sh -c 'djpeg "$1" > /dev/null' _
    [ "$JPEG_FLOOR" = 1 ] && run_job "floor: libjpeg decode -j$CORES" "${xn[@]}" "$WORK/jpeg-floor" -d
    rows+=("${DECODE_FLOORS[@]}")
  fi
  table "$title" "$PJ" "${rows[@]}"
  echo
  if [ "$FAST" = 1 ]; then
    [ -n "$SSIM_MIN" ] && echo "SSIM of $PF against $PJ ($COUNT pictures): min $SSIM_MIN, mean $SSIM_MEAN"
  else
    echo "No $PF row: this pixmill-batch has no --fast-decode."
  fi
}

# One goal line: text, measured value, target, and whether it is met (awk condition on m).
goal() {
  local met
  met=$(awk -v m="$4" "BEGIN { print ($5) ? \"PASS\" : \"FAIL\" }")
  printf '| %-58s | %14s | %10s | %-6s |\n' "$1" "$2" "$3" "$met"
}
goals() {
  local floor="" f
  for f in "${DECODE_FLOORS[@]}"; do
    [ -z "$floor" ] || [ "$(echo "${SECS[$f]} < $floor" | bc -l)" = 1 ] && floor="${SECS[$f]}"
  done
  echo
  echo "### Goals"
  printf '| %-58s | %14s | %10s | %-6s |\n' goal measured target result
  printf '|%s|%s|%s|%s|\n' "------------------------------------------------------------" "----------------" "------------" "--------"
  local r
  r=$(echo "${SECS[$PJ]} / $floor" | bc -l)
  goal "$PJ time / fastest full-size decode floor" "$(printf '%.2fx' "$r")" "<= 1.30x" "$r" "m <= 1.3"
  r=$(echo "${SECS[vips resize lanczos3 x$CORES]} / ${SECS[$PJ]}" | bc -l)
  goal "$PJ speed / vips resize lanczos3 x$CORES" "$(printf '%.2fx' "$r")" ">= 3.00x" "$r" "m >= 3"
  r=$(echo "${RSS[$PJ]} / 1024" | bc -l)
  goal "peak RSS of $PJ" "$(printf '%.0f MiB' "$r")" "< 64 MiB" "$r" "m < 64"
  if [ "$FAST" = 1 ]; then
    r=$(echo "${SECS[vipsthumbnail x$CORES]} / ${SECS[$PF]}" | bc -l)
    goal "$PF speed / vipsthumbnail x$CORES" "$(printf '%.2fx' "$r")" ">= 3.00x" "$r" "m >= 3"
    goal "SSIM min, $PF against $PJ" "${SSIM_MIN:-none}" ">= 0.99" "${SSIM_MIN:-0}" "m >= 0.99"
  else
    printf '| %-58s | %14s | %10s | %-6s |\n' "$PF speed / vipsthumbnail x$CORES" "no fast decode" ">= 3.00x" skip
    printf '| %-58s | %14s | %10s | %-6s |\n' "SSIM min, $PF against $PJ" "no fast decode" ">= 0.99" skip
  fi
}

if [[ "$TABLES" == *" resize "* ]]; then
  resize_table "Resize 24 MP to 1280 px, Lanczos3, JPEG quality 90" "$IN" 6000 1
  goals
fi
if [[ "$TABLES" == *" resize12 "* ]]; then
  resize_table "Resize 12 MP to 1280 px, Lanczos3, JPEG quality 90" "$IN12" 4000 0
fi

# 2. Convert JPEG to PNG, compression level 6.
if [[ "$TABLES" == *" png "* ]]; then
CONV=(-t convert --set Convert.Format=1 --set Convert.PNGCompression=6 --overwrite all)
run_job "$PJ" "$PM" -q -j "$CORES" -o "$WORK/out" "${CONV[@]}" "${FILES[@]}"
run_job "mogrify (ImageMagick)" "$MOGRIFY" -path "$WORK/out" -format png -define png:compression-level=6 "${FILES[@]}"
run_job "vips copy png x$CORES" "${XN[@]}" sh -c 'vips copy "$1" "$OUTDIR/$(basename "$1" .jpg).png[compression=6]"' _
table "Convert JPEG to PNG level 6" "$PJ" "$PJ" "mogrify (ImageMagick)" "vips copy png x$CORES"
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
