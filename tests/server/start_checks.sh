#!/usr/bin/env bash
# What the server refuses, or warns about, at start: a second server on one
# store, a store it cannot write, a token file others can read; the token it
# shows (--show-admin-token). Each case:
# the exit status (or "runs") and a line its log must hold.
set -uo pipefail
: "${SERVER:?}"
work=$(mktemp -d /tmp/pelmora-start-checks-XXXXXX)
first=
cleanup() { [ -n "$first" ] && kill "$first" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
cd "$work" || exit 1
printf 'start-checks-token-0123456789\n' >token
chmod 600 token
failed=0

serve() { # DB [EXTRA...]: runs the server in the background, its log in DB.log
  local db=$1
  shift
  "$SERVER" --db "$db" --admin-token-file token --monitor-listen 127.0.0.1:0 --http-listen 127.0.0.1:0 "$@" \
    2>"$db.log" &
}
started() { for _ in $(seq 50); do grep -q " HTTP on " "$1" && return 0; sleep 0.1; done; return 1; }
expect() { # NAME STATUS LOG-TEXT STATUS-SEEN LOG-FILE
  if [ "$2" != "$4" ] || ! grep -qF -- "$3" "$5"; then
    echo "FAIL $1: status $4 (wanted $2); log:" >&2
    cat "$5" >&2
    failed=1
  else
    echo "ok $1"
  fi
}

# A second server on a store in use.
serve shared.db
first=$!
started shared.db.log || { echo "the first server did not start" >&2; exit 1; }
timeout 10 "$SERVER" --db shared.db --admin-token-file token --monitor-listen 127.0.0.1:0 \
  --http-listen 127.0.0.1:0 2>second.log
expect "second server on one store" 1 "is in use by another pelmora-server" $? second.log

# A token file others can read: warned about, and the server runs.
chmod 644 token
serve open-token.db
pid=$!
started open-token.db.log
kill "$pid" && wait "$pid"
expect "token readable by others" 0 "the token file token can be read by other users" $? open-token.db.log
chmod 600 token

# A store the server cannot write (a read-only mount; needs a mount namespace).
mkdir ro
serve ro-ok.db # a store made, then offered read-only
pid=$!
started ro-ok.db.log
kill "$pid" && wait "$pid"
cp ro-ok.db ro/
if unshare -m true 2>/dev/null; then
  unshare -m sh -c 'mount --bind ro ro && mount -o remount,bind,ro ro &&
    exec timeout 10 "$0" --db ro/ro-ok.db --admin-token-file token --monitor-listen 127.0.0.1:0 \
      --http-listen 127.0.0.1:0' "$SERVER" 2>readonly.log
  expect "read-only store" 1 "cannot be written" $? readonly.log
else
  echo "skipped read-only store: no mount namespace here"
fi
# --show-admin-token reads the token beside a SQLite store, also one a server holds.
timeout 10 "$SERVER" --show-admin-token --db shared.db >shown.log 2>&1
expect "no token yet to show" 1 "no admin token yet" $? shown.log
printf 'shown-token-0123456789\n' >shared.db.admin-token
timeout 10 "$SERVER" --show-admin-token --db shared.db >shown.log 2>&1
expect "token shown" 0 "shown-token-0123456789" $? shown.log

# A database URI libpq cannot read, its password in it (written, or
# percent-encoded): refused with libpq's reason, and the password is on
# none of standard output, standard error or the log.
for uri in 'postgresql://pelmora:Secret9pw@[::1/db' 'postgresql://pelmora:Secret%zz9pw@localhost/db' \
    'postgresql://pelmora:Secret%399pw@[::1/db' 'postgresql://pelmora@/db?host=/nonexistent&password=Secret9pw%zz'; do
  for how in copy show serve; do
    case $how in
      copy) timeout 10 "$SERVER" --copy-store ro-ok.db "$uri" >secret.log 2>&1 ;;
      show) timeout 10 "$SERVER" --show-admin-token --db "$uri" >secret.log 2>&1 ;;
      serve) timeout 10 "$SERVER" --db "$uri" --admin-token-file token --monitor-listen 127.0.0.1:0 \
          --http-listen 127.0.0.1:0 >secret.log 2>&1 ;;
    esac
    status=$?
    if grep -qE 'Secret(9|%399|%zz9)pw' secret.log; then
      echo "FAIL $how $uri: the password shown:" >&2
      cat secret.log >&2
      failed=1
    else
      expect "$how, password hidden: $uri" 1 "***" $status secret.log
    fi
  done
done
exit $failed
