#!/usr/bin/env bash
# Whole-process cost of `gradient -g`, beside a floor program of our own and
# the tools a user would otherwise pick to write a 512 x 512 gradient BMP.
#
#   bench/end_to_end.sh [--runs N] [BUILD_DIR]
#
# BUILD_DIR (default build-bench) must hold a build configured with
# -DGRADIENT_BUILD_BENCHMARKS=ON: the script runs BUILD_DIR/gradient and
# BUILD_DIR/bench/floor_program. ImageMagick and netpbm are compared when they
# are installed and skipped, with a note, when not. Each program runs in a
# temporary directory of its own; the programs take turns in rounds so that a
# drift of the machine's speed hits all of them alike.
#
# Prints a Markdown table: median wall time over all runs, the ratio to the
# floor program, peak resident memory (/usr/bin/time -f %M) and the number of
# write system calls on the output file (strace). Wall times come from
# hyperfine when it is installed and from a plain loop otherwise; the columns
# whose tool is missing read "n/a".
set -euo pipefail

runs=300
rounds=10
build=build-bench
while (($#)); do
  case "$1" in
    --runs)
      runs="${2:?--runs needs a number}"
      shift 2
      ;;
    -h | --help)
      sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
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
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "end_to_end.sh: --runs needs a positive whole number, not '$runs'" >&2
  exit 2
fi
((rounds > runs)) && rounds=$runs
per_round=$(((runs + rounds - 1) / rounds))

if [[ ! -d "$build" ]]; then
  echo "end_to_end.sh: no build directory '$build'" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
for binary in "$build/gradient" "$build/bench/floor_program"; do
  if [[ ! -x "$binary" ]]; then
    echo "end_to_end.sh: $binary is missing; configure with -DGRADIENT_BUILD_BENCHMARKS=ON and build" >&2
    exit 2
  fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
notes=()

# The programs, in table order: a label, the command (one string, words
# separated by blanks) and the file it writes in its working directory.
labels=()
commands=()
outputs=()
add() {
  labels+=("$1")
  commands+=("$2")
  outputs+=("$3")
}

add "floor (bench/floor_program)" "$build/bench/floor_program" gradient.bmp
# The floor plus fresh memory of the lattice's size: what no implementation of
# the command can go below, since the lattice must exist.
add "floor + lattice memory (floor_program --lattice-memory)" \
  "$build/bench/floor_program --lattice-memory" gradient.bmp
add "gradient -g" "$build/gradient -g" gradient.bmp

# Debian's convert is ImageMagick 6; a newer install calls itself magick.
imagemagick=""
for candidate in magick convert-im6.q16 convert; do
  if command -v "$candidate" >/dev/null; then
    imagemagick=$(command -v "$candidate")
    break
  fi
done
if [[ -n "$imagemagick" ]]; then
  add "ImageMagick ($(basename "$imagemagick"))" \
    "$imagemagick -size 512x512 gradient:red-blue -type TrueColor BMP3:out.bmp" out.bmp
else
  notes+=("ImageMagick skipped: neither magick nor convert is installed (apt-get install imagemagick).")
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
  if [[ ! -s "$scratch/$i/${outputs[$i]}" ]]; then
    echo "end_to_end.sh: '${labels[$i]}' wrote no ${outputs[$i]}" >&2
    exit 1
  fi
done

# Wall times, in seconds, one per line in $scratch/$i.times.
if command -v hyperfine >/dev/null; then
  timer="hyperfine $(hyperfine --version | awk '{print $2}')"
  measure_round() {
    local i=$1
    (cd "$scratch/$i" && hyperfine -N --style none --warmup 3 --runs "$per_round" \
      --export-json "$scratch/$i.json" "${commands[$i]}" >/dev/null 2>"$scratch/$i.err") || {
      echo "end_to_end.sh: hyperfine failed on '${labels[$i]}':" >&2
      cat "$scratch/$i.err" >&2
      exit 1
    }
    # The "times" array of the export, one number per line.
    awk '/"times": \[/ {inside = 1; next} inside && /\]/ {inside = 0} inside {gsub(/[ ,]/, ""); print}' \
      "$scratch/$i.json" >>"$scratch/$i.times"
  }
