#!/usr/bin/env bash
# Checks that every planted fault of tests/mutants/ still applies to the
# source tree as it is now (git apply --check, nothing built or run), and
# names the tests that must catch it. Ends non-zero, naming each patch that
# does not, so that a change of the code that a patch touches re-makes the
# patch in the same change rather than leaving it to rot.
#
#   tests/mutants/check_apply.sh [SOURCE_DIR]   # default: this checkout
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "${1:-$here/../..}" && pwd) || exit 2
git=${GIT:-git}

checked=0
stale=()
while IFS= read -r -d '' patch; do
  name=${patch#"$here"/}
  checked=$((checked + 1))
  if ! sed -n '/^diff --git /q; /^Test:[[:space:]]*[^[:space:]]/p' "$patch" | grep -q .; then
    stale+=("$name: no Test: line in its header")
  elif ! problem=$(cd "$top" && "$git" apply --check "$patch" 2>&1); then
    stale+=("$name: does not apply: $(head -n 1 <<<"$problem")")
  fi
done < <(find "$here" -name '*.patch' -type f -print0 | LC_ALL=C sort -z)

if ((checked == 0)); then
  echo "check_apply.sh: no patches under $here" >&2
  exit 1
fi
if ((${#stale[@]})); then
  printf 'check_apply.sh: %s\n' "${stale[@]}" >&2
  echo "check_apply.sh: ${#stale[@]} of $checked planted faults must be re-made" \
       "against the code as it is now (see tests/mutants/README.md)" >&2
  exit 1
fi
echo "check_apply.sh: all $checked planted faults apply"
