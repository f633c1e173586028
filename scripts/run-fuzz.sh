#!/usr/bin/env bash
# Builds the libFuzzer targets of the built-in codecs with clang (ASan + UBSan) and runs
# each for a short time on a seed corpus made by the writers plus the test fixtures.
#   FUZZ_SECONDS  seconds per target (default 30)
#   FUZZ_TARGETS  space-separated subset of: bmp pcx dcx ico targa pnm wbmp webp avif jxl heif
#   JOBS          build parallelism (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_PER=${FUZZ_SECONDS:-30}
TARGETS=${FUZZ_TARGETS:-"bmp pcx dcx ico targa pnm wbmp webp avif jxl heif"}
JOBS=${JOBS:-2}
CC_BIN=$(command -v clang || command -v clang-14 || true)
CXX_BIN=$(command -v clang++ || command -v clang++-14 || true)
if [[ -z "$CC_BIN" || -z "$CXX_BIN" ]]; then
  echo "run-fuzz: clang is not installed; nothing to do" >&2
  exit 1
fi

CC=$CC_BIN CXX=$CXX_BIN cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPIXMILL_FUZZ=ON -DPIXMILL_TESTS=OFF -DPIXMILL_BENCH=OFF > "$BUILD.configure.log" 2>&1 || {
  cat "$BUILD.configure.log" >&2
  exit 1
}
cmake --build "$BUILD" --target pm_fuzzers -j"$JOBS"

SEEDS="$BUILD/fuzz-seeds"
rm -rf "$SEEDS"
ASAN_OPTIONS=detect_leaks=0 "$BUILD/fuzz/fuzz_make_seeds" "$SEEDS"
# WebP seeds from the library's own encoders (lossy, lossless with alpha, an animation).
mkdir -p "$SEEDS/webp"
if command -v cwebp >/dev/null && command -v img2webp >/dev/null; then
  python3 -c 'import sys; sys.stdout.buffer.write(b"P7\nWIDTH 16\nHEIGHT 9\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + bytes((i * 37) % 256 for i in range(16 * 9 * 4)))' > "$SEEDS/seed.pam"
  cwebp -quiet -q 50 "$SEEDS/seed.pam" -o "$SEEDS/webp/lossy.webp"
  cwebp -quiet -lossless "$SEEDS/seed.pam" -o "$SEEDS/webp/lossless.webp"
  img2webp -lossy "$SEEDS/seed.pam" -lossless "$SEEDS/webp/lossless.webp" -o "$SEEDS/webp/anim.webp" >/dev/null
fi
# AVIF seeds from avifenc: an 8-bit 4:4:4 and a 10-bit 4:2:0 picture.
mkdir -p "$SEEDS/avif"
if command -v avifenc >/dev/null; then
  { printf 'YUV4MPEG2 W16 H16 F25:1 Ip A0:0 C444\nFRAME\n'; head -c 768 /dev/urandom; } > "$SEEDS/avif-444.y4m"
  { printf 'YUV4MPEG2 W16 H16 F25:1 Ip A0:0 C420p10 XYSCSS=420P10\nFRAME\n'; head -c 768 /dev/zero; } > "$SEEDS/avif-420.y4m"
  avifenc -s 9 "$SEEDS/avif-444.y4m" "$SEEDS/avif/444.avif" >/dev/null
  avifenc -s 9 "$SEEDS/avif-420.y4m" "$SEEDS/avif/420p10.avif" >/dev/null
fi
# JPEG XL seeds from cjxl: a lossy colour picture and a lossless grey one.
mkdir -p "$SEEDS/jxl"
if command -v cjxl >/dev/null; then
  python3 -c 'import sys; sys.stdout.buffer.write(b"P6\n16 9\n255\n" + bytes((i * 37) % 256 for i in range(16 * 9 * 3)))' > "$SEEDS/jxl-seed.ppm"
  python3 -c 'import sys; sys.stdout.buffer.write(b"P5\n16 9\n255\n" + bytes((i * 29) % 256 for i in range(16 * 9)))' > "$SEEDS/jxl-seed.pgm"
  cjxl "$SEEDS/jxl-seed.ppm" "$SEEDS/jxl/lossy.jxl" -d 1 >/dev/null 2>&1
  cjxl "$SEEDS/jxl-seed.pgm" "$SEEDS/jxl/lossless.jxl" -d 0 >/dev/null 2>&1
fi
# HEIF seeds from heif-enc: an 8-bit 4:2:0 picture (Y4M input).
mkdir -p "$SEEDS/heif"
if command -v heif-enc >/dev/null; then
  { printf 'YUV4MPEG2 W16 H16 F25:1 Ip A0:0 C420jpeg\nFRAME\n'; head -c 384 /dev/urandom; } > "$SEEDS/heif-420.y4m"
  heif-enc -q 50 -o "$SEEDS/heif/420.heic" "$SEEDS/heif-420.y4m" >/dev/null 2>&1 || true
fi
declare -A FIXTURES=([bmp]=bmp [pcx]=pcx [dcx]=pcx [ico]=ico [targa]=tga [pnm]=pnm [wbmp]=wbmp)

status=0
for t in $TARGETS; do
  corpus="$BUILD/fuzz-corpus/$t"
  mkdir -p "$corpus" "$BUILD/fuzz-artifacts/$t"
  seeds=("$SEEDS/$t")
  fixtures="tests/data/${FIXTURES[$t]:-$t}"
  [[ -d "$fixtures" ]] && seeds+=("$fixtures")
  echo "== fuzz_$t for ${SECONDS_PER}s"
  if ! ASAN_OPTIONS=detect_leaks=0 "$BUILD/fuzz/fuzz_$t" "$corpus" "${seeds[@]}" \
      -max_total_time="$SECONDS_PER" -max_len=65536 -rss_limit_mb=3072 -timeout=20 \
      -print_final_stats=1 -artifact_prefix="$BUILD/fuzz-artifacts/$t/" 2> "$BUILD/fuzz-$t.log"; then
    echo "fuzz_$t FAILED; see $BUILD/fuzz-$t.log and $BUILD/fuzz-artifacts/$t/" >&2
    tail -40 "$BUILD/fuzz-$t.log" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$BUILD/fuzz-$t.log" | tr '\n' ' '
    echo
  fi
done
exit $status
