#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Holds every C++ file of the tree to .clang-format, so that an editor that formats on save changes
# only the lines its user changed. The one commit that laid the whole tree out is listed in
# .git-blame-ignore-revs (git config blame.ignoreRevsFile .git-blame-ignore-revs).
#
# --fix lays the files out instead of checking them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mode=check
if [ "${1:-}" = "--fix" ]; then
  mode=fix
fi

# The files git knows, or every file below the source folders outside a work tree (a source archive).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find src tests bench fuzz demo -name '*.cpp' -o -name '*.h' | sort)
fi

if [ "$mode" = fix ]; then
  clang-format -i "${files[@]}"
  echo "format: ${#files[@]} files laid out as .clang-format says"
  exit 0
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
bad=()
for f in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$f" 2>>"$out"; then
    bad+=("$f")
  fi
done
if ((${#bad[@]} == 0)); then
  echo "format: all ${#files[@]} C++ files are laid out as .clang-format says"
  exit 0
fi
head -n 200 "$out" >&2
echo "format: ${#bad[@]} files are not laid out as .clang-format says (scripts/format-check.sh --fix lays them out):" >&2
printf '  %s\n' "${bad[@]}" >&2
exit 1
