#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process cost of `gradient -g`, beside a floor program of our own and
# the tools a user would otherwise pick to write a 512 x 512 gradient BMP.
#
#   bench/end_to_end.sh [--runs N] [--rounds R] [--before OTHER_BUILD_DIR] [BUILD_DIR]
#
# BUILD_DIR (default build-bench) must hold a build configured with
# -DGRADIENT_BUILD_BENCHMARKS=ON: the script runs BUILD_DIR/gradient,
# BUILD_DIR/bench/floor_program, BUILD_DIR/bench/empty_program, a static
# program that only starts and exits, whose ratio to the floor is the share of
# start-up in a run, and BUILD_DIR/bench/safe_floor_program, the least a
# replace that survives a crash costs (the same bytes to an O_TMPFILE file,
# fdatasync, linkat, rename over the picture, fsync of the directory).
# ImageMagick and netpbm are compared when they are installed and skipped,
# with a note, when not. Each program runs in a
# temporary directory of its own, N times in all (default 300) for each of two
# cases: its output file left by the previous run, and no output file (removed
# before each run, untimed). The programs and the cases take turns in R rounds
# (default 60), the programs in reverse order every other round, so that a
# drift of the machine's speed hits all of them alike; every ratio is the
# median over the rounds of that round's ratio of medians, given with the
# quartiles (Q1 - Q3) of those per-round ratios.
#
# Prints the command, the date, the machine, the build and the rounds, then a
# Markdown table: median wall time and ratio to the floor in both cases, peak
# resident memory and fresh pages (minor page faults) from GNU time, and the
# number of write system calls on files in the program's directory (strace).
# Wall times come from hyperfine when it is installed and from a plain loop
# otherwise; the columns whose tool is missing read "n/a".
#
# --before runs OTHER_BUILD_DIR/gradient too, in the same rounds: another
# version of the program (say, the last release built from a copy of its
# source) measured side by side with this one.
set -euo pipefail

invocation=("$0" "$@")
runs=300
rounds=60
build="build-bench"
before=""
while (($#)); do
  case "$1" in
    --runs)
      runs="${2:?--runs needs a number}"
      shift 2
      ;;
    --rounds)
      rounds="${2:?--rounds needs a number}"
      shift 2
      ;;
    --before)
      before="${2:?--before needs a build directory}"
      shift 2
      ;;
    -h | --help)
      sed -n '3,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*)
      echo "end_to_end.sh: unknown option $1" >&2
      exit 2
      ;;
    *)
      build="$1"
      shift
      ;;
  esac
done
for value in "$runs" "$rounds"; do
  if ! [[ "$value" =~ ^[1-9][0-9]*$ ]]; then
    echo "end_to_end.sh: --runs and --rounds need a positive whole number, not '$value'" >&2
    exit 2
  fi
done
((rounds > runs)) && rounds=$runs
per_round=$(((runs + rounds - 1) / rounds))

if [[ ! -d "$build" ]]; then
  echo "end_to_end.sh: no build directory '$build'" >&2
  exit 2
fi
shown_build=$build  # as given, for the header
build=$(cd "$build" && pwd)
for binary in "$build/gradient" "$build/bench/floor_program" "$build/bench/empty_program" \
  "$build/bench/safe_floor_program"; do
  if [[ ! -x "$binary" ]]; then
    echo "end_to_end.sh: $binary is missing; configure with -DGRADIENT_BUILD_BENCHMARKS=ON and build" >&2
    exit 2
  fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
notes=()

# The programs, in table order: a label, the command (one string, words
# separated by blanks) and the file it writes in its working directory ("-" for
# none).
labels=()
commands=()
outputs=()
add() {
  labels+=("$1")
  commands+=("$2")
  outputs+=("$3")
}

add "floor (bench/floor_program)" "$build/bench/floor_program" gradient.bmp
add "start-up alone (bench/empty_program)" "$build/bench/empty_program" -
add "safe replace floor (bench/safe_floor_program)" "$build/bench/safe_floor_program" gradient.bmp
safe_floor=2
add "gradient -g" "$build/gradient -g" gradient.bmp
gradient=3
if [[ -n "$before" ]]; then
  [[ -x "$before/gradient" ]] || { echo "end_to_end.sh: $before/gradient is missing" >&2; exit 2; }
  add "gradient -g before ($before)" "$(cd "$before" && pwd)/gradient -g" gradient.bmp
fi

# Debian's convert is ImageMagick 6; a newer install calls itself magick. A
# convert of another kind (GraphicsMagick's, a wrapper) does not say it is
# ImageMagick and is left alone.
imagemagick=""
for candidate in magick convert-im6.q16 convert; do
  if command -v "$candidate" >/dev/null && "$candidate" -version 2>/dev/null | grep -q ImageMagick; then
    imagemagick=$(command -v "$candidate")
    break
  fi
