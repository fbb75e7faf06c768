#!/usr/bin/env bash
# Unpacks Debian's dav1d source package into build/dav1d-src/ (or the folder
# given as the first argument) unless it is already there.
exec bash "$(dirname "$0")/deb-source.sh" dav1d "${1:-build/dav1d-src}" include/dav1d/dav1d.h src/meson.build
