#!/usr/bin/env bash
# The main job of `make run`: qvdrive on the bundled data. A Poisson model with classification
# effects, a Poisson model with two smooth terms (its component plots), and a surface in two
# covariates. Tables print with at most 12 rows each; every table is saved whole as CSV and
# JSON. Each fit says plainly whether the engine could fit it; the exit status is the first
# failure's (0 when all fitted).
set -u
build=${1:-build}
out=${2:-$build/run}
q="$build/tools/driver/qvdrive"
data="$(cd "$(dirname "$0")/../data" && pwd)"
rm -rf "$out"
mkdir -p "$out"
status=0
fit() {
  local title=$1
  shift
  echo "================================================================"
  echo "== $title"
  echo "== qvdrive fit $*"
  echo "================================================================"
  "$q" fit "$@" --max-rows 12
  local rc=$?
  if [ $rc -eq 0 ]; then
    echo "-- fitted."
  elif [ $rc -eq 3 ]; then
    echo "-- NOT FITTED: the engine could not fit this model (exit 3); above is what it delivered."
  else
    echo "-- NOT RUN: qvdrive refused the input (exit $rc)."
  fi
  [ $status -eq 0 ] && status=$rc
  echo
}
fit "Poisson counts of warp breaks by wool and tension" \
  "$data/warpbreaks.csv" --model "breaks ~ wool + tension + wool:tension" --dist poisson \
  --out "$out/warpbreaks"
fit "Poisson counts of reporting stations, smooth in magnitude and depth" \
  "$data/quakes.csv" --model "stations ~ s(mag) + s(depth)" --dist poisson \
  --out "$out/quakes" --plots "$out/quakes/plots"
fit "The Maunga Whau surface, smooth in east and north" \
  "$data/volcano.csv" --model "height ~ s(east, north, k = 100)" \
  --out "$out/volcano" --plots "$out/volcano/plots"
echo "Tables (CSV, tables.json) and plots (PNG, SVG, CSV) are under $out."
exit $status
