#!/usr/bin/env bash
# Unpacks a Debian source package into a folder unless it is already there:
#   tools/deb-source.sh PACKAGE DEST FILE...
# (FILE: paths that an unpacked tree holds, relative to DEST). The package's
# version is noted in DEST/.package-version. Third-party sources are fetched at
# build time this way and never committed.
set -euo pipefail
cd "$(dirname "$0")/.."
package="$1" dest="$2"
shift 2
have() { local d="$1"; shift; for f in "$@"; do [ -f "$d/$f" ] || return 1; done; }
have "$dest" "$@" && exit 0

# Unpacked next to the destination, so the last step is a rename and an
# interrupted run never leaves a half tree behind.
mkdir -p "$(dirname "$dest")"
tmp="$(mktemp -d "$(dirname "$dest")/.$package-src.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
if ! (cd "$tmp" && apt-get source -qq "$package" >/dev/null 2>&1); then
  # No deb-src entry yet: setup adds it and refreshes the lists.
  bash tools/setup.sh >/dev/null
  (cd "$tmp" && apt-get source -qq "$package" >/dev/null)
fi
tree="$(find "$tmp" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n 1)"
[ -n "$tree" ] && have "$tree" "$@" || { echo "deb-source: no $package tree unpacked" >&2; exit 1; }
dpkg-parsechangelog -l "$tree/debian/changelog" -S Version >"$tree/.package-version" 2>/dev/null || true
rm -rf "$dest"
mv "$tree" "$dest"