done
if [[ -n "$imagemagick" ]]; then
  add "ImageMagick ($(basename "$imagemagick"))" \
    "$imagemagick -size 512x512 gradient:red-blue -type TrueColor BMP3:out.bmp" out.bmp
else
  notes+=("ImageMagick skipped: no magick or convert on the PATH is ImageMagick (apt-get install imagemagick).")
fi

if command -v pamgradient >/dev/null && command -v ppmtobmp >/dev/null; then
  # A pipeline needs a shell; its start-up is part of what a user pays.
  pipeline="$scratch/netpbm.sh"
  echo 'pamgradient red green blue white 512 512 | ppmtobmp -bpp=24 > out.bmp 2>/dev/null' >"$pipeline"
  add "netpbm (pamgradient, ppmtobmp)" "sh $pipeline" out.bmp
else
  notes+=("netpbm skipped: pamgradient or ppmtobmp is not installed (apt-get install netpbm).")
fi

count=${#labels[@]}
for ((i = 0; i < count; i++)); do
  mkdir "$scratch/$i"
done

# The two cases: the previous run's file is there to be replaced, or it is not.
cases=(existing none)

# The untimed step before each run of program $1 in case $2, as a command.
prepare_for() {
  if [[ "$2" == none ]]; then
    echo "rm -f $scratch/$1/${outputs[$1]}"
  else
    echo "true"  # the same pause between runs in both cases
  fi
}

# Runs program $1 once in its directory, output discarded; fails loudly.
run_once() {
  local i=$1
  local -a words
  read -ra words <<<"${commands[$i]}"
  (cd "$scratch/$i" && "${words[@]}" >/dev/null 2>"$scratch/$i.err") || {
    echo "end_to_end.sh: '${labels[$i]}' failed:" >&2
    cat "$scratch/$i.err" >&2
    exit 1
  }
}

# Every program must produce its file before anything is measured.
for ((i = 0; i < count; i++)); do
  run_once "$i"
  if [[ "${outputs[$i]}" != - && ! -s "$scratch/$i/${outputs[$i]}" ]]; then
    echo "end_to_end.sh: '${labels[$i]}' wrote no ${outputs[$i]}" >&2
    exit 1
  fi
done

# Wall times of program $1 in case $2 during round $3, in seconds, one per line
# in $scratch/times.$2.$1.$3.
if command -v hyperfine >/dev/null; then
  timer="hyperfine $(hyperfine --version | awk '{print $2}')"
  measure_round() {
    local i=$1 mode=$2 round=$3
    (cd "$scratch/$i" && hyperfine -N --style none --warmup 1 --runs "$per_round" \
      --prepare "$(prepare_for "$i" "$mode")" \
      --export-json "$scratch/$i.json" "${commands[$i]}" >/dev/null 2>"$scratch/$i.err") || {
      echo "end_to_end.sh: hyperfine failed on '${labels[$i]}':" >&2
      cat "$scratch/$i.err" >&2
      exit 1
    }
    # The "times" array of the export, one number per line.
    awk '/"times": \[/ {inside = 1; next} inside && /\]/ {inside = 0} inside {gsub(/[ ,]/, ""); print}' \
      "$scratch/$i.json" >"$scratch/times.$mode.$i.$round"
  }
else
  timer="a plain bash loop (hyperfine is not installed)"
  notes+=("Wall times from a bash loop: they include bash's fork and exec, so ratios are closer to 1 than hyperfine's.")
  measure_round() {
    local i=$1 mode=$2 round=$3 k start end
    local -a words prepare
    read -ra words <<<"${commands[$i]}"
    read -ra prepare <<<"$(prepare_for "$i" "$mode")"
    (
      cd "$scratch/$i"
      for ((k = 0; k < per_round; k++)); do
        "${prepare[@]}"
        start=$EPOCHREALTIME
        "${words[@]}" >/dev/null 2>&1 || exit 1
        end=$EPOCHREALTIME
        echo "$start $end"
      done
    ) >"$scratch/$i.pairs" || {
      echo "end_to_end.sh: '${labels[$i]}' failed while being timed" >&2
      exit 1
    }
    awk '{printf "%.6f\n", $2 - $1}' "$scratch/$i.pairs" >"$scratch/times.$mode.$i.$round"
  }
fi

# Odd rounds run the programs in reverse order, so that of any two each goes
# first as often as the other.
for ((round = 0; round < rounds; round++)); do
  for mode in "${cases[@]}"; do
    for ((k = 0; k < count; k++)); do
      if ((round % 2)); then i=$((count - 1 - k)); else i=$k; fi
      measure_round "$i" "$mode" "$round"
    done
  done
done

# The quantiles at the fractions $@ of the numbers on standard input, one per
# line, by linear interpolation between the closest ranks (type 7, as
# benchmark_pairs.py computes them); "n/a" when there are no numbers.
quantiles() {
  sort -g | awk -v fractions="$*" '{v[NR] = $1} END {
    n = split(fractions, f, " ")
    for (k = 1; k <= n; k++) {
      if (NR == 0) { print "n/a"; continue }
      position = 1 + f[k] * (NR - 1)
      low = int(position)
      high = (low < NR) ? low + 1 : low
      print v[low] + (v[high] - v[low]) * (position - low)
    } }'
}

