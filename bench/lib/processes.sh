# Shared by the measuring scripts (sourced): stopping what a script started, by its pid, and
# starting the simulator on a pseudo-terminal of its own.

# stop PID: ends the process if it still runs and reaps it; an empty PID does nothing.
stop() {
  local p=$1
  if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  fi
}

# start_sim WORK LINK [OPTION...]: $sim with --link LINK and the options, its output in
# WORK/sim.out and WORK/sim.err; sets sim_pid and returns once the link is there (5 s at most).
start_sim() {
  local work=$1 link=$2
  shift 2
  "$sim" --link "$link" "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 1 100); do [ -e "$link" ] && break; sleep 0.05; done
}
