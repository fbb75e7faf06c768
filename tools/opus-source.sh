#!/usr/bin/env bash
# Unpacks Debian's opus source package into build/opus-src/ (or the folder
# given as the first argument) unless it is already there. The sources are
# fetched at build time and never committed.
set -euo pipefail
cd "$(dirname "$0")/.."
dest="${1:-build/opus-src}"
[ -f "$dest/include/opus.h" ] && exit 0

# Unpacked next to the destination, so the last step is a rename and an
# interrupted run never leaves a half tree behind.
mkdir -p "$(dirname "$dest")"
tmp="$(mktemp -d "$(dirname "$dest")/.opus-src.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
if ! (cd "$tmp" && apt-get source -qq opus >/dev/null 2>&1); then
  # No deb-src entry yet: setup adds it and refreshes the lists.
  bash tools/setup.sh >/dev/null
  (cd "$tmp" && apt-get source -qq opus >/dev/null)
fi
tree="$(find "$tmp" -mindepth 1 -maxdepth 1 -type d -name 'opus-*' | head -n 1)"
[ -n "$tree" ] && [ -f "$tree/include/opus.h" ] || { echo "opus-source: no opus tree unpacked" >&2; exit 1; }
rm -rf "$dest"
mv "$tree" "$dest"
