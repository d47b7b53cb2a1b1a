# Shared steps of ./tovel. Each component owns its own files under scripts/:
#   scripts/apt/<component>.txt   Debian packages it needs, one a line (# starts a comment)
#   scripts/compile/NN-<name>.sh  build steps, run in name order
#   scripts/test/NN-<name>.sh     test suites, run in name order; each one's exit status is its verdict
#   scripts/bench/NN-<name>.sh    benchmarks, run in name order
# npm dependencies: every package.json listed in scripts/npm-dirs.txt is installed with `npm ci`.

log() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }

# Installs the Debian packages that are missing; apt-get runs only when something is missing.
tovel_setup_apt() {
  local wanted missing=()
  wanted=$(cat "$TOVEL_ROOT"/scripts/apt/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
  for pkg in $wanted; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing Debian packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Runs `npm ci` in each listed folder whose lock file changed since the last install.
tovel_setup_npm() {
  local dir
  while read -r dir; do
    dir="${dir%%#*}"; dir="$(echo "$dir" | xargs)"
    [ -n "$dir" ] || continue
    [ -f "$TOVEL_ROOT/$dir/package-lock.json" ] || continue
    local stamp="$TOVEL_ROOT/$dir/node_modules/.tovel-lock-stamp"
    if [ -f "$stamp" ] && cmp -s "$stamp" "$TOVEL_ROOT/$dir/package-lock.json"; then
      continue
    fi
    log "npm ci in $dir"
    (cd "$TOVEL_ROOT/$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$TOVEL_ROOT/$dir/package-lock.json" "$stamp"
  done < "$TOVEL_ROOT/scripts/npm-dirs.txt"
}

tovel_setup() {
  tovel_setup_apt
  tovel_setup_npm
}

tovel_run_steps() {
  local kind="$1" step
  for step in "$TOVEL_ROOT"/scripts/"$kind"/*.sh; do
    [ -e "$step" ] || continue
    log "$kind: $(basename "$step" .sh)"
    bash "$step"
  done
}

tovel_build() { tovel_run_steps compile; }
tovel_bench() { tovel_run_steps bench; }

# Runs every suite, or only those whose names contain one of the given words, and ends with a
# closing line that counts the suites.
tovel_test() {
  local passed=0 failed=0 failures=() step name logs="$TOVEL_ROOT/build/test-logs"
  mkdir -p "$logs"
  for step in "$TOVEL_ROOT"/scripts/test/*.sh; do
    [ -e "$step" ] || continue
    name="$(basename "$step" .sh)"
    if [ $# -gt 0 ]; then
      local want=0 w
      for w in "$@"; do [[ "$name" == *"$w"* ]] && want=1; done
      [ $want = 1 ] || continue
    fi
    log "test: $name"
    local started=$SECONDS status=0
    # Each suite's output is also kept, so that the end of a long run can repeat why a suite
    # failed where a reader of only the last lines will see it.
    # With pipefail the pipeline's status is the suite's, since tee itself succeeds.
    bash "$step" 2>&1 | tee "$logs/$name.log" || status=$?
    if [ "$status" = 0 ]; then
      passed=$((passed + 1))
      log "test: $name passed ($((SECONDS - started)) s)"
    else
      failed=$((failed + 1)); failures+=("$name")
      log "test: $name FAILED ($((SECONDS - started)) s)"
    fi
  done
  for name in "${failures[@]}"; do
    log "the last lines of $name (all of it: $logs/$name.log)"
    tail -n 40 "$logs/$name.log" | sed 's/\x1b\[[0-9;]*m//g'
  done
  [ $failed -gt 0 ] && echo "failed suites: ${failures[*]}"
  echo "suites: $passed passed, $failed failed"
  [ $failed -eq 0 ]
}
