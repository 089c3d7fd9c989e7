# Shared by the measuring scripts (sourced from the source folder): the simulator and the
# stopping of what a script started (scripts/sim-lib.sh), the programs a script needs, and the
# CPU time a process has used.
. scripts/sim-lib.sh

# bench_programs BUILD_DIR NAME...: sets each variable named (cli, sim, panel) to that program of
# the build, then ends the script with "missing FILE" unless each one is executable.
bench_programs() {
  local build=$1 name
  shift
  for name in "$@"; do
    case "$name" in
      cli) cli=$build/tools/dravolin-cli/dravolin-cli ;;
      sim) sim=$build/tools/dravolin-sim/dravolin-sim ;;
      panel) panel=$build/app/dravolin-panel ;;
    esac
  done
  for name in "$@"; do [ -x "${!name}" ] || { echo "missing ${!name}" >&2; exit 1; }; done
}

# cpu_ticks PID: the user and system CPU time the process has used, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
