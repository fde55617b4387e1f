#!/usr/bin/env bash
# Installs everything the build needs. Safe to run again: with everything present it does nothing.
#   - Debian packages (OpenCV, libsodium, xxHash, GoogleTest, Google Benchmark, python3-onnx, Ninja,
#     clang-format for the formatting check, ccache for the compiler cache)
#   - ONNX Runtime: the shared library from the onnxruntime-node npm package and the C/C++ headers
#     from Debian's libonnxruntime-dev package (a newer suite than this machine's), both unpacked into
#     the git-ignored cache folder .deps/.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="${VELMORA_DEPS_DIR:-$ROOT/.deps}"
ORT_VERSION="1.26.0"
ORT_DIR="$DEPS/onnxruntime-$ORT_VERSION"

say() { printf 'bootstrap: %s\n' "$*" >&2; }
fail() { say "$*"; exit 1; }

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

# ---- Debian packages -------------------------------------------------------
PACKAGES=(libopencv-dev libopencv-contrib-dev libjpeg62-turbo-dev libtiff-dev libsodium-dev libxxhash-dev python3-onnx python3-numpy
          ninja-build ccache cmake g++ libgtest-dev libgmock-dev libbenchmark-dev pkg-config clang-format)
missing=()
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  say "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq || fail "could not reach the Debian package mirror (apt-get update failed)"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
    || fail "could not install Debian packages: ${missing[*]}"
fi

# ---- ONNX Runtime library (npm) -------------------------------------------
mkdir -p "$ORT_DIR/lib" "$ORT_DIR/include"
if [ ! -f "$ORT_DIR/lib/libonnxruntime.so.1" ]; then
  say "fetching onnxruntime-node@$ORT_VERSION (library only, no install scripts)"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  ( cd "$tmp" && npm pack --silent --ignore-scripts "onnxruntime-node@$ORT_VERSION" >/dev/null 2>"$tmp/npm.err" ) \
    || { cat "$tmp/npm.err" >&2; fail "could not get onnxruntime-node@$ORT_VERSION from the npm registry"; }
  tarball="$(ls "$tmp"/onnxruntime-node-*.tgz 2>/dev/null | head -n1)"
  [ -n "$tarball" ] || fail "npm pack produced no onnxruntime-node tarball"
  tar -xzf "$tarball" -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1 \
    || fail "onnxruntime-node@$ORT_VERSION has no bin/napi-v6/linux/x64/libonnxruntime.so.1"
  cp "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ORT_DIR/lib/libonnxruntime.so.1.tmp"
  mv "$ORT_DIR/lib/libonnxruntime.so.1.tmp" "$ORT_DIR/lib/libonnxruntime.so.1"
  ln -sf libonnxruntime.so.1 "$ORT_DIR/lib/libonnxruntime.so"
  rm -rf "$tmp"; trap - EXIT
fi

# ---- ONNX Runtime headers (Debian 13 or newer) ------------------------------
if [ ! -f "$ORT_DIR/include/onnxruntime_c_api.h" ]; then
  if [ -f /usr/include/onnxruntime/onnxruntime_c_api.h ]; then
    cp /usr/include/onnxruntime/*.h "$ORT_DIR/include/"
  else
    # Reuse the mirror this machine already uses, through a private list and state folder.
    mirror="$(grep -rhoE '[a-z]+://[^[:space:]]+/debian/?([[:space:]]|$)' \
                /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null | tr -d '[:space:]' | head -n1 || true)"
    [ -n "$mirror" ] || fail "no Debian mirror is configured in this machine's apt sources"
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    apt_dir="$DEPS/apt"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/etc/preferences.d" "$apt_dir/debs"
    : > "$apt_dir/etc/sources.list"
    for suite in unstable testing trixie; do
      echo "deb [signed-by=$keyring] $mirror $suite main" >> "$apt_dir/etc/sources.list"
    done
    APT=(apt-get -qq -o Dir::Etc::sourcelist="$apt_dir/etc/sources.list" -o Dir::Etc::sourceparts=-
         -o Dir::Etc::preferencesparts="$apt_dir/etc/preferences.d" -o Dir::State="$apt_dir"
         -o Dir::State::lists="$apt_dir/lists" -o Dir::State::status=/dev/null
         -o Dir::Cache="$apt_dir" -o Dir::Cache::archives="$apt_dir/archives"
         -o APT::Get::List-Cleanup=0 -o Debug::NoLocking=1)
    say "fetching libonnxruntime-dev headers from a newer Debian suite"
    "${APT[@]}" update 2>"$apt_dir/update.err" || { cat "$apt_dir/update.err" >&2; fail "could not read the Debian package lists for libonnxruntime-dev"; }
    # Newest version that is not newer than the runtime library (the C API is versioned, older headers are fine).
    ver="$(apt-cache -o Dir::Etc::sourcelist="$apt_dir/etc/sources.list" -o Dir::Etc::sourceparts=- \
             -o Dir::State="$apt_dir" -o Dir::State::lists="$apt_dir/lists" -o Dir::State::status=/dev/null \
             -o Dir::Cache="$apt_dir" madison libonnxruntime-dev 2>/dev/null \
           | awk -F'|' '{gsub(/ /,"",$2); print $2}' \
           | while read -r v; do
               up="${v#*:}"; up="${up%%-*}"; up="${up%%+*}"
               if dpkg --compare-versions "$up" le "$ORT_VERSION"; then echo "$v"; fi
             done | sort -V -r | head -n1)"
    [ -n "$ver" ] || fail "no suite offers libonnxruntime-dev at or below $ORT_VERSION"
    ( cd "$apt_dir/debs" && "${APT[@]}" download "libonnxruntime-dev=$ver" ) \
      || fail "could not download libonnxruntime-dev=$ver"
    deb="$(ls "$apt_dir"/debs/libonnxruntime-dev_*.deb | head -n1)"
    rm -rf "$apt_dir/unpacked"; dpkg -x "$deb" "$apt_dir/unpacked"
    hdr="$(dirname "$(find "$apt_dir/unpacked" -name onnxruntime_c_api.h | head -n1)")"
    [ -f "$hdr/onnxruntime_c_api.h" ] || fail "libonnxruntime-dev=$ver has no onnxruntime_c_api.h"
    cp "$hdr"/*.h "$ORT_DIR/include/"
    echo "$ver" > "$ORT_DIR/include/DEBIAN_HEADERS_VERSION"
    rm -rf "$apt_dir/unpacked" "$apt_dir/lists" "$apt_dir/archives"
  fi
fi
say "ready (ONNX Runtime in $ORT_DIR)"
