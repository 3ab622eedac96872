#!/usr/bin/env bash
# Makes the demo cart store for a build folder, the first time only: when no
# settings file exists beside the built program, writes BUILD/demo and a
# settings file pointing at it. An existing settings file is never touched.
#   scripts/demo.sh [BUILD_FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cmake --build "$build" --target make_demo_store >/dev/null
"$build/bin/make_demo_store" "$PWD/$build/demo" "$PWD/$build/bin"
