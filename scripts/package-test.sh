#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the .deb from a configured and built tree, checks it with lintian, installs it with apt,
# runs the installed programs (the offline demonstration against them), validates the desktop entry,
# the metainfo and the service unit, and removes the package again.
#   scripts/package-test.sh [BUILD_DIR]      (default build/; configured with CMAKE_INSTALL_PREFIX=/usr)
# Needs root or sudo: it installs the package on this machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

fail() { echo "package-test: $*" >&2; exit 1; }

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ "$prefix" = /usr ] || fail "$build is configured for the prefix $prefix; the package needs -DCMAKE_INSTALL_PREFIX=/usr"
if dpkg-query -W -f='${Status}' ordela 2>/dev/null | grep -q 'install ok installed'; then
  fail "ordela is installed on this machine already; this test would remove it"
fi

echo "== package: cpack -G DEB"
rm -f "$build"/ordela_*.deb
(cd "$build" && cpack -G DEB >"$build/cpack.log") || { cat "$build/cpack.log" >&2; fail "cpack failed"; }
debs=("$build"/ordela_*_amd64.deb)
deb=${debs[0]}
[ -f "$deb" ] || fail "cpack wrote no ordela_*_amd64.deb"
version=$(dpkg-deb -f "$deb" Version)
echo "package-test: $(basename "$deb")"
contents=$(dpkg-deb -c "$deb")
for path in usr/bin/ordela usr/bin/ordela-batch usr/bin/ordela-directory usr/libexec/ordela/ordela-browser \
            usr/share/man/man1/ordela.1.gz usr/share/man/man1/ordela-batch.1.gz \
            usr/share/man/man8/ordela-directory.8.gz \
            usr/share/bash-completion/completions/ordela-batch etc/ordela/deploy.ini; do
  grep -q " \./$path\$" <<<"$contents" || fail "the package lacks /$path (scdoc missing at configure time?)"
done

echo "== package: lintian (errors fail, warnings are listed in the README)"
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$lintian_out" ] || echo "$lintian_out"
if grep -q '^E:' <<<"$lintian_out"; then fail "lintian reports errors"; fi

removed=0
remove_package() {
  [ "$removed" = 1 ] && return
  removed=1
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q ordela >/dev/null 2>&1 || true
}
trap remove_package EXIT

echo "== package: apt-get install ./$(basename "$deb")"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >"$build/apt.log" 2>&1 \
  || { cat "$build/apt.log" >&2; fail "apt-get could not install the package"; }

echo "== package: the installed programs"
for program in ordela ordela-batch ordela-directory; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not /usr/bin/$program"
  got=$("/usr/bin/$program" --version)
  [ "$got" = "$program $version" ] || fail "$program --version says \"$got\", expected \"$program $version\""
  echo "$got"
done
man -w ordela-batch >/dev/null && man -w 8 ordela-directory >/dev/null || fail "man does not find the pages"

desktop-file-validate /usr/share/applications/ordela.desktop
appstreamcli validate --no-net /usr/share/metainfo/ordela.metainfo.xml
unit=/usr/lib/systemd/system/ordela-directory.service
systemd-analyze verify "$unit"
# There is no running systemd here; the offline assessment reads the unit file alone.
exposure=$(systemd-analyze security --offline=yes "$unit" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "package-test: systemd-analyze security: exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || fail "the unit's exposure $exposure is above 2.0"

echo "== package: the offline demonstration against the installed programs"
demo_log=$(mktemp /tmp/ordela-package-demo.XXXXXX)
ORDELA_BIN=/usr/bin ORDELA_MAP_STANDIN="$build/bin/ordela-map-standin" \
  "$root/scripts/demo.sh" --no-build >"$demo_log" 2>&1 || { cat "$demo_log" >&2; fail "the demonstration failed"; }
result=$(sed -n 's/^demo: result file \(.*\) (code page 932).*/\1/p' "$demo_log")
work=$(dirname "$result")
rm -f "$demo_log"
lines=$(wc -l <"$result")
[ "$lines" -eq "$(wc -l <"$root/demo/companies.csv")" ] || fail "the result file $result has $lines lines"
grep -q '"03-' <(iconv -f CP932 -t UTF-8 "$result") || fail "the result file $result holds no telephone number"
# An installed program keeps its files in the user's configuration folder, made private.
[ "$(stat -c %a "$work/config/ordela" 2>/dev/null)" = 700 ] || fail "ordela-batch did not use \$XDG_CONFIG_HOME/ordela"
rm -rf "$work"
echo "package-test: $lines lines in the result file"

remove_package
dpkg-query -W -f='${Status}' ordela 2>/dev/null | grep -q 'install ok installed' && fail "the package is still installed"
[ ! -e /usr/bin/ordela-batch ] && [ ! -e /etc/ordela/deploy.ini ] || fail "files of the package are left behind"
echo "== package: removed again"
