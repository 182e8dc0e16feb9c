#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Holds the C++ lines a change touches to .clang-format; lines it does not touch stay as written, so
# no change has to reformat code it did not mean to change.
#
# The change: the commits from ORDELA_FORMAT_BASE when it is set, else those since the branch left
# main. On main itself, as in a fresh clone, which has no other branch, there is nothing to compare
# with but the last commit: its lines are shown, and only a set ORDELA_FORMAT_BASE makes that fail.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "format: not a git work tree, no change to check"
  exit 0
fi

base="${ORDELA_FORMAT_BASE:-}"
strict=1
if [ -z "$base" ]; then
  if git rev-parse -q --verify main^{commit} >/dev/null \
      && [ "$(git rev-parse main)" != "$(git rev-parse HEAD)" ]; then
    base=$(git merge-base main HEAD)
  elif git rev-parse -q --verify HEAD~1^{commit} >/dev/null; then
    base=HEAD~1
    strict=0
  else
    echo "format: a single commit, nothing to compare with"
    exit 0
  fi
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# git clang-format of Debian's clang 14 exits 0 even when it has a diff to show: its output decides.
git clang-format --diff --extensions cpp,h "$base" HEAD -- src tests bench fuzz >"$out"
if ! grep -q '^diff --git' "$out"; then
  echo "format: the changed lines are laid out as .clang-format says"
  exit 0
fi
cat "$out"
if [ "$strict" = 1 ]; then
  echo "format: lines changed since $base are not laid out as .clang-format says (the diff above)" >&2
  exit 1
fi
echo "format: the last commit's lines differ from .clang-format (the diff above); not held on main"
