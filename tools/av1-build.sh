#!/usr/bin/env bash
# Builds the page's AV1 decoder: dav1d from Debian's source package, compiled
# to WebAssembly twice (with SIMD and without), single-threaded, 8-bit only,
# no assembly, with our shim's exports; both modules import nothing. The SIMD
# build adds our own SIMD kernels (av1/simd/) to dav1d's function tables.
# Writes source/norvo-os-remote-control/av1/{simd,baseline}.wasm and, beside
# them, the package's licence texts (LICENSE, PATENTS) and a NOTICE; and
# build/av1/check.wasm, which holds both kinds of kernel for the kernel test.
set -euo pipefail
cd "$(dirname "$0")/.."
export NODE_PATH=/usr/share/nodejs
src=build/dav1d-src
out=build/av1
dest=source/norvo-os-remote-control/av1
bash tools/av1-source.sh "$src"

sysroot="$(em-config CACHE 2>/dev/null)/sysroot"
[ -d "$sysroot/lib/wasm32-emscripten" ] || sysroot=/usr/share/emscripten/cache/sysroot
wasm_ld="$(command -v wasm-ld-14 || command -v wasm-ld)"

# The file lists come from the package's own meson file: the common sources,
# the bit-depth templates (built once, for 8 bits) and the entry points. The
# architecture blocks are left out: there is no assembly here.
list() {
  awk -v name="$1" '
    $0 ~ "^" name " = files\\(" { on = 1; next }
    on && /^\)/ { exit }
    on { while (match($0, /'\''[^'\'']+'\''/)) { print substr($0, RSTART + 1, RLENGTH - 2); $0 = substr($0, RSTART + RLENGTH) } }
  ' "$src/src/meson.build"
}
mapfile -t common < <(list libdav1d_sources)
mapfile -t templates < <(list libdav1d_tmpl_sources)
mapfile -t entries < <(list libdav1d_entrypoints_sources)
[ "${#common[@]}" -gt 10 ] && [ "${#templates[@]}" -gt 5 ] && [ "${#entries[@]}" -gt 0 ] \
  || { echo "av1-build: no file lists in $src/src/meson.build" >&2; exit 1; }

version="$(sed -n "s/^ *version: '\([0-9.]*\)'.*/\1/p" "$src/meson.build" | head -n 1)"
soname="$(sed -n "s/^dav1d_soname_version *= *'\([0-9.]*\)'.*/\1/p" "$src/meson.build")"
IFS=. read -r api_major api_minor api_patch <<<"$soname"
package="$(cat "$src/.package-version" 2>/dev/null || echo "$version")"

mkdir -p "$out/gen"
write_if_changed() {  # keeps the time stamp of a file whose text is the same
  local file="$1" text
  text="$(cat)"
  [ -f "$file" ] && [ "$(cat "$file")" = "$text" ] || printf '%s\n' "$text" >"$file"
}
write_if_changed "$out/gen/config.h" <<'H'
#pragma once
#define ARCH_AARCH64 0
#define ARCH_ARM 0
#define ARCH_PPC64LE 0
#define ARCH_X86 0
#define ARCH_X86_32 0
#define ARCH_X86_64 0
#define CONFIG_8BPC 1
#define CONFIG_16BPC 0
#define CONFIG_LOG 1
#define ENDIANNESS_BIG 0
#define HAVE_ASM 0
#define HAVE_CLOCK_GETTIME 1
#define HAVE_POSIX_MEMALIGN 1
#define HAVE_UNISTD_H 1
H
write_if_changed "$out/gen/vcs_version.h" <<H
#define DAV1D_VERSION "$version"
H
# dav1d.h asks for "version.h" beside itself; the meson build would make it there.
write_if_changed "$out/gen/version.h" <<H
#ifndef DAV1D_VERSION_H
#define DAV1D_VERSION_H
#define DAV1D_API_VERSION_MAJOR $api_major
#define DAV1D_API_VERSION_MINOR $api_minor
#define DAV1D_API_VERSION_PATCH $api_patch
#endif
H

# Features: the baseline build uses only what the page's baseline test checks
# (sign extension, bulk memory, non-trapping conversions); SIMD adds simd128.
base_features="-msign-ext -mbulk-memory -mnontrapping-fptoint"
cflags="-O3 -std=c99 -D_POSIX_C_SOURCE=200112L -DNDEBUG -fvisibility=hidden -ffast-math -fomit-frame-pointer -w"
includes="-I$out/gen -I$src -I$src/include/dav1d -I$src/include"
top="$(pwd)"
kernels=(mc loopfilter cdef itx)
# dav1d's inverse transforms call our frame in place of their C one: one call
# in the template, patched in a copy (the patch must take, or the build stops).
itx_patched="$out/gen/itx_tmpl_simd.c"
sed -e 's/^    inv_txfm_add_c(dst, stride, coeff, eob, w, h, shift, \\$/    av1_simd_inv_txfm_add(dst, stride, coeff, eob, w, h, shift, \\/' \
  -e 's|^#include "src/itx_1d.h"$|#include "src/itx_1d.h"\n#include "simd.h"|' "$src/src/itx_tmpl.c" | write_if_changed "$itx_patched"
