#!/usr/bin/env bash
# Cross-builds, static for x86_64-w64-mingw32, the libraries that updater.exe
# links and that Debian ships only for Linux, from Debian's own source packages.
# Each one lands in its own prefix in the cache, named by package, source
# version and a hash of its recipe and compiler, so a second run reuses it and a
# new version or changed flags build it again. zlib is Debian's mingw build.
#
# Prints the prefixes as one CMake list on standard output (what the toolchain
# file takes as UPDATER_WINDOWS_DEPS); progress goes to standard error, and a
# build's log is kept in the cache only when it fails.
#
# Cache: $UPDATER_WINDOWS_DEPS_CACHE, else ${XDG_CACHE_HOME:-~/.cache}/updater-windows-deps.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${UPDATER_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/updater-windows-deps}
triple=x86_64-w64-mingw32
jobs=$(nproc)
mkdir -p "$cache"
# Builds share the cache and its work directories: one run at a time.
exec 9>"$cache/lock"
flock 9
say() { echo "windows-deps: $*" >&2; }

# Apt's output names the package host; nothing that is kept may.
hide_hosts() { sed -E 's#[A-Za-z0-9+.-]+://[^ ]*#<archive>#g; s#^(Get|Hit|Ign|Err):[0-9]+ [^ ]+#\1: <archive>#'; }

# --- Debian sources, through a private apt state -----------------------------
# The deb-src entries mirror the machine's own deb entries, so the sources come
# from wherever its binaries come from; the system's apt state is not touched.
apt_dir=$cache/apt
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "Debug::NoLocking=1")
[ "$(id -u)" -ne 0 ] || apt_opts+=(-o "APT::Sandbox::User=root")

apt_sources() {
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  rm -f "$apt_dir/sources.list.d"/*
  : >"$apt_dir/sources.list"
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >>"$apt_dir/sources.list"
  fi
  local f
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/sources.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
}

apt_updated=
apt_update() {
  [ -z "$apt_updated" ] || return 0
  say "reading the source package lists"
  apt_sources
  # Offline, lists read before still name what the cache holds.
  if ! apt-get "${apt_opts[@]}" update 2>&1 | hide_hosts >"$apt_dir/update.log"; then
    cat "$apt_dir/update.log" >&2
    say "could not read the source package lists; using the ones read before"
  fi
  apt_updated=1
}

# Lists a day old are read again; without any, nothing can be resolved.
lists_fresh() { [ -n "$(find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' -mtime -1 2>/dev/null | head -1)" ]; }

# Versions of source package $1 known to the private lists, newest first.
source_versions() {
  apt-cache "${apt_opts[@]}" showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u |
    python3 -c '
import functools, subprocess, sys
def cmp(a, b):
    return -1 if subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0 else 1
print("\n".join(sorted(sys.stdin.read().split(), key=functools.cmp_to_key(cmp), reverse=True)))'
}

# --- Recipes: $1 unpacked source, $2 install prefix --------------------------
# A recipe's text is part of its cache key: changing a flag rebuilds it.

cmake_cross() {
  local src=$1 prefix=$2; shift 2
  cmake -S "$src" -B "$src/_build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$src/_build" -j "$jobs"
  cmake --install "$src/_build"
}

# libcrypto alone (Ed25519, SHA-256, and the tests' certificates); TLS is Schannel's.
# libcrypto reads openssl.cnf from its compiled-in directory: that must be one
# that only administrators can write (OpenSSL's own Windows default), never a
# build machine's path that any user could create on the player's drive.
recipe_openssl() {
  cd "$1"
  # The programs use Ed25519, SHA-256, the random source, PEM keys and (tests)
  # EC certificates; leaving out the rest roughly halves the longest build.
  local unused_algorithms=(no-aria no-bf no-blake2 no-camellia no-cast no-cmac no-cms no-comp no-ct
    no-des no-dh no-dsa no-ec2m no-gost no-idea no-md4 no-mdc2 no-ocb no-ocsp no-rc2 no-rc4
    no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ts
    no-whirlpool no-cmp no-ssl3 no-tls no-dtls)
  ./Configure mingw64 --cross-compile-prefix=$triple- --prefix="$2" --libdir=lib \
    no-shared no-module no-tests no-engine no-dso no-legacy \
    "${unused_algorithms[@]}"
  # Configure reads a Windows --openssldir as relative to --prefix (a folder of
  # the build machine), so the folders are given to make instead.
  local dirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
              ENGINESDIR="C:/Program Files/Common Files/SSL/engines-3"
              MODULESDIR="C:/Program Files/Common Files/SSL/ossl-modules")
  make -j "$jobs" "${dirs[@]}" build_generated
  make -j "$jobs" "${dirs[@]}" libcrypto.a libcrypto.pc
  mkdir -p "$2/include/openssl" "$2/lib/pkgconfig"
  cp include/openssl/*.h "$2/include/openssl/"
  cp libcrypto.a "$2/lib/"
  cp libcrypto.pc "$2/lib/pkgconfig/"
}

recipe_libzip() {
  cmake_cross "$1" "$2" -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

# HTTP(S) only, TLS through Schannel and the Windows certificate store.
recipe_curl() {
  cmake_cross "$1" "$2" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON \
    -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_STATICLIB=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF -DCURL_CA_PATH=none -DCURL_CA_BUNDLE=none
}

recipe_googletest() {
  cmake_cross "$1" "$2" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# The deflate and CRC units; the Makefile installs nothing for mingw.
recipe_libisal() {
  cd "$1"
  make -f Makefile.unx -j "$jobs" arch=mingw units="igzip crc" lib
  mkdir -p "$2/include/isa-l" "$2/lib/pkgconfig"
  cp include/*.h "$2/include/isa-l/"
  cp bin/isa-l.a "$2/lib/libisal.a"
  local version
  version=$(sed -nE 's/^version *= *//p' Makefile.unx | head -1)
  cat >"$2/lib/pkgconfig/libisal.pc" <<EOF
prefix=$2
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libisal
Description: Intel(R) Intelligent Storage Acceleration Library
Version: ${version:-0}
Libs: -L\${libdir} -lisal
Cflags: -I\${includedir}
EOF
}

