#!/usr/bin/env bash
# Installs what Quelmo needs on Debian 12, from Debian's packages only.
#   scripts/setup.sh run     what building and running need (the default)
#   scripts/setup.sh test    that, and what the tests and benchmarks need
# It installs no sound server and changes no ALSA default: Quelmo plays
# through ALSA's "default", which the desktop's own server (PulseAudio or
# PipeWire) provides. The sound servers the real-time tests start are
# unpacked privately instead (scripts/sound-servers.sh). An install that
# would remove a package is refused. Idempotent: packages already present
# are skipped.
set -euo pipefail
mode="${1:-run}"

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libasound2-dev libmpg123-dev libopenaptx-dev libjpeg62-turbo-dev
  # The demo-store writer, which the run command builds, encodes its MPEG
  # cart with libtwolame.
  libtwolame-dev
)
if [ "$mode" = test ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    twolame sox alsa-utils lame mpg123 openaptx-utils ffmpeg
    clang libclang-rt-14-dev
    # Clients of the private servers: pactl, pacat, libpulse-simple, and a
    # session bus for WirePlumber.
    pulseaudio-utils libpulse-dev dbus-daemon dbus-bin
  )
fi
# ALSA's pulse plugin, which a PulseAudio desktop routes "default" through
# (pulseaudio depends on it, so it is there already) and the tests' private
# PulseAudio needs. It sets no default of its own; it is left out only where
# installing it would remove something.
optional=(libasound2-plugins)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
# The packages an install would remove, as apt's resolver sees it.
removals() {
  apt-get -s -qq install --no-install-recommends "$@" 2>/dev/null | awk '$1 == "Remv" { print $2 }'
}

missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
extra=()
for p in "${optional[@]}"; do installed "$p" || extra+=("$p"); done
if [ ${#missing[@]} -eq 0 ] && [ ${#extra[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq

if [ ${#missing[@]} -gt 0 ]; then
  gone="$(removals "${missing[@]}" | tr '\n' ' ')"
  if [ -n "$gone" ]; then
    echo "Not installing ${missing[*]}: apt would remove $gone" >&2
    exit 1
  fi
fi
for p in "${extra[@]}"; do
  gone="$(removals "$p" | tr '\n' ' ')"
  if [ -z "$gone" ]; then missing+=("$p"); else echo "Leaving out $p: apt would remove $gone"; fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
