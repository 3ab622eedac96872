#!/usr/bin/env bash
# Installs what is missing, builds Quelmo into build/ and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELMO_WITH_TESTS=OFF >/dev/null
cmake --build build --target quelmo -j"$(nproc)"
if [ -x scripts/demo.sh ]; then scripts/demo.sh build; fi
exec build/bin/quelmo
