#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need;
# with --windows also the mingw-w64 cross toolchain, Wine and what the
# Windows dependency build and checks use.
# Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libzip-dev rapidjson-dev
  libgtest-dev libcpp-httplib-dev libisal-dev libicu-dev libzstd-dev
  openssl ca-certificates zip unzip libarchive-tools p7zip-full python3
  nginx-light rsync strace ccache time zstd
  clang-16 libclang-rt-16-dev clang-tools-16 clang-tidy-16 unicode-data
)
if [ "${1:-}" = --windows ]; then
  # wine64-preloader reserves the addresses every Windows process needs before
  # the Linux loader maps anything. Without it a process start now and then
  # dies in Wine's own start-up ("failed to map the shared user data"), with
  # exit code 1 and, as the tests run Wine, no message.
  packages+=(g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev wine64 wine64-preloader yasm icoutils
             dpkg-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
