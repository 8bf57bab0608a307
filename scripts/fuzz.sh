#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them.
#
#   scripts/fuzz.sh [seconds-per-target]   fuzz each target for that long
#                                          (default 60), starting from a
#                                          scratch copy of its seed corpus
#                                          and of its saved regressions
#   scripts/fuzz.sh --replay               run each target once over its
#                                          corpus and regressions only
#
# Prints one line per target and exits non-zero when any target finds
# something (crash, sanitizer report, leak, broken property, time-out).
# The inputs that did it are kept under build-fuzz/findings/<target>/; a
# finding worth keeping goes to fuzz/regressions/<target>/.
#
# Environment: FUZZ_BUILD (build folder, default build-fuzz), FUZZ_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fuzz
seconds=60
case "${1:-}" in
  --replay) mode=replay ;;
  "") ;;
  *[!0-9]*|0)
    echo "usage: scripts/fuzz.sh [seconds-per-target] | --replay" >&2
    exit 2 ;;
  *) seconds=$1 ;;
esac

BUILD=${FUZZ_BUILD:-build-fuzz}
JOBS=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}

# ---- toolchain: clang 14 and its libFuzzer runtime ----
# libFuzzer and the sanitizer runtimes come with Debian's libclang-rt-14-dev;
# scripts/deps.sh installs what is missing when run as root, or says what to
# install.
KV_EXTRA_PKGS="clang-14 libclang-rt-14-dev" scripts/deps.sh
CXX_FUZZ=""
for c in clang++-14 clang++; do
  if command -v "$c" >/dev/null 2>&1; then CXX_FUZZ=$(command -v "$c"); break; fi
done
if [ -z "$CXX_FUZZ" ]; then
  echo "clang++ not found: install clang-14 and libclang-rt-14-dev" >&2
  exit 1
fi
fuzzer_rt=$("$CXX_FUZZ" -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null || true)
if [ ! -f "$fuzzer_rt" ] && ! echo 'int LLVMFuzzerTestOneInput(const char*,long){return 0;}' |
    "$CXX_FUZZ" -x c++ -fsanitize=fuzzer - -o /dev/null 2>/dev/null; then
  echo "the libFuzzer runtime is missing: install libclang-rt-14-dev" >&2
  exit 1
fi

# ---- build ----
cmake -S fuzz -B "$BUILD" -DCMAKE_CXX_COMPILER="$CXX_FUZZ" >/dev/null
cmake --build "$BUILD" -j "$JOBS" >/dev/null
mapfile -t targets < "$BUILD/targets.txt"

# ---- run ----
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
findings_root="$BUILD/findings"
[ "$mode" = replay ] || rm -rf "$findings_root"
total_findings=0

# The inputs a target starts from: its seeds and its saved regressions.
inputs_of() {
  local t=$1 d
  for d in "fuzz/corpus/$t" "fuzz/regressions/$t"; do
    [ -d "$d" ] && find "$d" -type f ! -name '.*' | sort
  done
  return 0
}

# Per-target options: the server stream target gets room for several whole
# messages, the image file target for files of a few hundred records or an
# ELF file made by ld.
options_of() {
  case "$1" in
    fuzz_zs_recv) echo "-max_len=16384" ;;
    fuzz_image_formats) echo "-max_len=16384" ;;
    *) echo "" ;;
  esac
}

if [ "$mode" = replay ]; then
  printf '%-18s %8s  %s\n' target inputs result
  for t in "${targets[@]}"; do
    mapfile -t files < <(inputs_of "$t")
    if [ ${#files[@]} -eq 0 ]; then
      printf '%-18s %8d  %s\n' "$t" 0 "no inputs"
      continue
    fi
    log="$scratch/$t.log"
    if "$BUILD/$t" -runs=1 "${files[@]}" >"$log" 2>&1; then
      printf '%-18s %8d  %s\n' "$t" "${#files[@]}" ok
    else
      printf '%-18s %8d  %s\n' "$t" "${#files[@]}" FAILED
      # The input that failed, then what was reported.
      { grep -E '^Running:' "$log" | tail -n 1
        grep -E 'ERROR|FUZZ_|runtime error|SUMMARY' "$log" | head -n 6; } | sed 's/^/    /'
      total_findings=$((total_findings + 1))
    fi
  done
  echo "replay: $(( ${#targets[@]} - total_findings )) passed, $total_findings failed"
  [ "$total_findings" -eq 0 ] || exit 1
  exit 0
fi

printf '%-18s %12s %9s %7s %-26s %s\n' target executions exec/s time "new coverage" findings
failed_targets=0
for t in "${targets[@]}"; do
  corpus="$scratch/corpus-$t"
  artifacts="$scratch/artifacts-$t"
  mkdir -p "$corpus" "$artifacts"
  while IFS= read -r f; do
    cp "$f" "$corpus/"
  done < <(inputs_of "$t")
  log="$scratch/$t.log"
  start=$(date +%s)
  set +e
  # shellcheck disable=SC2046
  "$BUILD/$t" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" $(options_of "$t") >"$log" 2>&1
  rc=$?
  set -e
  elapsed=$(( $(date +%s) - start ))

  # A run that stops on a seed has no statistics: the fields stay "?".
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  units=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -n 1)
  cov0=$(sed -n 's/.*INITED.* cov: \([0-9]*\).*/\1/p' "$log" | head -n 1)
  cov1=$(sed -n 's/^#[0-9].* cov: \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  found=$(find "$artifacts" -type f | wc -l)
  if [ "$rc" -ne 0 ] && [ "$found" -eq 0 ]; then
    found=1 # ended badly without writing an input
  fi
  printf '%-18s %12s %9s %6ss %-26s %s\n' "$t" "${execs:-?}" "${rate:-?}" "$elapsed" \
    "edges ${cov0:-?}->${cov1:-${cov0:-?}}, +${units:-0} inputs" "$found"
  if [ "$found" -gt 0 ]; then
    failed_targets=$((failed_targets + 1))
    total_findings=$((total_findings + found))
    mkdir -p "$findings_root/$t"
    cp "$artifacts"/* "$findings_root/$t/" 2>/dev/null || true
    cp "$log" "$findings_root/$t/fuzz.log"
    { grep -E 'ERROR|FUZZ_|runtime error|SUMMARY|Test unit written' "$log" || true; } |
      head -n 8 | sed 's/^/    /'
  fi
done

echo "fuzz: $(( ${#targets[@]} - failed_targets )) passed, $failed_targets failed"
if [ "$total_findings" -gt 0 ]; then
  echo "fuzz: $total_findings finding(s); inputs and logs in $findings_root/" >&2
  exit 1
fi
