#!/usr/bin/env bash
# Unpacks the sound servers that the real-time tests start privately (PulseAudio,
# and PipeWire with WirePlumber, pipewire-pulse and PipeWire's ALSA plugin) into
# a folder of the project's own, without installing them: installed, they would
# change the machine's sound setup (pulseaudio and pipewire-alsa conflict, and
# either removes the other; pipewire-pulse and pulseaudio enable user units
# that fight at the next login; pipewire-alsa makes PipeWire the ALSA default).
# The servers' own packages are unpacked, with whatever of their dependencies
# the machine lacks, as apt's own resolver finds them; nothing is installed,
# removed or enabled. Idempotent: an unpacked set is kept.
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

# What apt would add for a set, on this machine: the packages it would
# install. What it would remove (a conflicting server) is the reason not to.
would_install() {
  # shellcheck disable=SC2086
  apt-get -s -qq install --no-install-recommends $1 2>/dev/null | awk '$1 == "Inst" { print $2 }'
}

wanted=()
for s in "${sets[@]}"; do
  while read -r p; do [ -n "$p" ] && wanted+=("$p"); done < <(would_install "$s")
done
# The servers themselves are always unpacked, even where the machine has some
# of them installed, so that a test starts one consistent set (a desktop may
# have pipewire without pipewire-pulse or WirePlumber, say); pipewire-alsa's
# plugin is named by path and never becomes the machine's default.
wanted+=(pulseaudio pipewire pipewire-bin libpipewire-0.3-0 libpipewire-0.3-modules libspa-0.2-modules
  wireplumber libwireplumber-0.4-0 pipewire-pulse pipewire-alsa)
# ALSA's pulse plugin, named by path in the tests' ALSA configuration as PipeWire's is.
wanted+=(libasound2-plugins)
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | sort -u)

stamp="$dest/unpacked.txt"
list="$(printf '%s\n' "${wanted[@]}")"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$list" ]; then
  exit 0
fi

if [ ${#wanted[@]} -gt 0 ]; then
  echo "Unpacking privately into $dest: ${wanted[*]}"
  debs="$dest/debs"
  rm -rf "$debs" "$dest/root"
  mkdir -p "$debs" "$dest/root"
  if ! (cd "$debs" && apt-get download -qq "${wanted[@]}" 2> >(grep -v "unsandboxed" >&2)); then
    # Stale package lists name versions the mirror no longer has.
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    (cd "$debs" && apt-get download -qq "${wanted[@]}" 2> >(grep -v "unsandboxed" >&2))
  fi
  for d in "$debs"/*.deb; do dpkg-deb -x "$d" "$dest/root"; done
  rm -rf "$debs"
else
  rm -rf "$dest/root"
  mkdir -p "$dest/root"
fi
printf '%s' "$list" >"$stamp"
