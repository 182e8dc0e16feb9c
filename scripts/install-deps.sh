#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs every Debian package that Ordela needs to build, run and test.
# Non-interactive and idempotent: apt is only touched when something is missing.
set -euo pipefail

# What the programs' build needs, in the one list the container image's build installs too.
mapfile -t PACKAGES < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$(dirname "$0")/packages-build.txt")
# The tests', the package's and CI's own.
PACKAGES+=(
  git
  clang libclang-rt-14-dev clang-format
  qt6-translations-l10n
  libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-ipafont-gothic fonts-ipafont-mincho
  dbus xvfb xauth
  postgresql postgresql-client
  wrk openssl curl iproute2 tinyproxy microsocks python3
  parallel rsync jq
  bash-completion scdoc lintian desktop-file-utils appstream systemd man-db file librsvg2-bin binutils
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
