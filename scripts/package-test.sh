#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the .deb from a configured and built tree, checks what it holds (names, icon sizes, the
# hardened link of every program, the maintainer scripts) and checks it with lintian and appstreamcli,
# installs it with apt, runs the installed programs (the installed offline demonstration), validates
# the desktop entry and the service unit, checks that a purge forgets the unit's enable state, and
# removes the package again. What needs a running systemd (stop, restart) is not tried here.
#   scripts/package-test.sh [BUILD_DIR]      (default build/; configured with CMAKE_INSTALL_PREFIX=/usr)
# Needs root or sudo: it installs the package on this machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

fail() { echo "package-test: $*" >&2; exit 1; }

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
appid=$(sed -n 's/^ORDELA_APPSTREAM_ID:STRING=//p' "$build/CMakeCache.txt")
[ -n "$appid" ] || fail "$build/CMakeCache.txt names no ORDELA_APPSTREAM_ID"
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
icon_sizes=(16 22 24 32 48 64 128 256)
for path in usr/bin/ordela usr/bin/ordela-batch usr/bin/ordela-directory usr/libexec/ordela/ordela-browser \
            usr/share/man/man1/ordela.1.gz usr/share/man/man1/ordela-batch.1.gz \
            usr/share/man/man8/ordela-directory.8.gz usr/share/man/ja/man1/ordela.1.gz \
            usr/share/bash-completion/completions/ordela-batch etc/ordela/deploy.ini \
            "usr/share/applications/$appid.desktop" "usr/share/metainfo/$appid.metainfo.xml" \
            usr/share/icons/hicolor/scalable/apps/ordela.svg \
            usr/share/doc/ordela/README.operator.md.gz usr/share/doc/ordela/copyright \
            usr/libexec/ordela/ordela-map-standin usr/share/ordela/demo/demo.sh \
            usr/share/ordela/demo/companies.csv usr/share/ordela/demo/directory.csv \
            usr/bin/ordela-web usr/share/man/man8/ordela-web.8.gz usr/lib/systemd/system/ordela-web.service \
            usr/libexec/ordela/ordela-web-ssl.so usr/libexec/ordela/ordela-web-crypto.so; do
  grep -q " \./$path\$" <<<"$contents" || fail "the package lacks /$path (scdoc missing at configure time?)"
done
# The demonstration is the package's whatever the build: configured without the tests, the install
# still holds the stand-in, the script and its lists.
notests=$(mktemp -d /tmp/ordela-package-notests.XXXXXX)
cmake -S "$root" -B "$notests" -G Ninja -DBUILD_TESTING=OFF -DORDELA_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  >"$notests.log" 2>&1 || { cat "$notests.log" >&2; fail "cannot configure $root without the tests"; }
for installed in ordela-map-standin demo.sh companies.csv directory.csv; do
  grep -rqF "$installed" "$notests"/demo/cmake_install.cmake 2>/dev/null \
    || fail "a build with -DBUILD_TESTING=OFF does not install the demonstration's $installed"
done
rm -rf "$notests" "$notests.log"
for size in "${icon_sizes[@]}"; do
  grep -q " \./usr/share/icons/hicolor/${size}x${size}/apps/ordela.png\$" <<<"$contents" \
    || fail "the package lacks the ${size}x${size} icon (rsvg-convert missing at configure time?)"
done