median() {
  quantiles 0.5
}

# Median wall time in ms of program $1 in case $2, over all its runs.
median_ms() {
  cat "$scratch"/times."$2"."$1".* | median | awk '{printf "%.2f", $1 * 1000}'
}

# The rounds' ratios (program $1's median) / (program $2's median) in case $3,
# summed up as "median | Q1 – Q3" (with $4 as the separator instead of " | ").
ratio() {
  local a=$1 b=$2 mode=$3 separator=${4:- | } round ma mb
  for ((round = 0; round < rounds; round++)); do
    ma=$(median <"$scratch/times.$mode.$a.$round")
    mb=$(median <"$scratch/times.$mode.$b.$round")
    awk -v a="$ma" -v b="$mb" 'BEGIN {print a / b}'
  done | quantiles 0.5 0.25 0.75 |
    awk -v separator="$separator" '{q[NR] = sprintf("%.2f", $1)}
      END {printf "%s%s%s – %s", q[1], separator, q[2], q[3]}'
}

# Peak resident set size in KiB and minor page faults (each a fresh page the
# process touched), the medians of five runs with the previous file present.
peak_and_faults() {
  local i=$1 k
  local -a words
  read -ra words <<<"${commands[$i]}"
  for ((k = 0; k < 5; k++)); do
    (cd "$scratch/$i" && /usr/bin/time -f "%M %R" -o "$scratch/$i.rss" "${words[@]}" >/dev/null 2>&1)
    tail -n 1 "$scratch/$i.rss"
  done >"$scratch/$i.usage"
  echo "$(awk '{print $1}' "$scratch/$i.usage" | median) | $(awk '{print $2}' "$scratch/$i.usage" | median)"
}

# Write system calls on files in the program's directory (the output, or a
# temporary file renamed over it); strace -y names each descriptor's file.
file_writes() {
  local i=$1 dir
  local -a words
  read -ra words <<<"${commands[$i]}"
  dir=$(cd "$scratch/$i" && pwd -P)
  (cd "$scratch/$i" && strace -f -y -qq -e trace=write,writev,pwrite64,pwritev,pwritev2 \
    -o "$scratch/$i.strace" "${words[@]}" >/dev/null 2>&1)
  grep -cF "<$dir/" "$scratch/$i.strace" || true
}

if [[ -x /usr/bin/time ]]; then has_time=1; else has_time=0; fi
if [[ "$has_time" == 0 ]]; then notes+=("Peak memory and page faults not measured: /usr/bin/time is missing (apt-get install time)."); fi
if command -v strace >/dev/null; then has_strace=1; else has_strace=0; fi
if [[ "$has_strace" == 0 ]]; then notes+=("Write calls not counted: strace is missing (apt-get install strace)."); fi

bash "$(dirname "$0")/run_header.sh" "$shown_build" "${invocation[@]}"
echo "- Rounds: $rounds alternating rounds, $((per_round * rounds)) runs of each program in each" \
  "case, timed with $timer"
echo
echo "| Program | Existing file: median (ms) | Ratio to floor | Q1 – Q3 | No file: median (ms) | Ratio to floor | Q1 – Q3 | Peak RSS (KiB) | Fresh pages (minor faults) | Writes to files |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for ((i = 0; i < count; i++)); do
  row="| ${labels[$i]}"
  for mode in "${cases[@]}"; do
    row+=" | $(median_ms "$i" "$mode") | $(ratio "$i" 0 "$mode")"
  done
  if ((has_time)); then row+=" | $(peak_and_faults "$i")"; else row+=" | n/a | n/a"; fi
  if ((has_strace)); then row+=" | $(file_writes "$i")"; else row+=" | n/a"; fi
  echo "$row |"
done
echo
for mode in "${cases[@]}"; do
  echo "gradient -g / safe replace floor, case '$mode': $(ratio "$gradient" "$safe_floor" "$mode" \
    " (Q1 – Q3 ")), the median of $rounds per-round ratios."
done
for ((i = gradient + 1; i < count; i++)); do
  with=$(ratio "$i" "$gradient" existing " (Q1 – Q3 ")
  without=$(ratio "$i" "$gradient" none " (Q1 – Q3 ")
  echo "gradient -g is $with) times as fast as ${labels[$i]} with an existing file, $without)" \
    "times without one."
done
if [[ -n "$before" ]]; then
  for mode in "${cases[@]}"; do
    echo "gradient -g / before, case '$mode': $(ratio "$gradient" $((gradient + 1)) "$mode" \
      " (Q1 – Q3 ")), the median of $rounds per-round ratios."
  done
fi
for note in "${notes[@]}"; do
  echo "- Note: $note"
done
