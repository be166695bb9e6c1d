#!/usr/bin/env bash
# Runs one fuzz target for a while from its seeds:
#   run_fuzz.sh TARGET SEEDS SECONDS
# With SECONDS 0 it only runs every seed once.
# New inputs go to a scratch directory beside the target, so the seeds in the
# repository change only by hand. A finding is kept there as crash-* (or
# leak-*, timeout-*) and the run fails.
set -euo pipefail
target=$1 seeds=$2 seconds=$3
work="$(dirname "$target")/$(basename "$target").run"
mkdir -p "$work/corpus"
cd "$work"
if [ "$seconds" = 0 ]; then
  exec "$target" -runs=0 -timeout=10 -rss_limit_mb=2048 "$seeds"
fi
exec "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
