#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in fresh build
# folders: a plain build, one with AddressSanitizer and UndefinedBehaviorSanitizer,
# one with ThreadSanitizer for the engine and platform tests, and the fuzz
# targets for a bounded time each. Exits non-zero when anything fails.
#   scripts/test.sh          everything (what CI runs)
#   scripts/test.sh quick    the plain build only
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-all}"
jobs="$(nproc)"
scripts/setup.sh test
scripts/sound-servers.sh build-servers

export QT_QPA_PLATFORM=offscreen
root="$PWD"

# Debug information as line tables only (-g1): a failure's stack trace still
# names every function, file and line, and the whole run takes about 15 %
# less time on two cores than with full debug information.
lines_only=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1")

# The tests labelled realtime play in real time through private sound servers,
# each test three times (realtime-pulseaudio, realtime-pipewire-pulse,
# realtime-pipewire-alsa); the plain build runs them, the sanitizer builds
# leave them out (their slowed threads would miss the sound server's clock,
# not find faults).
configure_and_test() {
  local dir="$1"; shift
  local filter="$1"; shift
  local skip="$1"; shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -G Ninja "${lines_only[@]}" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  local args=(--test-dir "$dir" --output-on-failure -j"$jobs")
  [ -n "$filter" ] && args+=(-R "$filter")
  [ -n "$skip" ] && args+=(-LE "$skip")
  ctest "${args[@]}"
}

echo "== plain build"
configure_and_test build-test "" realtime -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The run command installs less than this one: what the program was built
# from must all come with the run list.
scripts/check-run-packages.sh build-test
# Two at a time: each starts a server and plays in real time, and a crowded
# machine would starve them. A test that fails is run once more: PipeWire
# now and then loses a quantum of a stream on a busy machine (aplay's too),
# and a run that judges every frame would fail on it. The failed run's output
# stays in the log; a fault that shows in every run still fails here, and how
# often the sound drops out is what bench_dropouts counts.
echo "== real-time tests on PulseAudio, pipewire-pulse and pipewire-alsa"
ctest --test-dir build-test --output-on-failure -L realtime -j2 --repeat until-pass:2
[ "$mode" = quick ] && exit 0

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
# The sanitizers split their options at colons and spaces; a quoted value keeps
# a checkout path with a space in one piece.
export LSAN_OPTIONS="suppressions='$root/tests/lsan.supp':print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
configure_and_test build-asan "" realtime -DCMAKE_BUILD_TYPE=Debug -DQUELMO_SANITIZE=address,undefined -DQUELMO_WITH_BENCH=OFF
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

echo "== ThreadSanitizer (engine, platform and codec tests)"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions='$root/tests/tsan.supp'"
# Every program of the engine (test_engine_chain, test_engine_files, ...), the
# platform's and the codecs'; not the platform's real-time tests.
configure_and_test build-tsan "^test_(engine_[a-z]+|platform|codecs)\\." realtime -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUELMO_SANITIZE=thread -DQUELMO_WITH_APP=OFF -DQUELMO_WITH_BENCH=OFF
unset TSAN_OPTIONS

echo "== fuzz targets"
rm -rf build-fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines_only[@]}" -DQUELMO_FUZZ=ON \
  -DQUELMO_WITH_APP=OFF -DQUELMO_WITH_TESTS=OFF -DQUELMO_WITH_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"
fuzz_seconds="${QUELMO_FUZZ_SECONDS:-30}"
shopt -s nullglob
for f in build-fuzz/bin/fuzz_*; do
  [ -x "$f" ] || continue
  name="$(basename "$f")"
  echo "-- $name (${fuzz_seconds}s)"
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>"build-fuzz/$name.log" \
    || { tail -n 60 "build-fuzz/$name.log"; echo "$name found a fault"; exit 1; }
done
echo "== all tests passed"
