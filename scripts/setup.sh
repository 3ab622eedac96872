#!/usr/bin/env bash
# Installs what Quelmo needs on Debian 12, from Debian's packages only.
#   scripts/setup.sh run       what building and running need (the default)
#   scripts/setup.sh test      that, and what the tests and benchmarks need
#   scripts/setup.sh list run  prints a list's packages, one a line, and
#                              installs nothing (scripts/check-run-packages.sh)
# It installs no sound server and changes no ALSA default: Quelmo plays
# through ALSA's "default", which the desktop's own server (PulseAudio or
# PipeWire) provides. The sound servers the real-time tests start are
# unpacked privately instead (scripts/sound-servers.sh). No package is ever
# removed: the whole install is simulated first and refused when apt would
# remove anything, and the install itself runs with --no-remove. Idempotent:
# packages already present (held ones too) are skipped.
set -euo pipefail
mode="${1:-run}"
list_only=0
if [ "$mode" = list ]; then
  list_only=1
  mode="${2:-run}"
fi
case "$mode" in
  run | test) ;;
  *) echo "usage: scripts/setup.sh [run|test|list run|list test]" >&2; exit 2 ;;
esac

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libasound2-dev libmpg123-dev libopenaptx-dev libjpeg62-turbo-dev
  # The demo-store writer, which the run command builds, encodes its MPEG
  # cart with libtwolame.
  libtwolame-dev
  # Faces of the metrics the forms were laid out in: Liberation Sans and Serif
  # stand in for Arial and Times New Roman through fontconfig's aliases; wine's
  # Tahoma and MS Sans Serif, kept outside fontconfig's folders, are added by
  # the program alone. Neither depends on anything.
  fonts-liberation fonts-wine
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
# (pulseaudio depends on it, so it is there already). It sets no default of
# its own; it is left out only where installing it would remove something.
optional=(libasound2-plugins)

if [ "$list_only" = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

# Installed, whatever its selection: a held package is there too.
installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
extra=()
for p in "${optional[@]}"; do installed "$p" || extra+=("$p"); done
if [ ${#missing[@]} -eq 0 ] && [ ${#extra[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
# The environment is passed as an argument, since sudo resets it.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)

echo "Updating the package lists to install: ${missing[*]} ${extra[*]}"
"${apt[@]}" update -qq

# Simulates installing the given packages. Prints what apt would remove, and
# fails with apt's own message on stderr when apt cannot do it at all (an
# unknown name, a held or broken package in the way).
sim_out=""
simulate() {
  local err
  err="$(mktemp)"
  if ! sim_out="$(apt-get -s -q install --no-install-recommends "$@" 2>"$err")"; then
    sed 's/^/  /' "$err" >&2
    rm -f "$err"
    return 1
  fi
  rm -f "$err"
  printf '%s\n' "$sim_out" | awk '$1 == "Remv" { print $2 }' | tr '\n' ' '
}

if [ ${#missing[@]} -gt 0 ]; then
  if ! gone="$(simulate "${missing[@]}")"; then
    echo "Cannot install ${missing[*]}: apt's simulation failed, as above" >&2
    exit 1
  fi
  if [ -n "$gone" ]; then
    echo "Not installing ${missing[*]}: apt would remove $gone" >&2
    exit 1
  fi
fi
# An optional package joins only where the whole set, with it, still removes
# nothing.
for p in "${extra[@]}"; do
  if ! gone="$(simulate "${missing[@]}" "$p")"; then
    echo "Leaving out $p: apt cannot install it here"
  elif [ -n "$gone" ]; then
    echo "Leaving out $p: apt would remove $gone"
  else
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
"${apt[@]}" install -y -qq --no-install-recommends --no-remove "${missing[@]}"
