#!/usr/bin/env bash
# Checks that the run command's install is enough to build what it builds:
# every file outside the checkout that the program, the demo-store writer and
# the codec libraries were built from (headers, libraries, code generators)
# belongs to a package of the run list or to one of their dependencies. The
# test command installs more, so a run build that only works where the test
# command ran first is caught here.
#   scripts/check-run-packages.sh BUILD_FOLDER   (a built folder, any kind)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:?usage: scripts/check-run-packages.sh BUILD_FOLDER}"
targets=(bin/quelmo bin/make_demo_store bin/libmmmpeg32.so bin/libaptx100.so)

inputs="$(ninja -C "$build" -t inputs "${targets[@]}")"
objects=()
mapfile -t objects < <(printf '%s\n' "$inputs" | grep '\.o$')
[ ${#objects[@]} -gt 0 ] || { echo "No objects found for ${targets[*]} in $build" >&2; exit 1; }
# Headers from the dependency log, libraries and tools from the build graph.
outside="$({
  ninja -C "$build" -t deps "${objects[@]}" | sed -n 's/^ \{4\}//p'
  printf '%s\n' "$inputs"
} | grep '^/' | grep -v "^$PWD/" | grep -v "^$(cd "$build" && pwd)/" | sort -u | xargs -r realpath -e | sort -u)"
[ -n "$outside" ] || { echo "No outside files found for ${targets[*]} in $build" >&2; exit 1; }

needed="$(printf '%s\n' "$outside" | xargs -r dpkg -S 2>/dev/null | sed 's/: .*//' | tr ',' '\n' \
  | sed 's/^ *//; s/:.*//' | grep . | sort -u)"
mapfile -t run_list < <(scripts/setup.sh list run)
provided="$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances "${run_list[@]}" 2>/dev/null \
  | sed -E 's/^ +\|?[A-Za-z-]+: //; s/^ +//; s/[<>]//g; s/:.*//' | sort -u)"

unowned="$(printf '%s\n' "$outside" | xargs -r dpkg -S 2>&1 >/dev/null | sed -n 's/^dpkg-query: no path found matching pattern //p')"
short="$(comm -23 <(printf '%s\n' "$needed") <(printf '%s\n' "$provided"))"
status=0
if [ -n "$short" ]; then
  echo "The run build uses packages that the run list does not bring: $(echo "$short" | tr '\n' ' ')" >&2
  for p in $short; do
    printf '%s\n' "$outside" | xargs -r dpkg -S 2>/dev/null | grep "^$p[:,]" | head -n 3 | sed 's/^/  /' >&2
  done
  status=1
fi
if [ -n "$unowned" ]; then
  echo "The run build uses files that no package owns:" >&2
  printf '%s\n' "$unowned" | head -n 10 | sed 's/^/  /' >&2
  status=1
fi
[ "$status" = 0 ] && echo "The run list brings every package the run build uses ($(echo "$needed" | wc -l) packages)"
exit "$status"
