#!/usr/bin/env bash
# Installs what Quelmo needs to build, run and test on Debian 12, from Debian's
# packages only. Idempotent: packages already present are skipped.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libasound2-dev libmpg123-dev libopenaptx-dev libjpeg62-turbo-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  twolame libtwolame-dev sox alsa-utils
  clang libclang-rt-14-dev
  pulseaudio pulseaudio-utils libasound2-plugins libpulse-dev
  lame mpg123 openaptx-utils ffmpeg
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
