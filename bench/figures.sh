#!/usr/bin/env bash
# Measures the tool's speed figures as a user meets them and prints one line
# per figure:
#   - ./rilvex info overhead over the built binary (median of repeated runs)
#   - one device start: instructions (callgrind) and GLOB_STA polls
#   - play of 1 h of 48 kHz stereo: wall time and peak memory of the whole
#     process, with --out, with --dac-out (each into a new file) and with no
#     output file; peak memory
#     of a 1 min play beside it shows whether memory grows with the stream
#   - instructions per second of audio: the DAC-only benchmark scenario inside
#     its timed region, and the tool's play with --out
#   - simulated playback, DAC hashing only: times real time (Google Benchmark)
# The machine's load is printed first: other work on the machine moves the
# wall times, the instruction counts stay. Callgrind figures need valgrind.
#
#   bench/figures.sh [quick]     quick: skip the 1 h plays
set -euo pipefail
cd "$(dirname "$0")/.."
build=${RILVEX_BUILD_DIR:-build}
tool="$build/tools/rilvex/rilvex"
bench="$build/bench/rilvex_bench"
work="$build/bench/figures"
mkdir -p "$work"
quick=${1:-}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
wall() {  # wall seconds of one run of "$@", output discarded
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s%N)
  echo "$(((t1 - t0) / 1000))"
}

# A 16-bit stereo 48 kHz WAV of the given seconds: one second of a fixed
# pseudo-random pattern repeated.
make_wav() {
  local seconds=$1 path=$2
  [ -f "$path" ] && return
  python3 - "$seconds" "$path" <<'EOF'
import struct, sys, wave
seconds, path = int(sys.argv[1]), sys.argv[2]
x = 0x12345678
frames = bytearray()
for _ in range(48000 * 2):
    x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
    frames += struct.pack('<h', ((x >> 16) & 0xFFFF) - 0x8000 >> 2)
with wave.open(path, 'wb') as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000)
    for _ in range(seconds):
        w.writeframesraw(frames)
EOF
}

echo "load: $(uptime | sed 's/.*load average: //')"

# --- ./rilvex info overhead
./rilvex info >/dev/null 2>&1  # settle the set-up once
for i in $(seq 15); do wall ./rilvex info; done | median >"$work/wrapped"
for i in $(seq 15); do wall "$tool" info; done | median >"$work/bare"
echo "info overhead: $((($(cat "$work/wrapped") - $(cat "$work/bare")) / 1000)) ms" \
     "(wrapper $(($(cat "$work/wrapped") / 1000)) ms, binary $(($(cat "$work/bare") / 1000)) ms, medians of 15)"

# --- callgrind: a start, and instructions per second of audio
if command -v valgrind >/dev/null; then
  ir() { grep -E '^(summary|totals):' "$1" | head -1 | awk '{print $2}'; }
  valgrind --tool=callgrind --callgrind-out-file="$work/start.cg" "$tool" info >/dev/null 2>&1
  "$tool" info --io-log "$work/start.csv" >/dev/null 2>&1
  accesses=$(awk -F, 'NR>1 {n += $7} END {print n+0}' "$work/start.csv")
  polls=$(awk -F, 'NR>1 && $2=="busmaster" && $3=="0x30" && $5=="read" {n += $7} END {print n+0}' "$work/start.csv")
  echo "start: $(ir "$work/start.cg") instructions for the whole info run;" \
       "$accesses register accesses, $polls of them GLOB_STA reads"

  valgrind --tool=callgrind --callgrind-out-file="$work/dac.cg" --toggle-collect='sim::Stream::Drain*' \
    "$bench" --benchmark_filter='BM_PlaybackRealTimeFactor/60/' >/dev/null 2>&1
  echo "DAC-only bench scenario: $(($(ir "$work/dac.cg") / 60)) instructions per second of audio"

  make_wav 60 "$work/min.wav"
  valgrind --tool=callgrind --callgrind-out-file="$work/out.cg" "$tool" play "$work/min.wav" \
    --out "$work/out.wav" >/dev/null 2>&1
  echo "play --out: $((($(ir "$work/out.cg") - $(ir "$work/start.cg")) / 60)) instructions per second of audio" \
       "(60 s play less one info run)"
else
  echo "callgrind figures: valgrind is not installed"
fi

# --- play of an hour
make_wav 60 "$work/min.wav"
rss() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }
echo "play 1 min --out: peak memory $(rss "$tool" play "$work/min.wav" --out "$work/out.wav") KiB"
if [ "$quick" != quick ]; then
  make_wav 3600 "$work/hour.wav"
  for out in --out --dac-out none; do
    args=("$tool" play "$work/hour.wav")
    [ "$out" != none ] && args+=("$out" "$work/out.wav")
    # Each play writes a new file: truncating the previous run's 691 MB
    # would time the file system freeing it, not the tool.
    rm -f "$work/out.wav"
    t0=$(date +%s%N)
    kib=$(rss "${args[@]}")
    t1=$(date +%s%N)
    ms=$(((t1 - t0) / 1000000))
    echo "play 1 h ${out}: ${ms} ms wall, $((3600000 / (ms > 0 ? ms : 1)))x real time, peak memory ${kib} KiB"
  done
  rm -f "$work/out.wav"
fi

# --- Google Benchmark figures
"$bench" --benchmark_filter='BM_PlaybackRealTimeFactor/3600/|BM_StartSingleCodec' \
  --benchmark_repetitions=1 2>/dev/null | grep -E '^BM_'
echo "load: $(uptime | sed 's/.*load average: //')"