# The library alone, single-threaded (the programs compress and decompress on
# the caller's thread); the legacy formats are never read.
recipe_libzstd() {
  cmake_cross "$1/build/cmake" "$2" -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF \
    -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
}

# --- Building and caching ----------------------------------------------------
compiler=$($triple-gcc-posix -dumpversion)
prefixes=()

build_package() {
  local pkg=$1 versions version key prefix
  if ! lists_fresh; then apt_update; fi
  versions=$(source_versions "$pkg")
  if [ -z "$versions" ]; then apt_update; versions=$(source_versions "$pkg"); fi
  [ -n "$versions" ] || { say "no source package $pkg"; return 1; }
  local hash
  hash=$(printf '%s\n%s\n' "$compiler" "$(declare -f "recipe_$pkg" cmake_cross)" | sha256sum | cut -c1-12)
  # Newest first; a version whose files are gone from the archive gives way to
  # the next older one. A version built before needs no download.
  local work=$cache/work/$pkg fetched=
  for version in $versions; do
    key=$pkg-${version//[:~+]/_}-$hash
    if [ -e "$cache/$key/.complete" ]; then prefixes+=("$cache/$key"); say "$pkg $version: cached"; return 0; fi
    [ ! -e "$cache/unavailable/$pkg=$version" ] || continue
    rm -rf "$work"; mkdir -p "$work"
    if (cd "$work" && apt-get "${apt_opts[@]}" source --only-source "$pkg=$version" 2>&1 | hide_hosts >fetch.log); then
      fetched=1
      break
    fi
    say "$pkg $version: sources unavailable, trying an older version"
    mkdir -p "$cache/unavailable" && touch "$cache/unavailable/$pkg=$version"
  done
  [ -n "$fetched" ] || { say "$pkg: no version could be fetched"; return 1; }
  local src
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)
  say "$pkg $version: building"
  local start=$SECONDS log=$cache/$key.log
  # Installed in place (the files it installs name their prefix); only the
  # mark at the end makes it count as built.
  rm -rf "${cache:?}/$key"
  if ! ("recipe_$pkg" "$src" "$cache/$key") >"$log" 2>&1; then
    say "$pkg $version: build failed, log in $log"
    tail -n 30 "$log" >&2
    return 1
  fi
  touch "$cache/$key/.complete"
  rm -rf "$work" "$log"
  say "$pkg $version: built in $((SECONDS - start)) s"
  prefixes+=("$cache/$key")
}

# RapidJSON is headers only: Debian's own, in a prefix of their own so the cross
# build never puts the host's /usr/include on its search path.
rapidjson_prefix() {
  local version prefix
  version=$(dpkg-query -W -f='${Version}' rapidjson-dev)
  prefix=$cache/rapidjson-${version//[:~+]/_}
  if [ ! -d "$prefix" ]; then
    rm -rf "$prefix.partial"
    mkdir -p "$prefix.partial/include"
    cp -r /usr/include/rapidjson "$prefix.partial/include/"
    mv "$prefix.partial" "$prefix"
  fi
  prefixes+=("$prefix")
}

for pkg in openssl libzip curl googletest libisal libzstd; do
  build_package "$pkg"
done
rapidjson_prefix
(IFS=';'; echo "${prefixes[*]}")
