#!/usr/bin/env bash
# Unpacks Debian's opus source package into build/opus-src/ (or the folder
# given as the first argument) unless it is already there.
exec bash "$(dirname "$0")/deb-source.sh" opus "${1:-build/opus-src}" include/opus.h
