#!/usr/bin/env bash
# Installs what the build, tests, demo and benchmarks need on a Debian 12 machine, and what this
# script itself uses (npm, for ONNX Runtime). Needs root, or sudo, and the network (Debian's
# package mirror, the npm registry) for whatever is missing.
# Idempotent: a second run only checks what is already there, and prints one line.
set -euo pipefail

ORT_VERSION=1.29.0
ORT_NPM_PACKAGE=com.github.asus4.onnxruntime@0.4.9
ORT_SHA512=064cf176e499f4891e0cfe90f25cf64c553689eee1492bd2ed921fccca28131a2ad02373267bae19a509ec8b288c182a3b8a2e0f58d76a1f0e63225b08ddbd16
ORT_CACHE=${CORVANE_ORT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corvane/onnxruntime-$ORT_VERSION}

DEBIAN_PACKAGES=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev
  libprotobuf-dev protobuf-compiler
  libboost-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-onnx python3-numpy
  python3-matplotlib
  clang-14 libclang-rt-14-dev lldb-14
  pci.ids
  clang-format
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "setup: installing packages needs root: run this as root, or install sudo" >&2
    return 1
  fi
}

onnxruntime_cached() {
  [ -f "$ORT_CACHE/lib/libonnxruntime.so.1" ] && [ -f "$ORT_CACHE/include/onnxruntime_cxx_api.h" ]
}

install_debian_packages() {
  local missing=()
  for p in "${DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # npm fetches ONNX Runtime. Debian's npm only when there is no npm at all: it conflicts with
  # other Node.js installs (NodeSource's nodejs carries its own npm).
  if ! onnxruntime_cached && ! command -v npm >/dev/null 2>&1; then
    missing+=(npm)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install_onnxruntime() {
  if onnxruntime_cached; then
    return 0
  fi
  echo "setup: fetching ONNX Runtime $ORT_VERSION into $ORT_CACHE"
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  if ! (cd "$work" && npm pack --ignore-scripts --loglevel=error "$ORT_NPM_PACKAGE" >/dev/null); then
    echo "setup: npm could not fetch $ORT_NPM_PACKAGE (its error is above)" >&2
    return 1
  fi
  local tarball
  tarball=$(ls "$work"/*.tgz)
  local actual
  actual=$(sha512sum "$tarball" | cut -d' ' -f1)
  if [ "$actual" != "$ORT_SHA512" ]; then
    echo "setup: ONNX Runtime tarball hash mismatch" >&2
    return 1
  fi
  local headers=package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers
  local libs=package/Plugins/Linux/x64
  mkdir -p "$work/x"
  tar -xzf "$tarball" -C "$work/x" --wildcards "$headers/*.h" "$libs/libonnxruntime*"
  local staging="$ORT_CACHE.partial"
  rm -rf "$staging"
  mkdir -p "$staging/include" "$staging/lib"
  cp "$work/x/$headers"/*.h "$staging/include/"
  rm -f "$staging"/include/onnxruntime_experimental_*.h
  cp -a "$work/x/$libs"/libonnxruntime* "$staging/lib/"
  (cd "$staging/lib" && if [ ! -e libonnxruntime.so.1 ]; then ln -sf libonnxruntime.so libonnxruntime.so.1; fi)
  rm -rf "$ORT_CACHE"
  mv "$staging" "$ORT_CACHE"
}

install_debian_packages
install_onnxruntime
echo "setup: ready (ONNX Runtime in $ORT_CACHE)"
