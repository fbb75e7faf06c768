#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev emscripten binaryen
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev nlohmann-json3-dev pkg-config
  chromium ffmpeg opus-tools sox dav1d dpkg-dev xvfb python3-fonttools python3-brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev gstreamer1.0-plugins-bad gstreamer1.0-nice
  libgstreamer-plugins-bad1.0-dev libnice-dev pulseaudio imagemagick bubblewrap xdg-dbus-proxy
  openssl lld llvm git)

missing=()
command -v node >/dev/null || PACKAGES+=(nodejs npm)
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# Source packages (third-party C sources) come from Debian's deb-src entries.
if ! grep -rqs '^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null \
   && ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ 2>/dev/null; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    $SUDO sed -i 's/^Types: deb$/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources
  else
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee /etc/apt/sources.list.d/norvo-src.list >/dev/null
  fi
  NEED_UPDATE=1
fi
if [ "${#missing[@]}" -gt 0 ] || [ -n "${NEED_UPDATE:-}" ]; then
  $SUDO apt-get update -qq
fi
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

[ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund
