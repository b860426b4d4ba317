#!/usr/bin/env bash
# Runs the benchmarks and summarises PNG encoding against libpng at its
# defaults: speed ratio (wall time) and size ratio on the 4K desktop fixture
# and a 1280x720 crop of it. Exits non-zero when the targets (at least 4x
# faster, at most 1.10x the size) are missed.
#
#   scripts/run-bench.sh [build-dir]
#   LUMIVORA_BENCH_ALL=1 scripts/run-bench.sh build   # every candidate encoder too
#   LUMIVORA_BENCH_REPETITIONS=9 ...                  # more runs per benchmark (default 5)
set -euo pipefail

build_dir=${1:-build}
png_bench="$build_dir/bench/png_bench"
capture_bench="$build_dir/bench/capture_bench"
repetitions=${LUMIVORA_BENCH_REPETITIONS:-5}

if [ ! -x "$png_bench" ]; then
  echo "No $png_bench: build first (make build)." >&2
  exit 1
fi

filter='^(libpng_default|lumivora|ref/libdeflate_l1_raw)/'
if [ "${LUMIVORA_BENCH_ALL:-0}" = 1 ]; then
  filter='.'
fi

json="$build_dir/png_bench.json"
# Medians of several runs: other work on the machine shows up as outliers.
"$png_bench" --benchmark_filter="$filter" \
  --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json

# The capture benchmark starts its own X server and speaks for itself; it
# runs first so that the PNG summary ends the output.
status=0
if [ -x "$capture_bench" ]; then
  echo
  "$capture_bench" || status=$?
fi

# One Wayland output's capture against grim, in a headless sway.
if [ -x "$build_dir/bench/wayland_capture_probe" ]; then
  echo
  /usr/bin/python3 "$(dirname "$0")/../bench/wayland_capture.py" "$build_dir/bench/wayland_capture_probe" || status=$?
fi

# The Recent Captures page over a long and a short history.
if [ -x "$build_dir/bench/history_open" ]; then
  echo
  "$build_dir/bench/history_open" 2>/dev/null | grep -v -e '^Generating default settings' -e '^Directory ensured' \
    -e '^Opening recent captures' || status=$?
fi

python3 - "$json" <<'EOF' || status=$?
import json
import sys

with open(sys.argv[1]) as f:
    runs = json.load(f)["benchmarks"]

# name -> fixture -> (median wall ms, bytes)
results = {}
for run in runs:
    if run.get("aggregate_name") != "median":
        continue
    encoder, fixture = run["run_name"].split("/real_time")[0].rsplit("/", 1)
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
    results.setdefault(encoder, {})[fixture] = (run["real_time"] * scale, run["bytes"])

reference = results.get("libpng_default", {})
ours = results.get("lumivora", {})
if not reference or not ours:
    sys.exit("missing results for libpng_default or lumivora")

fixtures = sorted(reference, key=lambda name: name.startswith("crop"))

if len(results) > 2:
    print("\nAll encoders (median wall time; ratios against libpng_default):")
    print(f"{'encoder':<28}{'image':<17}{'time':>10}{'bytes':>11}{'speed':>9}{'size':>8}")
    for encoder in results:
        for fixture in fixtures:
            if fixture not in results[encoder]:
                continue
            ms, size = results[encoder][fixture]
            ref_ms, ref_size = reference[fixture]
            print(f"{encoder:<28}{fixture:<17}{ms:>8.1f}ms{size:>11.0f}{ref_ms / ms:>8.2f}x{size / ref_size:>7.3f}x")

print("\nPNG encoding, lumivora vs libpng defaults (median wall time):")
print(f"{'image':<17}{'libpng':>10}{'lumivora':>10}{'speed':>9}{'libpng B':>11}{'ours B':>10}{'size':>8}")
met = True
for fixture in fixtures:
    ref_ms, ref_size = reference[fixture]
    ms, size = ours[fixture]
    speed, ratio = ref_ms / ms, size / ref_size
    met = met and speed >= 4.0 and ratio <= 1.10
    print(f"{fixture:<17}{ref_ms:>8.1f}ms{ms:>8.1f}ms{speed:>8.2f}x{ref_size:>11.0f}{size:>10.0f}{ratio:>7.3f}x")
print("targets (>= 4x faster, <= 1.10x size):", "met" if met else "NOT MET")
sys.exit(0 if met else 2)
EOF

# The overlay against its peer: trigger → painted overlay raced against
# Flameshot, and the idle footprint beside Flameshot's daemon, both on a 4K
# desktop. Flameshot comes from Debian, installed here on first use.
if [ -x "$build_dir/bench/overlay_probe" ] && [ -x "$build_dir/native/lumivora" ]; then
  if ! command -v flameshot >/dev/null; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends flameshot >/dev/null
  fi
  echo
  /usr/bin/python3 bench/overlay_latency.py "$build_dir/native/lumivora" \
    "$build_dir/tests/e2e/e2e_show_image" "$build_dir/bench/overlay_probe" 7 || status=$?
  echo
  /usr/bin/python3 bench/idle_memory.py "$build_dir/native/lumivora" \
    "$build_dir/tests/e2e/e2e_show_image" "$build_dir/bench/webkit_floor" || status=$?
fi

exit "$status"
