#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Creates deploy.ini in the given folder (the folder of the executables) when none exists, with
# freshly generated service credentials and salt. An existing file is never touched.
set -euo pipefail
dir=${1:?usage: make-deploy-ini.sh FOLDER}
file="$dir/deploy.ini"
[ -e "$file" ] && exit 0
mkdir -p "$dir"

# Letters and digits only: the values travel in URLs and in the Basic authorization header.
random_text() { LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c "$1"; }

umask 077
cat >"$file" <<INI
; Deployment settings of Ordela. Generated $(date -u +%Y-%m-%dT%H:%M:%SZ); keep this file private.
[Deploy]
MapBaseUrl=https://www.google.co.jp
ServiceBaseUrl=http://127.0.0.1:8931
ServiceUser=$(random_text 2)
ServicePassword=$(random_text 2)
ServiceSalt=$(random_text 6)
AccessCheckUrl=https://www.google.co.jp/maps
; Lowering these waits against the real map site invites its access restriction.
SettleMs=1000
PauseMs=1000
SkipPauseMs=500

[Directory]
Listen=127.0.0.1:8931
Database=directory.sqlite
TlsCertificate=
TlsKey=
INI
echo "make-deploy-ini: created $file"
