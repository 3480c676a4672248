# Sourced by the NAT-matrix benchmarks, run from the project root: the pairs,
# the checks before a run, and one test process per pair.

# Every pair of the matrix test programs (app NAT x nas NAT, then a
# symmetric home towards an open host and two hosts on one LAN).
MATRIX_PAIRS="full_x_full full_x_restricted full_x_port full_x_sym restricted_x_full restricted_x_restricted
restricted_x_port restricted_x_sym port_x_full port_x_restricted port_x_port port_x_sym sym_x_full
sym_x_restricted sym_x_port sym_x_sym sym_x_open shared_lan"

# matrix_prepare NAME PROGRAM PACKAGES TOOL...: without root prints that NAME
# is skipped and exits 0; a missing tool (PACKAGES names what scripts/setup
# installs) or test program exits 1. Sets work, a folder removed at exit.
matrix_prepare() {
  local name=$1 program=$2 packages=$3
  shift 3
  if [ "$(id -u)" != 0 ]; then
    echo "skipped: $name needs root (network namespaces)"
    exit 0
  fi
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "bench: $tool missing (scripts/setup installs $packages)" >&2
      exit 1
    }
  done
  [ -x "$program" ] || { echo "bench: $program missing (build first)" >&2; exit 1; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
}

# matrix_run PROGRAM PARALLEL FILTER ENV: PROGRAM once per pair of $pairs,
# PARALLEL at a time, with --gtest_filter=FILTER/<pair> and the environment
# ENV ("NAME=value ...", where {} stands for the pair); its output goes to
# $work/<pair>.log.
matrix_run() {
  local program=$1 parallel=$2 filter=$3 env=$4
  echo "load: $(uptime)"
  for pair in $pairs; do echo "$pair"; done |
    xargs -P "$parallel" -I{} sh -c "$env"' "$0" --gtest_filter="'"$filter"'/{}" >'"$work"'/{}.log 2>&1 ||
      echo "{}: test failed (see log)" >&2' "$program"
  echo "load: $(uptime)"
}
