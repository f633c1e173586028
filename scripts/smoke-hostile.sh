#!/usr/bin/env bash
# Runs pixmill-batch over the bundled examples, the test fixtures, a few generated files of
# the other readable formats and damaged copies of all of them (truncated at several
# lengths, random bytes flipped, content under a wrong extension), with several task chains
# and --info. Meant for the sanitizer build: a crash, a sanitizer report, an exit status
# other than 0 or 1, or an image whose log line is neither "... OK" nor "... Error" fails.
#
# Usage: scripts/smoke-hostile.sh [PIXMILL_BATCH] [WORK_DIR]
# Environment: SMOKE_SEED (default 1), SMOKE_FLIPS (damaged copies with flipped bytes per
# file, default 4), SMOKE_KEEP=1 keeps the work folder.
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build-asan/pixmill-batch}
WORK=${2:-$(mktemp -d "${TMPDIR:-/tmp}/pixmill-smoke.XXXXXX")}
SEED=${SMOKE_SEED:-1}
FLIPS=${SMOKE_FLIPS:-4}

if [ ! -x "$BIN" ]; then
  echo "smoke-hostile: no executable at $BIN" >&2
  exit 2
fi
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")

export QT_QPA_PLATFORM=offscreen
# Distinct exit status for sanitizer reports; leaks are checked separately.
export ASAN_OPTIONS=${SMOKE_ASAN_OPTIONS:-detect_leaks=0:exitcode=86:abort_on_error=0}
export UBSAN_OPTIONS=${SMOKE_UBSAN_OPTIONS:-print_stacktrace=1:exitcode=86}

rm -rf "$WORK/good" "$WORK/bad" "$WORK/out" "$WORK/logs"
mkdir -p "$WORK/good" "$WORK/bad" "$WORK/out" "$WORK/logs"

# Seeds: examples, fixtures (the pixmaps under the accepted .pxm extension).
cp "$ROOT"/examples/* "$WORK/good/"
for f in "$ROOT"/tests/data/*/*; do
  case "$f" in
    *.md) ;;
    *.ppm|*.pgm|*.pbm) b=$(basename "$f"); cp "$f" "$WORK/good/${b%.*}-${b##*.}.pxm" ;;
    *) cp "$f" "$WORK/good/" ;;
  esac
done

