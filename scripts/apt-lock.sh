# apt_get ARGS...: apt-get that waits for the package locks when another apt-get or dpkg holds
# them (a fresh machine often runs one at boot). It says so once on standard error, retries
# every QH7_APT_LOCK_POLL seconds (3) and gives up after QH7_APT_LOCK_WAIT seconds (600) with
# apt-get's own error and status. Any other failure of apt-get is passed on at once.
apt_get() {
  local wait=${QH7_APT_LOCK_WAIT:-600} poll=${QH7_APT_LOCK_POLL:-3}
  local start=$SECONDS said="" err rc
  err=$(mktemp)
  while :; do
    rc=0
    apt-get "$@" 2>"$err" || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -qiE 'could not get lock|unable to acquire the dpkg frontend lock|unable to lock' "$err"; then
      cat "$err" >&2
      rm -f "$err"
      return "$rc"
    fi
    if [ $((SECONDS - start)) -ge "$wait" ]; then
      cat "$err" >&2
      rm -f "$err"
      echo "setup: the package lock is still held after ${wait} s; giving up" >&2
      return "$rc"
    fi
    if [ -z "$said" ]; then
      echo "setup: another apt-get or dpkg holds the package lock; waiting for it (at most ${wait} s)" >&2
      said=1
    fi
    sleep "$poll"
  done
}