# What the package holds, unpacked: every program hardened, the icons of the size their folder says,
# the maintainer scripts that handle the unit, the AppStream data.
tree=$(mktemp -d /tmp/ordela-package-tree.XXXXXX)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree/root"
dpkg-deb -e "$deb" "$tree/control"
programs=0
while IFS= read -r -d '' file; do
  [ "$(head -c4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  programs=$((programs + 1))
  dynamic=$(readelf -d "$file")
  grep -Eq '\(BIND_NOW\)|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" || fail "${file#"$tree/root"} is not linked with -z now"
  readelf -lW "$file" | grep -q GNU_RELRO || fail "${file#"$tree/root"} is not linked with -z relro"
done < <(find "$tree/root/usr/bin" "$tree/root/usr/libexec" -type f -print0)
[ "$programs" -ge 6 ] || fail "only $programs programs found in /usr/bin and /usr/libexec"
for size in "${icon_sizes[@]}"; do
  png="$tree/root/usr/share/icons/hicolor/${size}x${size}/apps/ordela.png"
  file -b "$png" | grep -q "^PNG image data, $size x $size," || fail "$png is not a $size x $size PNG: $(file -b "$png")"
done
for script in postinst prerm postrm; do
  [ -x "$tree/control/$script" ] || fail "the package has no executable $script"
  sh -n "$tree/control/$script" || fail "$script is not valid sh"
done
grep -q 'deb-systemd-helper update-state ' "$tree/control/postinst" || fail "postinst does not record the unit's state"
# The postinst run as dpkg runs it, with systemd's helpers stood in for (they write down what they are
# asked) and its check for a running systemd pointed at a folder that exists: a first install asks to
# start the unit, an upgrade and a reinstall after "apt remove" ($2 set) to restart it;
# deb-systemd-invoke does either only for an enabled unit.
postinst_calls() {
  local stubs="$tree/stubs" calls="$tree/stubs/calls"
  mkdir -p "$stubs/run-systemd"
  : >"$calls"
  for helper in deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$helper" "$calls" >"$stubs/$helper"
    chmod +x "$stubs/$helper"
  done
  sed "s|/run/systemd/system|$stubs/run-systemd|g" "$tree/control/postinst" >"$stubs/postinst"
  PATH="$stubs:$PATH" sh "$stubs/postinst" "$@" || fail "postinst $* failed"
  grep '^deb-systemd-invoke ' "$calls" || true
}
invoked() { printf 'deb-systemd-invoke %s ordela-directory.service\ndeb-systemd-invoke %s ordela-web.service' "$1" "$1"; }
[ "$(postinst_calls configure '')" = "$(invoked start)" ] \
  || fail "a first install does not ask to start the (enabled) units: $(postinst_calls configure '')"
for previous in "$version" 0.0.1; do
  [ "$(postinst_calls configure "$previous")" = "$(invoked restart)" ] \
    || fail "configure after $previous does not restart the enabled units: $(postinst_calls configure "$previous")"
done
grep -q 'daemon-reload' "$tree/control/postinst" || fail "postinst does not reload systemd"
grep -q 'deb-systemd-invoke stop ' "$tree/control/prerm" || fail "prerm does not stop the unit"
for unit in ordela-directory.service ordela-web.service; do
  for script in postinst prerm postrm; do
    grep -q "$unit" "$tree/control/$script" || fail "$script does not handle $unit"
  done
done
grep -q 'deb-systemd-helper purge ' "$tree/control/postrm" || fail "postrm does not forget the unit on purge"
grep -q 'deb-systemd-helper mask ' "$tree/control/postrm" || fail "postrm does not mask the removed unit"
if grep -q 'deb-systemd-helper enable' "$tree/control/postinst" && ! grep -q 'was-enabled' "$tree/control/postinst"; then
  fail "postinst enables the unit on its own"
fi
appstreamcli validate-tree --pedantic --no-net "$tree/root" || fail "appstreamcli validate-tree reports issues"
desktop-file-validate "$tree/root/usr/share/applications/$appid.desktop" || fail "the desktop entry is not valid"

echo "== package: lintian (errors and warnings fail; the README lists what it notes at the level of information)"
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$lintian_out" ] || echo "$lintian_out"
if grep -q "^[EW]:" <<<"$lintian_out"; then fail "lintian reports errors or warnings"; fi

removed=0
remove_package() {
  [ "$removed" = 1 ] && return
  removed=1
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q ordela >/dev/null 2>&1 || true
}
trap 'remove_package; rm -rf "$tree"' EXIT

echo "== package: apt-get install ./$(basename "$deb")"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >"$build/apt.log" 2>&1 \
  || { cat "$build/apt.log" >&2; fail "apt-get could not install the package"; }

echo "== package: the installed programs"
for program in ordela ordela-batch ordela-directory ordela-web; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not /usr/bin/$program"
  got=$("/usr/bin/$program" --version)
  [ "$got" = "$program $version" ] || fail "$program --version says \"$got\", expected \"$program $version\""
  echo "$got"
done
man -w ordela-batch >/dev/null && man -w 8 ordela-directory >/dev/null && man -w 8 ordela-web >/dev/null \
  || fail "man does not find the pages"

man -w -L ja ordela | grep -q '/ja/' || fail "man does not find the Japanese ordela(1)"
for unit in /usr/lib/systemd/system/ordela-directory.service /usr/lib/systemd/system/ordela-web.service; do
  systemd-analyze verify "$unit"
  # There is no running systemd here; the offline assessment reads the unit file alone.
  exposure=$(systemd-analyze security --offline=yes "$unit" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  echo "package-test: systemd-analyze security $(basename "$unit"): exposure $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || fail "$(basename "$unit")'s exposure $exposure is above 2.0"
done
# The web front end's unit: a dynamic user with a private state folder, never root, never enabled by
# the package, the users file handed in as a credential.
web_unit=/usr/lib/systemd/system/ordela-web.service
for line in DynamicUser=yes StateDirectory=ordela-web StateDirectoryMode=0700 NoNewPrivileges=yes \
            ProtectSystem=strict ProtectHome=yes PrivateTmp=yes CapabilityBoundingSet= \
            "LoadCredential=web-users:/etc/ordela/web-users"; do
  grep -qx "$line" "$web_unit" || fail "ordela-web.service lacks $line"
done
grep -q '^ExecStart=/usr/bin/ordela-web .*--state %S/ordela-web' "$web_unit" || fail "ordela-web.service does not keep its jobs in its state folder"
grep -q '^User=' "$web_unit" && fail "ordela-web.service names a fixed user"
# The installed program refuses a users file that others may read, and serves its pages on loopback.
web_dir=$(mktemp -d /tmp/ordela-package-web.XXXXXX)
printf 'package-test-password\n' | ordela-web user add tester --users "$web_dir/users" >/dev/null \
  || fail "ordela-web user add failed"
[ "$(stat -c %a "$web_dir/users")" = 600 ] || fail "ordela-web user add wrote $web_dir/users with mode $(stat -c %a "$web_dir/users")"
ordela-web user list --users "$web_dir/users" | grep -qx tester || fail "ordela-web user list does not name the user"
chmod 644 "$web_dir/users"
if timeout 20 ordela-web --listen 127.0.0.1:0 --state "$web_dir/state" --users "$web_dir/users" >/dev/null 2>&1; then
  fail "ordela-web started with a users file of mode 644"
fi
chmod 600 "$web_dir/users"
# Port 0: the program picks a free one and says which.
ordela-web --listen 127.0.0.1:0 --state "$web_dir/state" --users "$web_dir/users" >"$web_dir/web.log" 2>&1 &
web_pid=$!
login_page=""
for _ in $(seq 100); do
  web_url=$(sed -n 's|.*serving \(http://127\.0\.0\.1:[0-9]*/\).*|\1|p' "$web_dir/web.log" | head -n1)
  if [ -n "$web_url" ]; then
    login_page=$(curl -fsS "${web_url}login" 2>/dev/null) && break
  fi
  sleep 0.1
done
kill "$web_pid" 2>/dev/null || true
wait "$web_pid" 2>/dev/null || true
grep -q 'ログイン' <<<"$login_page" || { cat "$web_dir/web.log" >&2; rm -rf "$web_dir"; fail "the installed ordela-web served no log-in page"; }
# HTTPS as the unit serves it, through the TLS shims in /usr/libexec/ordela, with a certificate made here.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$web_dir/key.pem" -out "$web_dir/cert.pem" 2>/dev/null || fail "openssl could not make a certificate"
printf '[Deploy]\n[Directory]\nTlsCertificate=%s\nTlsKey=%s\n' "$web_dir/cert.pem" "$web_dir/key.pem" >"$web_dir/deploy.ini"
ordela-web --listen 127.0.0.1:0 --state "$web_dir/state" --users "$web_dir/users" --deploy "$web_dir/deploy.ini" \
  >"$web_dir/web-tls.log" 2>&1 &
web_pid=$!
login_page=""
for _ in $(seq 100); do
  web_url=$(sed -n 's|.*serving \(https://127\.0\.0\.1:[0-9]*/\).*|\1|p' "$web_dir/web-tls.log" | head -n1)
  if [ -n "$web_url" ]; then
    login_page=$(curl -fsS --cacert "$web_dir/cert.pem" "${web_url}login" 2>/dev/null) && break
  fi
  sleep 0.1
done
kill "$web_pid" 2>/dev/null || true
wait "$web_pid" 2>/dev/null || true
grep -q 'ログイン' <<<"$login_page" || { cat "$web_dir/web-tls.log" >&2; rm -rf "$web_dir"; fail "the installed ordela-web served no log-in page over HTTPS"; }
rm -rf "$web_dir"

echo "== package: the installed offline demonstration"
demo_log=$(mktemp /tmp/ordela-package-demo.XXXXXX)
/usr/share/ordela/demo/demo.sh >"$demo_log" 2>&1 || { cat "$demo_log" >&2; fail "the demonstration failed"; }
result=$(sed -n 's/^demo: result file \(.*\) (code page 932).*/\1/p' "$demo_log")
work=$(dirname "$result")
rm -f "$demo_log"
lines=$(wc -l <"$result")
[ "$lines" -eq "$(wc -l </usr/share/ordela/demo/companies.csv)" ] || fail "the result file $result has $lines lines"
grep -q '"03-' <(iconv -f CP932 -t UTF-8 "$result") || fail "the result file $result holds no telephone number"
# An installed program keeps its files in the user's configuration folder, made private.
[ "$(stat -c %a "$work/config/ordela" 2>/dev/null)" = 700 ] || fail "ordela-batch did not use \$XDG_CONFIG_HOME/ordela"
rm -rf "$work"
echo "package-test: $lines lines in the result file"

echo "== package: a purge forgets that the operator enabled the unit"
# The helper answers only inside a maintainer script; these questions change nothing.
helper() { DPKG_MAINTSCRIPT_PACKAGE=ordela deb-systemd-helper "$@"; }
helper debian-installed ordela-directory.service || fail "postinst did not record the unit"
helper debian-installed ordela-web.service || fail "postinst did not record ordela-web.service"
helper --quiet was-enabled ordela-web.service && fail "the package enabled ordela-web.service by itself"
helper --quiet was-enabled ordela-directory.service && fail "the package enabled the unit by itself"
wants=/etc/systemd/system/multi-user.target.wants/ordela-directory.service
[ -e "$wants" ] && fail "$wants exists before the operator enabled the unit"
$SUDO systemctl enable ordela-directory.service >/dev/null 2>&1 || fail "systemctl enable failed"
[ -L "$wants" ] || fail "systemctl enable made no $wants"

remove_package
dpkg-query -W -f='${Status}' ordela 2>/dev/null | grep -q 'install ok installed' && fail "the package is still installed"
[ ! -e /usr/bin/ordela-batch ] && [ ! -e /etc/ordela/deploy.ini ] || fail "files of the package are left behind"
[ ! -L "$wants" ] || fail "the purge left the enable link $wants"
helper debian-installed ordela-directory.service && fail "the purge left the unit's recorded state"
[ ! -L /etc/systemd/system/ordela-directory.service ] || fail "the purge left the unit masked"
echo "== package: removed again"