# Encoder variants of the examples written by the program itself.
variant() {  # name, tasks, settings...
  local name=$1 tasks=$2; shift 2
  local sets=()
  for s in "$@"; do sets+=(--set "$s"); done
  mkdir -p "$WORK/var/$name"
  "$BIN" -q -o "$WORK/var/$name" -t "$tasks" "${sets[@]}" --overwrite all \
    "$ROOT/examples/hills.jpg" "$ROOT/examples/tiles.gif" >/dev/null 2>"$WORK/logs/variant-$name.err"
  for f in "$WORK/var/$name"/*; do [ -f "$f" ] && cp "$f" "$WORK/good/$name-$(basename "$f")"; done
}
variant jprog convert Convert.Format=0 Convert.JpegProgressive=1
variant jgray convert Convert.Format=0 Convert.JpegColorSpace=1 Convert.JpegQuality=20
variant jcmyk convert Convert.Format=0 Convert.JpegColorSpace=3
variant pngi convert Convert.Format=1 Convert.PNGInterlaced=1
variant bmprle convert Convert.Format=2 Convert.BMPCompression=1
variant gifi convert Convert.Format=3 Convert.GIFInterlaced=1
for c in 0 1 2 3 4 5 6 7; do variant tiff$c convert Convert.Format=4 Convert.TIFFCompression=$c; done
variant jxl convert Convert.Format=8 Convert.JXLEffort=3
variant jxll convert Convert.Format=8 Convert.JXLLossless=1 Convert.JXLEffort=2
variant webp convert Convert.Format=5 Convert.WebPQuality=60
variant webpl convert Convert.Format=5 Convert.WebPLossless=1 Convert.WebPQuality=10
variant avif convert Convert.Format=6 Convert.AVIFQuality=40 Convert.AVIFSpeed=10
variant avifl convert Convert.Format=6 Convert.AVIFQuality=100 Convert.AVIFSpeed=10
variant heic convert Convert.Format=7 Convert.HEICQuality=40

python3 - "$WORK/good" "$WORK/bad" "$SEED" "$FLIPS" <<'PY'
import os, random, struct, sys, zlib

good, bad, seed, flips = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rnd = random.Random(seed)
W, H = 23, 17

def pixel(x, y):
    return ((x * 11) & 255, (y * 15) & 255, ((x + y) * 7) & 255)

def write(name, data):
    with open(os.path.join(good, name), "wb") as f:
        f.write(data)

# Targa: uncompressed 24-bit bottom-up, RLE 32-bit top-down.
def tga(rle, bpp):
    hdr = struct.pack("<BBBHHBHHHHBB", 0, 0, 10 if rle else 2, 0, 0, 0, 0, 0, W, H, bpp,
                      0x28 if bpp == 32 else 0)
    body = bytearray()
    rows = range(H) if bpp == 32 else range(H - 1, -1, -1)
    for y in rows:
        px = [bytes((pixel(x, y)[2], pixel(x, y)[1], pixel(x, y)[0])) + (b"\x80" if bpp == 32 else b"")
              for x in range(W)]
        if not rle:
            body += b"".join(px)
            continue
        x = 0
        while x < W:
            run = 1
            while x + run < W and run < 128 and px[x + run] == px[x]:
                run += 1
            if run > 1:
                body += bytes((0x80 | (run - 1),)) + px[x]
            else:
                body += b"\x00" + px[x]
            x += run
    return hdr + body
write("gen-raw24.tga", tga(False, 24))
write("gen-rle32.tga", tga(True, 32))

# PCX: 8-bit palette, RLE.
def pcx():
    bpl = W + (W & 1)
    hdr = struct.pack("<BBBBHHHHHH", 10, 5, 1, 8, 0, 0, W - 1, H - 1, 72, 72)
    hdr += bytes(48) + b"\x00" + bytes((1,)) + struct.pack("<HH", bpl, 1) + bytes(58)
    body = bytearray()
    for y in range(H):
        row = [((x + y) * 9) & 255 for x in range(W)] + [0] * (bpl - W)
        for v in row:
            if v >= 0xC0:
                body += bytes((0xC1, v))
            else:
                body.append(v)
    pal = bytearray(b"\x0c")
    for i in range(256):
        pal += bytes((i, 255 - i, (i * 3) & 255))
    return hdr + body + pal
pcx_data = pcx()
write("gen-pal8.pcx", pcx_data)
# DCX: a page table with one page.
write("gen-one.dcx", struct.pack("<II", 0x3ADE68B1, 12) + struct.pack("<I", 0) + pcx_data)

# ICO/CUR: a 32-bit bitmap entry and a PNG entry.
def dib32():
    hdr = struct.pack("<IiiHHIIiiII", 40, W, H * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    body = bytearray()
    for y in range(H - 1, -1, -1):
        for x in range(W):
            r, g, b = pixel(x, y)
            body += bytes((b, g, r, (x * 10) & 255))
    mask_stride = ((W + 31) // 32) * 4
    return hdr + bytes(body) + bytes(mask_stride * H)
def png():
    raw = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(W)) for y in range(H))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
def ico(kind):
    images = [dib32(), png()]
    out = struct.pack("<HHH", 0, kind, len(images))
    offset = 6 + 16 * len(images)
    for im in images:
        out += struct.pack("<BBBBHHII", W, H, 0, 0, 1 if kind == 1 else 3, 32 if kind == 1 else 4,
                           len(im), offset)
        offset += len(im)
    return out + b"".join(images)
write("gen-two.ico", ico(1))
write("gen-two.cur", ico(2))

# WBMP type 0.
stride = (W + 7) // 8
wb = bytearray(b"\x00\x00" + bytes((W, H)))
for y in range(H):
    wb += bytes(((0xA5 if (x + y) % 2 else 0x3C) for x in range(stride)))
write("gen-bilevel.wbmp", bytes(wb))

# DICOM: explicit VR little endian, 8-bit monochrome.
def el(group, elem, vr, value):
    if vr in (b"OB", b"OW", b"UN", b"SQ", b"UT"):
        return struct.pack("<HH", group, elem) + vr + b"\0\0" + struct.pack("<I", len(value)) + value
    return struct.pack("<HH", group, elem) + vr + struct.pack("<H", len(value)) + value
us = lambda v: struct.pack("<H", v)
meta = el(2, 0x10, b"UI", b"1.2.840.10008.1.2.1\0")
dcm = bytes(128) + b"DICM" + el(2, 0, b"UL", struct.pack("<I", len(meta))) + meta
dcm += el(0x28, 0x02, b"US", us(1)) + el(0x28, 0x04, b"CS", b"MONOCHROME2 ")
dcm += el(0x28, 0x10, b"US", us(H)) + el(0x28, 0x11, b"US", us(W))
dcm += el(0x28, 0x100, b"US", us(8)) + el(0x28, 0x101, b"US", us(8)) + el(0x28, 0x102, b"US", us(7))
dcm += el(0x28, 0x103, b"US", us(0))
pix = bytes(((x * 11 + y * 5) & 255) for y in range(H) for x in range(W))
dcm += el(0x7FE0, 0x10, b"OB", pix + (b"\0" if len(pix) & 1 else b""))
write("gen-mono8.dcm", dcm)

# WMF: placeable header, window, a brush and a rectangle.
def rec(func, *words):
    return struct.pack("<IH", 3 + len(words), func) + b"".join(struct.pack("<h", w) for w in words)
recs = (rec(0x020B, 0, 0) + rec(0x020C, 300, 400)
        + struct.pack("<IHHIH", 7, 0x02FC, 0, 0x0000FF, 0) + rec(0x012D, 0)
        + rec(0x041B, 250, 350, 50, 40) + rec(0))
words = (18 + len(recs)) // 2
hdr = struct.pack("<HHHIHIH", 1, 9, 0x0300, words, 1, 7, 0)
place = struct.pack("<IHhhhhHI", 0x9AC6CDD7, 0, 0, 0, 400, 300, 1440, 0)
check = 0
for i in range(10):
    check ^= struct.unpack_from("<H", place, 2 * i)[0]
write("gen-rect.wmf", place + struct.pack("<H", check) + hdr + recs)

# EMF: header, a rectangle, end of file.
body = struct.pack("<II4i", 43, 24, 10, 10, 300, 200) + struct.pack("<IIIII", 14, 20, 0, 16, 20)
size = 88 + len(body)
emf = struct.pack("<II4i4iIIIIHHIIIiiii", 1, 88, 0, 0, 320, 240, 0, 0, 8467, 6350, 0x464D4520,
                  0x10000, size, 3, 1, 0, 0, 0, 0, 320, 240, 85, 64) + body
write("gen-rect.emf", emf)

# Damaged copies of every seed.
exts = ["jpg", "png", "bmp", "gif", "tif", "pcx", "tga", "ico", "pxm", "wbmp", "dcx", "jp2",
        "dcm", "wmf", "emf", "nef", "cur"]
for name in sorted(os.listdir(good)):
    data = open(os.path.join(good, name), "rb").read()
    stem, ext = os.path.splitext(name)
    n = len(data)
    cuts = sorted({0, 1, 14, 40, n // 5, n // 2, n - 1})
    for cut in cuts:
        if 0 <= cut < n:
            open(os.path.join(bad, f"{stem}.cut{cut}{ext}"), "wb").write(data[:cut])
    for k in range(flips):
        d = bytearray(data)
        for _ in range(rnd.randint(1, 12)):
            # Headers decide sizes and offsets: most flips land in the first bytes.
            pos = rnd.randrange(min(n, 512)) if rnd.random() < 0.7 else rnd.randrange(n)
            d[pos] = rnd.choice((0x00, 0xFF, 0x7F, 0x80, rnd.randrange(256), d[pos] ^ (1 << rnd.randrange(8))))
        open(os.path.join(bad, f"{stem}.flip{k}{ext}"), "wb").write(d)
    wrong = rnd.choice([e for e in exts if "." + e != ext.lower()])
    open(os.path.join(bad, f"{stem}.as-{ext[1:]}.{wrong}"), "wb").write(data)
PY

failures=0
report() { echo "smoke-hostile: FAIL $*" >&2; failures=$((failures + 1)); }

# Checks one run: status 0/1, no sanitizer report, every image line ends in OK or Error.
check_run() {  # label, status, stdout, stderr, expected images (or empty for --info)
  local label=$1 status=$2 out=$3 err=$4 expected=$5
  if grep -q -E "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: UndefinedBehaviorSanitizer" "$err"; then
    report "$label: sanitizer report (see $err)"
    return 1
  fi
  if [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then
    report "$label: exit status $status (see $err)"
    return 1
  fi
  if [ -n "$expected" ]; then
    local lines bad_lines
    lines=$(grep -c -E '^Processing .*\.\.\. (OK|Error)$' "$out")
    bad_lines=$(grep -E '^Processing ' "$out" | grep -v -E '\.\.\. (OK|Error)$' | head -3)
    if [ "$lines" -ne "$expected" ] || [ -n "$bad_lines" ]; then
      report "$label: $lines of $expected images reported OK or Error ${bad_lines:+($bad_lines)}"
      return 1
    fi
    if ! grep -q -E '^Done\.' "$out"; then
      report "$label: no summary line"
      return 1
    fi
  fi
  return 0
}

# On a failed run over a whole folder, runs each file alone to name the culprits.
isolate() {  # label, folder, args...
  local label=$1 dir=$2; shift 2
  local f st
  for f in "$dir"/*; do
    rm -rf "$WORK/out/one"
    "$BIN" -o "$WORK/out/one" --overwrite all "$@" "$f" >"$WORK/logs/one.out" 2>"$WORK/logs/one.err"
    st=$?
    if grep -q -E "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:" "$WORK/logs/one.err" \
       || { [ "$st" -ne 0 ] && [ "$st" -ne 1 ]; }; then
      echo "smoke-hostile:   $label: $(basename "$f") (status $st)" >&2
      grep -m3 -E "ERROR: AddressSanitizer|runtime error:|#[0-9] .* in [A-Za-z]" "$WORK/logs/one.err" | sed 's/^/      /' >&2
    fi
  done
}

run_chain() {  # label, tasks, settings... (CHAIN_OPTS: further options of the run)
  local label=$1 tasks=$2; shift 2
  local args=(-j 2 ${CHAIN_OPTS:-} -t "$tasks")
  for s in "$@"; do args+=(--set "$s"); done
  for set in good bad; do
    local dir="$WORK/$set" out="$WORK/logs/$label-$set.out" err="$WORK/logs/$label-$set.err"
    local count
    count=$(find "$dir" -maxdepth 1 -type f | wc -l)
    rm -rf "$WORK/out/$label"
    "$BIN" -o "$WORK/out/$label" --overwrite all "${args[@]}" "$dir" >"$out" 2>"$err"
    local st=$?
    if ! check_run "$label/$set" "$st" "$out" "$err" "$count"; then
      isolate "$label/$set" "$dir" "${args[@]}"
    elif [ "$set" = good ] && grep -q -E '\.\.\. Error$' "$out"; then
      echo "smoke-hostile: note: $label/good: $(grep -c -E '\.\.\. Error$' "$out") valid file(s) failed:" \
           "$(grep -E '\.\.\. Error$' "$out" | head -5 | tr '\n' ' ')" >&2
    fi
  done
}

EFFECTS=(Resize.ResizeType=1 Resize.Percent=37 Resize.Filter=3 Effects.Rotate=1
         Effects.RoundWidth=9 Effects.RoundHeight=13 Watermark.Text=Pixmill Watermark.TextRotate=30)
for fmt in 0 1 2 3 4; do
  run_chain "convert$fmt" resize,rotate,round,shadow,watermark,convert "${EFFECTS[@]}" Convert.Format=$fmt
done
run_chain own-format resize,rotate,round,shadow,watermark "${EFFECTS[@]}"
run_chain colours flipvertical,fliphorizontal,colorize,adjustment,crop,filter,removeexif,watermark,convert \
  Effects.Hue=120 Effects.ColorizeSaturation=200 Effects.Brightness=30 Effects.Contrast=-40 \
  Effects.CropX1=3 Effects.CropY1=2 Effects.CropX2=200 Effects.CropY2=150 Effects.Filter=4 \
  "Watermark.ImagePath=$ROOT/examples/tiles.gif" Watermark.ImageOpacity=60 Convert.Format=4 \
  Convert.TIFFCompression=2
# JPEGs are resized while they decode (kernel filters), and with fast decode from a reduced
# decode: damaged files must fail there as cleanly as in a plain decode.
run_chain lanczos resize,convert Resize.ResizeType=1 Resize.Percent=37 Resize.Filter=7 Convert.Format=1
CHAIN_OPTS=--fast-decode run_chain fast resize,convert Resize.ResizeType=1 Resize.Percent=20 \
  Resize.Filter=7 Convert.Format=1
run_chain removeinfo removeinfo,resize Resize.ResizeType=0 Resize.WidthPixels=64 Resize.HeightPixels=64

# Damaged files as the watermark picture (every 8th one).
i=0
for f in "$WORK/bad"/*; do
  i=$((i + 1))
  [ $((i % 8)) -eq 0 ] || continue
  rm -rf "$WORK/out/wm"
  "$BIN" -j 1 -o "$WORK/out/wm" --overwrite all -t watermark --set "Watermark.ImagePath=$f" \
    --set Watermark.ImageOpacity=128 "$ROOT/examples/tiles.gif" \
    >"$WORK/logs/wm.out" 2>"$WORK/logs/wm.err"
  st=$?
  check_run "watermark image $(basename "$f")" "$st" "$WORK/logs/wm.out" "$WORK/logs/wm.err" 1 \
    || cp "$WORK/logs/wm.err" "$WORK/logs/wm-$(basename "$f").err"
done

# Extreme stored values of every numeric task parameter, one at a time, through all tasks.
KEYS="Resize.ResizeType Resize.Percent Resize.WidthPixels Resize.HeightPixels Resize.WidthInches
  Resize.HeightInches Resize.DPI Resize.Filter Watermark.ImagePosition Watermark.ImageOpacity
  Watermark.ImageX Watermark.ImageY Watermark.TextPosition Watermark.TextX Watermark.TextY
  Watermark.TextRotate Convert.Format Convert.JpegQuality Convert.JpegColorSpace Convert.JpegSmooth
  Convert.JpegDTC Convert.PNGFilter Convert.PNGCompression Convert.BMPCompression
  Convert.TIFFCompression Rename.Extension Effects.Rotate Effects.Hue Effects.ColorizeSaturation
  Effects.Saturation Effects.Luminosity Effects.Brightness Effects.Contrast Effects.CropX1
  Effects.CropY1 Effects.CropX2 Effects.CropY2 Effects.Filter Effects.RoundWidth Effects.RoundHeight"
for k in $KEYS; do
  for v in -2147483648 2147483647 -1; do
    rm -rf "$WORK/out/ext"
    timeout 300 "$BIN" -j 1 -o "$WORK/out/ext" --overwrite all \
      -t resize,watermark,convert,rename,flipvertical,rotate,colorize,adjustment,crop,filter,round,shadow \
      --set Resize.ResizeType=1 --set Resize.Percent=50 --set Watermark.Text=Hi \
      --set "Watermark.ImagePath=$ROOT/examples/tiles.gif" --set Effects.CropX2=100 \
      --set Effects.CropY2=100 --set "$k=$v" "$ROOT/examples/sunset.png" \
      >"$WORK/logs/ext.out" 2>"$WORK/logs/ext.err"
    st=$?
    check_run "$k=$v" "$st" "$WORK/logs/ext.out" "$WORK/logs/ext.err" 1 \
      || cp "$WORK/logs/ext.err" "$WORK/logs/ext-$k-$v.err"
  done
done

for set in good bad; do
  "$BIN" --info --json "$WORK/$set"/* >"$WORK/logs/info-$set.out" 2>"$WORK/logs/info-$set.err"
  st=$?
  if ! check_run "info/$set" "$st" "$WORK/logs/info-$set.out" "$WORK/logs/info-$set.err" ""; then
    for f in "$WORK/$set"/*; do
      "$BIN" --info "$f" >/dev/null 2>"$WORK/logs/one.err"
      st=$?
      if grep -q -E "ERROR: AddressSanitizer|runtime error:" "$WORK/logs/one.err" \
         || { [ "$st" -ne 0 ] && [ "$st" -ne 1 ]; }; then
        echo "smoke-hostile:   info/$set: $(basename "$f") (status $st)" >&2
      fi
    done
  fi
done

good_count=$(find "$WORK/good" -type f | wc -l)
bad_count=$(find "$WORK/bad" -type f | wc -l)
if [ "$failures" -eq 0 ]; then
  echo "smoke-hostile: passed ($good_count files, $bad_count damaged copies, 10 task chains, damaged watermark pictures, extreme parameters and --info)"
  [ "${SMOKE_KEEP:-0}" = 1 ] || rm -rf "$WORK"
  exit 0
fi
echo "smoke-hostile: $failures failing run(s); files and logs kept in $WORK" >&2
exit 1
