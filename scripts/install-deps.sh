#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent: when every package is already installed it only checks and exits.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-tools-dev qt6-svg-dev qt6-image-formats-plugins libqt6svg6
  libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev zlib1g-dev libtiff-dev libgif-dev
  libopenjp2-7-dev libraw-dev libexiv2-dev libgdcm-dev libwmf-dev libemf2svg-dev liblcms2-dev
  libwebp-dev libavif-dev libheif-dev libjxl-dev
  fonts-wine fonts-dejavu-core libgtest-dev libbenchmark-dev
  libgs-common
  libtiff-tools exiv2 libjpeg-turbo-progs giflib-tools pngcheck parallel
  webp libavif-bin libheif-examples libjxl-tools
  desktop-file-utils appstream
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
