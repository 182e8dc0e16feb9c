#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and runs every test (after scripts/format-check.sh, which holds every C++ file to
# .clang-format):
#   1. the whole project with g++ (unit, window, real-browser and service tests, and every fuzzer's
#      corpus replayed without libFuzzer);
#   2. the .deb from that build: lintian, installed with apt, the installed programs and the
#      validators of its desktop entry, metainfo and service unit, then removed (scripts/package-test.sh);
#   3. the libraries without widgets and their tests with clang, AddressSanitizer and
#      UndefinedBehaviorSanitizer, plus a replay of every fuzzer's corpus through libFuzzer.
# The directory service tests also run against a private PostgreSQL on a loopback port.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/install-deps.sh"

echo "== layout of the C++ files (clang-format)"
"$root/scripts/format-check.sh"

# Under /tmp so that the "postgres" system user can reach it when the tests run as root.
pgdir=""
cleanup() {
  if [ -n "$pgdir" ]; then
    "$root/scripts/pg-test-server.sh" stop "$pgdir" >/dev/null 2>&1 || true
    rm -rf "$pgdir"
  fi
}
trap cleanup EXIT
if [ -z "${ORDELA_TEST_PG_URI:-}" ]; then
  pgdir=$(mktemp -d /tmp/ordela-test-pg.XXXXXX)
  chmod 755 "$pgdir"
  pgline=$("$root/scripts/pg-test-server.sh" start "$pgdir" | grep '^ORDELA_TEST_PG_URI=')
  export ORDELA_TEST_PG_URI="${pgline#ORDELA_TEST_PG_URI=}"
  [ -n "$ORDELA_TEST_PG_URI" ] || { echo "test: the PostgreSQL test cluster did not start" >&2; exit 1; }
  echo "== the directory service tests also run on PostgreSQL (127.0.0.1:$(cat "$pgdir/port"))"
fi

echo "== build and test (g++)"
# Prefix /usr: the package is made from this build.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$root/build" -j"$jobs"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs"

echo "== package (.deb from the g++ build)"
"$root/scripts/package-test.sh" "$root/build"

echo "== core libraries with AddressSanitizer + UndefinedBehaviorSanitizer, fuzz corpora (clang)"
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DORDELA_CORE_ONLY=ON -DORDELA_SANITIZE=ON -DORDELA_FUZZ=ON -DORDELA_BENCH=OFF >/dev/null
cmake --build "$root/build-sanitize" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-sanitize" --output-on-failure -j"$jobs"
echo "== all tests passed"
