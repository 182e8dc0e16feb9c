#!/bin/sh
# SPDX-License-Identifier: MIT
# The container serving the web front end (docker run ... ordela:latest ordela-web):
#
#   docker run -p 8443:8443 -v ordela-web:/var/lib/ordela-web \
#     -v /srv/ordela/deploy.ini:/etc/ordela/deploy.ini:ro -v /srv/ordela/tls:/etc/ordela/tls:ro \
#     ordela:latest ordela-web
#
# deploy.ini names the map site, the directory service and, in [Directory], TlsCertificate and TlsKey
# (here under /etc/ordela/tls): off loopback the server speaks HTTPS only. The jobs, the browser
# profiles and the users file live in the volume; a container started again continues the jobs that
# were running.
#
# Settings (environment):
#   ORDELA_WEB_LISTEN         address and port in the container        (default 0.0.0.0:8443)
#   ORDELA_WEB_STATE          the volume                               (default /var/lib/ordela-web)
#   ORDELA_WEB_USERS          the users file                           (default $ORDELA_WEB_STATE/web-users)
#   ORDELA_DEPLOY             deploy.ini                               (default /etc/ordela/deploy.ini)
#   ORDELA_WEB_USER           the first user's name, made when there is no users file (default ordela)
#   ORDELA_WEB_PASSWORD_FILE  the first user's password (a secret); without it one is made and shown
#                             once in the container's log
set -eu

state=${ORDELA_WEB_STATE:-/var/lib/ordela-web}
users=${ORDELA_WEB_USERS:-$state/web-users}
deploy=${ORDELA_DEPLOY:-/etc/ordela/deploy.ini}
listen=${ORDELA_WEB_LISTEN:-0.0.0.0:8443}

umask 077
mkdir -p "$state/jobs" "$state/home"
# The jobs' browsers keep their profiles and settings in the volume.
export HOME="$state/home" XDG_CONFIG_HOME="$state/home/config" XDG_DATA_HOME="$state/home/data" \
       XDG_CACHE_HOME="$state/home/cache"

if [ ! -s "$users" ]; then
    name=${ORDELA_WEB_USER:-ordela}
    if [ -n "${ORDELA_WEB_PASSWORD_FILE:-}" ]; then
        ordela-web user add "$name" --users "$users" <"$ORDELA_WEB_PASSWORD_FILE" >/dev/null
        echo "ordela-web: made the user $name with the password of $ORDELA_WEB_PASSWORD_FILE"
    else
        password=$(LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c 16 || true)
        printf '%s\n' "$password" | ordela-web user add "$name" --users "$users" >/dev/null
        echo "ordela-web: the first user (the password is shown only this once): $name / $password"
    fi
fi
exec ordela-web --listen "$listen" --state "$state/jobs" --deploy "$deploy" --users "$users"
