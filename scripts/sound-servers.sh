#!/usr/bin/env bash
# Unpacks the sound servers that the real-time tests start privately (PulseAudio,
# and PipeWire with WirePlumber, pipewire-pulse and PipeWire's ALSA plugin) into
# a folder of the project's own, without installing them: installed, they would
# change the machine's sound setup (pulseaudio and pipewire-alsa conflict, and
# either removes the other; pipewire-pulse and pulseaudio enable user units
# that fight at the next login; pipewire-alsa makes PipeWire the ALSA default).
# The servers' own packages are unpacked, with whatever of their dependencies
# the machine lacks, as apt's own resolver finds them; nothing is installed,
# removed or enabled. Idempotent: a set unpacked whole, of the same versions,
# is kept (the stamp names each package with its version and is written last).
#   scripts/sound-servers.sh [FOLDER]     (default: build-servers)
set -euo pipefail
cd "$(dirname "$0")/.."
dest="${1:-build-servers}"
mkdir -p "$dest"
dest="$(cd "$dest" && pwd)"

sets=(
  "pulseaudio"
  "pipewire pipewire-bin wireplumber pipewire-pulse pipewire-alsa"
)
# The servers themselves are always unpacked, even where the machine has some
# of them installed, so that a test starts one consistent set (a desktop may
# have pipewire without pipewire-pulse or WirePlumber, say); the ALSA plugins
# (PipeWire's, and pulse's from libasound2-plugins) are named by path and
# never become the machine's default.
forced=(pulseaudio pipewire pipewire-bin libpipewire-0.3-0 libpipewire-0.3-modules libspa-0.2-modules
  wireplumber libwireplumber-0.4-0 pipewire-pulse pipewire-alsa libasound2-plugins)

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
updated=0
update_lists() {
  echo "Updating the package lists: $1"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  updated=1
}

# "name version" for each forced name, its candidate ("(none)" where the lists
# have none), from one apt-cache call.
candidates() {
  apt-cache policy "${forced[@]}" 2>/dev/null | awk '
    /^[^ ]/ { name = $1; sub(/:$/, "", name) }
    $1 == "Candidate:" { seen[name] = $2 }
    END { for (n in seen) print n, seen[n] }' | sort
}
no_candidate() {
  local have
  have="$(candidates)"
  local p
  for p in "${forced[@]}"; do
    printf '%s\n' "$have" | awk -v p="$p" '$1 == p && $2 != "(none)" { found = 1 } END { exit !found }' || echo "$p"
  done
}

# The set to unpack, "name version" a line: what apt would add for each set on
# this machine (what it would remove, a conflicting server, is the reason not
# to install), and the forced names at their candidate versions. Fails with
# apt's message when the resolver cannot work a set out.
resolve() {
  local s out err
  err="$(mktemp)"
  for s in "${sets[@]}"; do
    # shellcheck disable=SC2086
    if ! out="$(apt-get -s -q install --no-install-recommends $s 2>"$err")"; then
      echo "apt's resolver cannot work out the set for: $s" >&2
      sed 's/^/  /' "$err" >&2
      rm -f "$err"
      return 1
    fi
    printf '%s\n' "$out" | awk '$1 == "Inst" { v = $3; gsub(/[()]/, "", v); print $2, v }'
  done
  rm -f "$err"
  candidates
}

work_out() {
  local gone
  gone="$(no_candidate | tr '\n' ' ')"
  if [ -n "$gone" ]; then
    [ "$updated" = 1 ] && { echo "No candidate for $gone even after an update" >&2; return 1; }
    update_lists "no candidate for $gone"
    work_out
    return
  fi
  local out
  if ! out="$(resolve)"; then
    [ "$updated" = 1 ] && return 1
    update_lists "the resolver failed"
    work_out
    return
  fi
  # One version a name: a package both added by a set and forced is the same.
  list="$(printf '%s\n' "$out" | sort -u -k1,1)"
}

list=""
work_out || { echo "Cannot work out the sound servers' packages" >&2; exit 1; }

stamp="$dest/unpacked.txt"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$list" ] && [ -d "$dest/root" ]; then
  exit 0
fi

# The old stamp goes first, so that an interrupted unpack is never taken as
# done.
rm -f "$stamp"
debs="$dest/debs"
download() {
  rm -rf "$debs"
  mkdir -p "$debs"
  local args
  mapfile -t args < <(printf '%s\n' "$list" | awk '{ print $1 "=" $2 }')
  (cd "$debs" && apt-get download -q "${args[@]}" 2> >(grep -v "unsandboxed" >&2) >/dev/null)
}
echo "Unpacking privately into $dest: $(printf '%s\n' "$list" | awk '{ print $1 }' | tr '\n' ' ')"
if ! download; then
  # Stale package lists name versions the mirror no longer has: update, and
  # work the set out again, since the versions (and their dependencies) may
  # have moved.
  [ "$updated" = 1 ] && { echo "Cannot download the sound servers' packages" >&2; exit 1; }
  update_lists "a download failed"
  work_out || { echo "Cannot work out the sound servers' packages" >&2; exit 1; }
  download || { echo "Cannot download the sound servers' packages" >&2; exit 1; }
fi
rm -rf "$dest/root.new"
mkdir -p "$dest/root.new"
for d in "$debs"/*.deb; do dpkg-deb -x "$d" "$dest/root.new"; done
rm -rf "$debs" "$dest/root"
mv "$dest/root.new" "$dest/root"
printf '%s' "$list" >"$stamp"
