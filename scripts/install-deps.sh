#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs every Debian package that Ordela needs to build, run and test.
# Non-interactive and idempotent: apt is only touched when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev clang-format
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev
  qt6-translations-l10n
  libqt6sql6-sqlite libqt6sql6-psql libqt6svg6 libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  libcivetweb-dev
  fonts-ipafont-gothic fonts-ipafont-mincho
  dbus xvfb xauth
  postgresql postgresql-client
  wrk openssl curl iproute2 tinyproxy microsocks python3
  parallel rsync jq
  scdoc lintian desktop-file-utils appstream systemd man-db file librsvg2-bin binutils
  chromium chromium-driver python3-selenium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
