#!/bin/bash
# run_fuzzer.sh BINARY CASES_DIR WORK_DIR SECONDS [fresh]
# Replays every checked-in input of CASES_DIR (seeds/ and regressions/) and the corpus in
# WORK_DIR/corpus, then fuzzes for SECONDS with fresh inputs. New inputs go to
# WORK_DIR/corpus, kept between runs unless "fresh" empties it first; a finding goes to
# WORK_DIR/finding-*. A crash, a leak, a hang longer than -timeout or memory
# beyond -rss_limit_mb fails the run. Each run draws a random seed, which the log's
# "Seed:" line gives; FUZZ_SEED=N repeats a run's inputs. With FUZZ_LOG set, one line per
# run is appended there: target, seconds, seed, result.
set -u
binary=$1 cases=$2 work=$3 seconds=$4 fresh=${5:-}
name=$(basename "$cases")
[ "$fresh" = fresh ] && rm -rf "$work/corpus"
mkdir -p "$work/corpus"
dirs=("$work/corpus")
for d in "$cases/seeds" "$cases/regressions"; do
  [ -d "$d" ] && dirs+=("$d")
done
seed=()
[ -n "${FUZZ_SEED:-}" ] && seed=(-seed="$FUZZ_SEED")
start=$(date +%s)
"$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 "${seed[@]}" \
  -artifact_prefix="$work/finding-" "${dirs[@]}" >"$work/last.log" 2>&1
status=$?
end=$(date +%s)
if [ -n "${FUZZ_LOG:-}" ]; then
  used=$(sed -n 's/^INFO: Seed: \([0-9]*\).*/\1/p' "$work/last.log" | head -n 1)
  echo "$(date -u +%FT%TZ) $name $((end - start))s seed=${used:-unknown} $([ $status -eq 0 ] && echo ok || echo "FINDING(status $status)")" >>"$FUZZ_LOG"
fi
if [ $status -ne 0 ]; then
  tail -n 80 "$work/last.log"
  echo "fuzz target $name failed; the input is in $work/finding-*" >&2
else
  tail -n 12 "$work/last.log"
fi
exit $status
