#!/usr/bin/env bash
# Unpacks Debian's dav1d source package into build/dav1d-src/ (or the folder
# given as the first argument) unless it is already there. The sources are
# fetched at build time and never committed.
set -euo pipefail
cd "$(dirname "$0")/.."
dest="${1:-build/dav1d-src}"
[ -f "$dest/include/dav1d/dav1d.h" ] && [ -f "$dest/src/meson.build" ] && exit 0

# Unpacked next to the destination, so the last step is a rename and an
# interrupted run never leaves a half tree behind.
mkdir -p "$(dirname "$dest")"
tmp="$(mktemp -d "$(dirname "$dest")/.dav1d-src.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
if ! (cd "$tmp" && apt-get source -qq dav1d >/dev/null 2>&1); then
  # No deb-src entry yet: setup adds it and refreshes the lists.
  bash tools/setup.sh >/dev/null
  (cd "$tmp" && apt-get source -qq dav1d >/dev/null)
fi
tree="$(find "$tmp" -mindepth 1 -maxdepth 1 -type d -name 'dav1d-*' | head -n 1)"
[ -n "$tree" ] && [ -f "$tree/include/dav1d/dav1d.h" ] || { echo "av1-source: no dav1d tree unpacked" >&2; exit 1; }
# The package's own version, for the notice beside the built decoder.
dpkg-parsechangelog -l "$tree/debian/changelog" -S Version > "$tree/.package-version" 2>/dev/null || true
rm -rf "$dest"
mv "$tree" "$dest"
