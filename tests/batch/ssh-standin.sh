#!/bin/sh
# SPDX-License-Identifier: MIT
# ssh for the GNU parallel recipe's test: every host is a folder under $ORDELA_TEST_MACHINES, its home,
# where the command runs as ssh would run it there (the words joined, through a shell). rsync uses it
# too, so files are copied between the folders as between machines.
while [ $# -gt 0 ]; do
    case $1 in
    -[bcDEeFIiJLlmOopQRSWw]) shift 2 ;; # options with a value
    -*) shift ;;
    *) break ;;
    esac
done
host=${1:?no host}
shift
[ "${1:-}" != "--" ] || shift
home=$ORDELA_TEST_MACHINES/${host#*@}
mkdir -p "$home"
cd "$home" || exit 255
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
# sshd sets SHELL from the account whatever the caller has; GNU parallel's remote worker runs the
# command through it and silently does nothing without one.
export SHELL=/bin/sh
HOME=$home exec sh -c "$*"
