# Shared by the scripts that run dravolin-sim (sourced by bash): the simulator started on a
# pseudo-terminal of its own and stopped again, its control socket, and any other process a
# script started stopped by its pid. Only what the script itself started is ever signalled.
#
#   . scripts/sim-lib.sh
#   cleanup() { stop_pid "$other_pid"; sim_stop; rm -rf "$work"; }
#   trap cleanup EXIT INT TERM
#   sim_start "$sim" "$work" "$work/m3" --control "$work/control.sock" || exit 1

sim_pid=""

# stop_pid PID: ends the process if it still runs (SIGTERM) and reaps it; an empty PID does
# nothing.
stop_pid() {
  local p=$1
  if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  fi
}

# sim_start SIM WORK LINK [OPTION...]: starts SIM --link LINK with the options in the
# background, its output in WORK/sim.out and WORK/sim.err, its input from $sim_input (/dev/null
# unless set), and sets sim_pid. Returns once the simulator says "ready" (its link, and its
# control socket when it has one, are there then): 0; 1 when it ended first; 2 when it is not
# ready after $sim_wait seconds (5 unless set).
sim_start() {
  local sim=$1 work=$2 link=$3
  shift 3
  # Emptied first: a "ready" left by an earlier simulator must not count.
  : >"$work/sim.out"
  "$sim" --link "$link" "$@" <"${sim_input:-/dev/null}" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  local tries=$((${sim_wait:-5} * 20)) i
  for ((i = 0; i < tries; ++i)); do
    grep -q '^ready' "$work/sim.out" && return 0
    kill -0 "$sim_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 2
}

# sim_stop: stops the simulator that sim_start started and forgets it; nothing when none runs
# (so a trap may call it at any time).
sim_stop() {
  stop_pid "$sim_pid"
  sim_pid=""
}

# sim_command SOCKET LINE: sends one control command to the simulator's control socket and
# prints its answer; fails unless the answer is "ok ...".
sim_command() {
  local answer
  answer=$(printf '%s\n' "$2" | socat - "UNIX-CONNECT:$1")
  printf '%s\n' "$answer"
  case "$answer" in ok*) return 0 ;; *) return 1 ;; esac
}