else
  timer="a plain bash loop (hyperfine is not installed)"
  notes+=("Wall times from a bash loop: they include bash's fork and exec, so ratios are closer to 1 than hyperfine's.")
  measure_round() {
    local i=$1 k start end
    local -a words
    read -ra words <<<"${commands[$i]}"
    (
      cd "$scratch/$i"
      for ((k = 0; k < per_round; k++)); do
        start=$EPOCHREALTIME
        "${words[@]}" >/dev/null 2>&1 || exit 1
        end=$EPOCHREALTIME
        echo "$start $end"
      done
    ) >"$scratch/$i.pairs" || {
      echo "end_to_end.sh: '${labels[$i]}' failed while being timed" >&2
      exit 1
    }
    awk '{printf "%.6f\n", $2 - $1}' "$scratch/$i.pairs" >>"$scratch/$i.times"
  }
fi

for ((round = 0; round < rounds; round++)); do
  for ((i = 0; i < count; i++)); do
    measure_round "$i"
  done
done

median_ms() {
  sort -g "$1" | awk '{v[NR] = $1} END {
    if (NR == 0) { print "n/a"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f\n", m * 1000 }'
}

# Peak resident set size in KiB, the median of five runs.
peak_kib() {
  local i=$1 k
  local -a words
  read -ra words <<<"${commands[$i]}"
  for ((k = 0; k < 5; k++)); do
    (cd "$scratch/$i" && /usr/bin/time -f %M -o "$scratch/$i.rss" "${words[@]}" >/dev/null 2>&1)
    cat "$scratch/$i.rss"
  done | sort -n | sed -n 3p
}

# Write system calls whose descriptor is the output file; strace -y names it.
file_writes() {
  local i=$1 path
  local -a words
  read -ra words <<<"${commands[$i]}"
  path=$(cd "$scratch/$i" && pwd -P)/${outputs[$i]}
  (cd "$scratch/$i" && strace -f -y -qq -e trace=write,writev,pwrite64,pwritev,pwritev2 \
    -o "$scratch/$i.strace" "${words[@]}" >/dev/null 2>&1)
  grep -cF "<$path>," "$scratch/$i.strace" || true
}

if [[ -x /usr/bin/time ]]; then has_time=1; else has_time=0; fi
if [[ "$has_time" == 0 ]]; then notes+=("Peak memory not measured: /usr/bin/time is missing (apt-get install time)."); fi
if command -v strace >/dev/null; then has_strace=1; else has_strace=0; fi
if [[ "$has_strace" == 0 ]]; then notes+=("Write calls not counted: strace is missing (apt-get install strace)."); fi

floor_ms=$(median_ms "$scratch/0.times")
echo "| Program | Median wall time (ms) | Ratio to floor | Peak memory (KiB) | Writes to the file |"
echo "|---|---:|---:|---:|---:|"
for ((i = 0; i < count; i++)); do
  ms=$(median_ms "$scratch/$i.times")
  ratio=$(awk -v a="$ms" -v b="$floor_ms" 'BEGIN {printf "%.2f", a / b}')
  if ((has_time)); then rss=$(peak_kib "$i"); else rss="n/a"; fi
  if ((has_strace)); then writes=$(file_writes "$i"); else writes="n/a"; fi
  echo "| ${labels[$i]} | $ms | $ratio | $rss | $writes |"
done
echo
cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo 2>/dev/null || true)
echo "$(date -u +%Y-%m-%d), ${cpu:-unknown CPU}, $(nproc) CPUs, Linux $(uname -r);" \
  "$((per_round * rounds)) runs of each in $rounds alternating rounds, timed with $timer."
for note in "${notes[@]}"; do
  echo "Note: $note"
done
