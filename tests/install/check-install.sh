#!/usr/bin/env bash
# Checks what reaches a user's system.
#   check-install.sh tree BUILD_DIR VERSION
#     installs the build into a temporary prefix and checks the tree: programs, manual,
#     licence notes, translations, desktop entry (desktop-file-validate, every MIME type
#     known to shared-mime-info), icon, AppStream metadata (appstreamcli validate --no-net).
#   check-install.sh deb BUILD_DIR VERSION
#     builds the Debian package with CPack and inspects it: control fields (runtime
#     dependencies only), its file list, and pixmill-batch --version run from the unpacked
#     package.
set -euo pipefail
mode=$1 build=$2 version=$3
src=$(cd "$(dirname "$0")/../.." && pwd)
id=io.github.pixmill.Pixmill
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }
need() { [ -e "$1" ] || bad "missing: ${1#$work/}"; }

# The files every installed tree holds, relative to the prefix.
expected_files() {
  echo bin/pixmill-batch
  echo bin/pixmill
  echo share/doc/pixmill/Pixmill.html
  echo share/doc/pixmill/README.md
  echo share/doc/pixmill/icons-README.md
  echo share/applications/$id.desktop
  echo share/icons/hicolor/scalable/apps/$id.svg
  echo share/metainfo/$id.metainfo.xml
  for f in "$src"/docs/manual/images/*; do [ -e "$f" ] && echo "share/doc/pixmill/images/${f##*/}"; done
  for f in "$src"/resources/translations/*.lng; do [ -e "$f" ] && echo "share/pixmill/translations/${f##*/}"; done
  for f in "$src"/LICENSE* "$src"/COPYING*; do [ -e "$f" ] && echo "share/doc/pixmill/${f##*/}"; done
  true
}

# Every image the manual shows is installed with it.
check_manual_images() {
  local doc=$1
  grep -o 'src="[^"]*"' "$doc/Pixmill.html" | sed 's/^src="//; s/"$//' | while read -r img; do
    [ -e "$doc/$img" ] || echo "FAIL: the manual shows $img, which is not installed" >&2
  done | tee "$work/img.log"
  [ -s "$work/img.log" ] && fail=1
  true
}

case "$mode" in
tree)
  prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
  while read -r f; do need "$prefix/$f"; done < <(expected_files)
  [ -x "$prefix/bin/pixmill" ] || bad "bin/pixmill is not executable"
  out=$("$prefix/bin/pixmill-batch" --version) || bad "pixmill-batch --version failed"
  [ "${out%%$'\n'*}" = "pixmill-batch $version" ] || bad "pixmill-batch --version said: $out"
  check_manual_images "$prefix/share/doc/pixmill"

  desktop=$prefix/share/applications/$id.desktop
  desktop-file-validate "$desktop" | grep -v ': hint: ' || true
  desktop-file-validate "$desktop" | grep -qE ': (error|warning): ' && bad "desktop-file-validate"
  grep -qx 'Exec=pixmill %F' "$desktop" || bad "Exec is not 'pixmill %F'"
  grep -qx 'Categories=Graphics;RasterGraphics;Qt;' "$desktop" || bad "Categories"
  grep -qx "Icon=$id" "$desktop" || bad "Icon is not the application id"
  # Every MIME type named is one shared-mime-info knows (a type or an alias of one).
  mimedb=/usr/share/mime
  if [ -f "$mimedb/types" ]; then
    for t in $(grep '^MimeType=' "$desktop" | cut -d= -f2 | tr ';' ' '); do
      grep -qx "$t" "$mimedb/types" || grep -q "^$t " "$mimedb/aliases" || bad "unknown MIME type $t"
    done
  fi
  # The program names the same desktop entry at run time.
  grep -q "setDesktopFileName(QStringLiteral(\"$id\"))" "$src/src/app/gui/main.cpp" ||
    bad "main.cpp does not set the desktop file name $id"

  appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" || bad "appstreamcli validate"
  grep -q "<release version=\"$version\"" "$prefix/share/metainfo/$id.metainfo.xml" ||
    bad "the metainfo does not list release $version"
  grep -q '<screenshot' "$prefix/share/metainfo/$id.metainfo.xml" || bad "no screenshot in the metainfo"
  ;;
deb)
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null)
  deb=$(ls "$work"/out/*.deb)
  [ "$(echo "$deb" | wc -l)" -eq 1 ] || bad "expected one package, got: $deb"
  info=$(dpkg-deb -I "$deb")
  echo "$info" | grep -qx ' Package: pixmill' || bad "package name"
  echo "$info" | grep -qx " Version: $version" || bad "package version"
  depends=$(echo "$info" | sed -n 's/^ Depends: //p')
  [ -n "$depends" ] || bad "no Depends field"
  for d in $(echo "$depends" | tr ',' ' '); do
    case "$d" in *-dev) bad "build-time dependency $d" ;; esac
    # Each dependency is a Debian package: installed here or known to apt.
    dpkg-query -W "$d" >/dev/null 2>&1 || apt-cache show "$d" >/dev/null 2>&1 || bad "unknown package $d"
  done
  # The libraries the programs link come from packages the Depends field names.
  dpkg-deb -x "$deb" "$work/root"
  prefix=$(find "$work/root" -path '*/bin/pixmill-batch' -printf '%h\n' | head -1)
  prefix=${prefix%/bin}
  [ -n "$prefix" ] || bad "no bin/pixmill-batch in the package"
  for exe in "$prefix"/bin/*; do
    for lib in $(ldd "$exe" | awk '$3 ~ /^\// {print $3}'); do
      pkg=$(dpkg -S "$(realpath "$lib")" 2>/dev/null | head -1 | cut -d: -f1) || true
      case "$pkg" in
      libqt6*|libturbojpeg0|libjpeg62-turbo|libpng16-16|libtiff6|libgif7|libopenjp2-7|libraw20|libexiv2-27|libgdcm3.0|libwmf*|libemf2svg1|liblcms2-2|libwebp*|libavif15|libheif1|libjxl0.7)
        echo "$depends" | grep -qE "(^|, )$pkg(,|$| )" || bad "${exe##*/} links $lib of $pkg, not in Depends" ;;
      esac
    done
  done
  files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||')
  rel=${prefix#$work/root/}
  while read -r f; do echo "$files" | grep -qx "$rel/$f" || bad "package lacks $rel/$f"; done < <(expected_files)
  out=$("$prefix/bin/pixmill-batch" --version) || bad "packaged pixmill-batch --version failed"
  [ "${out%%$'\n'*}" = "pixmill-batch $version" ] || bad "packaged pixmill-batch --version said: $out"
  ;;
*) echo "usage: $0 tree|deb BUILD_DIR VERSION" >&2; exit 2 ;;
esac
exit $fail
