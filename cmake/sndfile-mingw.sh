#!/usr/bin/env bash
# Builds libsndfile for the mingw-w64 cross build, as a static library
# without its external codecs (so WAV, W64, RF64, AIFF, AU, CAF and the
# other built-in formats), from Debian's own source package:
#   cmake/sndfile-mingw.sh <prefix>
# installs it under <prefix> (include/, lib/) and does nothing when it is
# there already. Needs root or sudo the first time, to add Debian's source
# archive and the packages that unpack and build it.
set -euo pipefail

prefix=$(realpath -m "$1")
[ -f "$prefix/lib/libsndfile.a" ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if ! apt-get source --print-uris libsndfile > /dev/null 2>&1; then
    # The source archive beside the binary one the machine uses.
    $sudo tee /etc/apt/sources.list.d/mikrosha-src.sources > /dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    $sudo apt-get update
fi
$sudo apt-get install -y --no-install-recommends dpkg-dev cmake g++-mingw-w64-x86-64 > /dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source libsndfile > /dev/null 2>&1)
src=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'libsndfile-*' | head -n 1)
[ -n "$src" ] || { echo "sndfile-mingw: no libsndfile source unpacked" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
cmake -S "$src" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_TESTING=OFF -DENABLE_CPACK=OFF -DBUILD_REGTEST=OFF -DENABLE_PACKAGE_CONFIG=ON \
    -DINSTALL_PKGCONFIG_MODULE=OFF -DINSTALL_MANPAGES=OFF > "$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" --parallel > "$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" > "$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
echo "libsndfile for mingw-w64 in $prefix"