[ "$(grep -c 'av1_simd_inv_txfm_add(dst' "$itx_patched")" = 1 ] && grep -q '^#include "simd.h"' "$itx_patched" \
  || { echo "av1-build: dav1d's itx_tmpl.c did not take the patch" >&2; exit 1; }
kernel_templates=(mc_tmpl.c loopfilter_tmpl.c cdef_tmpl.c)
for f in "${kernel_templates[@]}"; do
  printf '%s\n' "${templates[@]}" | grep -qx "$f" || { echo "av1-build: $f is not among dav1d's templates" >&2; exit 1; }
done
{
  echo "ninja_required_version = 1.5"
  echo "builddir = $out"
  echo "cflags = $cflags"
  echo "includes = $includes"
  echo "rule cc"
  echo "  command = emcc \$cflags \$features \$includes \$defs -MD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "  description = emcc \$out"
  echo "keep = ^av1_"
  echo "rule link"
  echo "  command = $wasm_ld -o \$raw \$in -L$sysroot/lib/wasm32-emscripten -lc -ldlmalloc -lcompiler_rt --no-entry --strip-debug --gc-sections --export=__wasm_call_ctors -z stack-size=4194304 --stack-first --initial-memory=16777216 --max-memory=2147483648 && node $top/tools/wasm-finish.mjs \$raw \$out '\$keep'"
  echo "  description = link \$out"
  for variant in simd baseline; do
    features="$base_features"
    [ "$variant" = simd ] && features="$features -msimd128"
    objs=()
    emit() {  # source file, object name, extra defines
      echo "build $out/$variant/$2.o: cc $1"
      echo "  features = $features"
      [ -n "${3:-}" ] && echo "  defs = $3"
      objs+=("$out/$variant/$2.o")
    }
    for f in "${common[@]}" "${entries[@]}"; do emit "$src/src/$f" "${f%.c}"; done
    for f in "${templates[@]}"; do
      # Our kernels go in after dav1d's C ones: the template is compiled
      # through a hook file whose init calls dav1d's, then ours. The inverse
      # transforms' template is compiled patched, calling our frame.
      hook="$dest/simd/${f%_tmpl.c}_hook.c"
      if [ "$variant" = simd ] && [ -f "$hook" ]; then
        emit "$hook" "${f%.c}_8" "-DBITDEPTH=8"
      elif [ "$variant" = simd ] && [ "$f" = itx_tmpl.c ]; then
        emit "$itx_patched" "${f%.c}_8" "-DBITDEPTH=8 -I$dest/simd"
      else
        emit "$src/src/$f" "${f%.c}_8" "-DBITDEPTH=8"
      fi
    done
    if [ "$variant" = simd ]; then
      for k in "${kernels[@]}"; do emit "$dest/simd/$k.c" "simd_$k" "-DBITDEPTH=8"; done
    fi
    emit "$dest/shim/av1_shim.c" shim
    emit "$dest/shim/host.c" host
    emit source/corvane/platform/wasm_runtime.cpp runtime "-std=c++17 -fno-exceptions -fno-rtti"
    echo "build $dest/$variant.wasm: link ${objs[*]} | tools/wasm-finish.mjs"
    echo "  raw = $out/$variant.raw.wasm"
  done
  # The kernel test's module: dav1d's plain C kernels and ours side by side.
  features="$base_features -msimd128"
  variant=check
  objs=("$out/simd/tables.o" "$out/simd/lf_mask.o" "$out/simd/itx_1d.o" "$out/simd/host.o" "$out/simd/runtime.o")
  for k in "${kernels[@]}"; do objs+=("$out/simd/simd_$k.o"); done
  for f in "${kernel_templates[@]}" itx_tmpl.c; do emit "$src/src/$f" "check_${f%.c}_8" "-DBITDEPTH=8"; done
  emit "$itx_patched" check_itx_simd "-DBITDEPTH=8 -I$dest/simd -Ddav1d_itx_dsp_init_8bpc=av1_simd_itx_dsp_init"
  emit "$dest/simd/check.c" check_main "-DBITDEPTH=8"
  echo "build $out/check.wasm: link ${objs[*]} | tools/wasm-finish.mjs"
  echo "  raw = $out/check.raw.wasm"
  echo "  keep = ^check_"
} | write_if_changed "$out/build.ninja"
ninja -C . -f "$out/build.ninja" -j "$(nproc)"

# The package's own licence texts, and a notice of what was built from what.
cp "$src/COPYING" "$dest/LICENSE"
cp "$src/doc/PATENTS" "$dest/PATENTS"
{
  echo "The files simd.wasm and baseline.wasm in this folder are dav1d $version, an AV1"
  echo "decoder by VideoLAN and the dav1d authors, built to WebAssembly from Debian's"
  echo "source package dav1d $package, with a small shim of Norvo OS Remote Control."
  echo "dav1d is distributed under the BSD 2-clause licence in LICENSE; its patent"
  echo "licence, the Alliance for Open Media Patent License 1.0, is in PATENTS."
  echo
  echo "The package's copyright file follows."
  echo
  cat "$src/debian/copyright"
} >"$dest/NOTICE"
