#!/usr/bin/env bash
# The demo: one whole update cycle on this machine. It makes a release key,
# builds an updater that trusts only that key, packs and publishes two releases
# of the sample game into a static release tree, serves the tree over HTTPS,
# and lets the updater prepare and launch each release in turn, printing the
# status records as they change, the committed state and the diagnostic log
# at the end. Everything
# lives in a temporary directory that is removed afterwards.
#
# With --windows the updater and the sample game are the Windows programs
# (scripts/build-windows.sh), run under Wine in a throwaway prefix; the release
# tool stays the Linux one.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=
case "${1:-}" in
  "") ;;
  --windows) windows=1 ;;
  *) echo "usage: bash scripts/demo.sh [--windows]" >&2; exit 2 ;;
esac

bash scripts/setup.sh

work=$(mktemp -d /tmp/updater-demo.XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  # Ending the Wine server's process alone would leave Wine's services running.
  [ -n "$windows" ] && /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }

build=build/demo
say "building the release tool and the sample game"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target updater-release sample-game >/dev/null
tool="$build/tools/updater-release"

say "making a release key"
keys=$("$tool" keygen -o "$work/release-key.pem")
echo "key set: $keys"

say "building an updater that trusts exactly that key"
if [ -n "$windows" ]; then
  bash scripts/build-windows.sh build/demo-windows -DUPDATER_RELEASE_KEYS="$keys" -DUPDATER_TESTS=OFF >/dev/null
  updater=build/demo-windows/updater.exe
  game=build/demo-windows/tools/sample-game.exe
else
  cmake -S . -B "$build" -DUPDATER_RELEASE_KEYS="$keys" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target updater >/dev/null
  updater="$build/updater"
  game="$build/tools/sample-game"
fi

# The Windows form of a Linux path, on the drive Z: that Wine maps to /.
windows_path() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }
if [ -n "$windows" ]; then
  say "starting Wine in a throwaway prefix"
  unset DISPLAY WAYLAND_DISPLAY
  export WINEPREFIX="$work/wineprefix" WINEARCH=win64 WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  setsid /usr/lib/wine/wineserver64 -f -p </dev/null >/dev/null 2>&1 &
  # Its complaint about a missing syswow64 is harmless.
  /usr/lib/wine/wine64 wineboot -i >"$work/wineboot.log" 2>&1
fi

say "serving the release tree over HTTPS"
mkdir -p "$work/tree"
"$tool" serve "$work/tree" -addr 127.0.0.1:0 -cert-dir "$work/tls" >"$work/serve.log" &
server_pid=$!
# Until it says where it listens, however long that takes, or ends.
until grep -q '^serving ' "$work/serve.log" 2>/dev/null; do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    cat "$work/serve.log" >&2
    exit 1
  fi
  sleep 0.05
done
gateway=$(sed -n 's/^serving .* at //p' "$work/serve.log")
# With a CA file, Windows' TLS checks host names only: the certificate names localhost.
[ -n "$windows" ] && gateway=${gateway/127.0.0.1/localhost}
echo "gateway: $gateway"

# A release of the sample game: the game, its data pack and the release's own updater.
publish() {
  local sequence=$1 dir="$work/release-$1"
  mkdir -p "$dir"
  cp "$game" "$dir/Quellstorm.exe"
  echo "game data of release $sequence" >"$dir/Quellstorm.pck"
  cp "$updater" "$dir/QuellstormUpdater.exe"
  # The third release crashes at start, to show the player kept the second.
  [ "$sequence" = 3 ] && echo crash >"$dir/sample-game.mode"
  "$tool" pack "$dir" -o "$work/release-$sequence.zip"
  "$tool" publish -archive "$work/release-$sequence.zip" -tree "$work/tree" -base-url "$gateway" \
    -gateway "$gateway" -platform windows-amd64 -build "demo-$sequence" -sequence "$sequence" \
    -key "$work/release-key.pem" -keys "$keys"
}

status="$work/status/status.json"
mkdir -p "$(dirname "$status")"
if [ -n "$windows" ]; then
  appdata="$work/appdata"
  root="$appdata/QuellStorm/installations/beta"
  mkdir -p "$appdata"
  export SSL_CERT_FILE="$(windows_path "$work/tls/ca.pem")"
else
  export XDG_CONFIG_HOME="$work/config" SSL_CERT_FILE="$work/tls/ca.pem"
  root="$XDG_CONFIG_HOME/QuellStorm/installations/beta"
fi

# Wine sets AppData from its prefix for a program started from Linux; cmd
# sets it on the Windows side first.
start_updater() {
  if [ -n "$windows" ]; then
    /usr/lib/wine/wine64 cmd /c "set AppData=$(windows_path "$appdata")&& $(windows_path "$updater") -gateway $gateway -status $(windows_path "$status") $*"
  else
    "$updater" -gateway "$gateway" -status "$status" "$@"
  fi
}

# Runs the updater and prints each status record once, as the caller would see it.
run_updater() {
  local before last now code pid
  before=$(cat "$status" 2>/dev/null || true)
  last=$before
  start_updater "$@" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    now=$(cat "$status" 2>/dev/null || true)
    [ "$now" != "$last" ] && [ -n "$now" ] && echo "  status: $now" && last=$now
    sleep 0.01
  done
  wait "$pid" && code=0 || code=$?
  now=$(cat "$status" 2>/dev/null || true)
  [ "$now" != "$last" ] && echo "  status: $now"
  [ "$now" = "$before" ] && echo "  status file unchanged"
  echo "  exit code $code"
  return "$code"
}

# Release 1 is a first install, release 2 changes only the data pack (only
# the changed files are fetched), release 3 crashes at start and is rolled back.
for sequence in 1 2 3; do
  say "publishing release $sequence"
  publish "$sequence"
  current=$((sequence - 1))
  say "updater -action prepare -current $current"
  run_updater -action prepare -current "$current"
  say "updater -action launch -sequence $sequence"
  if [ "$sequence" = 3 ]; then
    run_updater -action launch -sequence "$sequence" || true
  else
    run_updater -action launch -sequence "$sequence"
  fi
done

say "committed state"
echo "active.json:"
python3 - "$root/active.json" <<'PY'
import base64, json, sys
record = json.load(open(sys.argv[1]))
for name in ("signed", "previous"):
    if record.get(name):
        envelope = json.loads(base64.b64decode(record[name]))
        manifest = json.loads(base64.b64decode(envelope["payload"]))
        print(f"  {name}: sequence {manifest['sequence']}, build {manifest['build']}, sha256 {manifest['sha256'][:16]}...")
print(f"  pending: {record['pending']}, attempted: {record['attempted']}")
PY
echo "versions:"
ls -1 "$root/versions" | sed 's/^/  /'

say "the diagnostic log support would ask for: updater.log"
sed 's/^/  /' "$root/updater.log"
