# Source this file, then `test_env_up` / `test_env_down`. It starts, as children of the
# calling shell, everything the desktop tests need: an X server (Xvfb), a private session
# bus with an unlocked keyring (Secret Service), and PulseAudio with a null speaker
# "ci_speaker" and a virtual microphone "ci_mic" fed through the sink "ci_micfeed".
# A null sink that no reader asks for a short latency renders up to 2 s ahead of the clock, so
# a capture opened while something plays into it misses what was rendered before and then waits
# that long for data; a 10 ms loopback into the sink "ci_micdrain" keeps the feed in step, and
# the microphone delivers as a real one does, from the moment a capture opens.
# Each test run gets its own HOME and XDG directories; everything is ended by PID.

test_env_up() {
  local t0 i
  t0=$(date +%s%N)
  TEST_ENV_DIR=$(mktemp -d -t sorvi-env.XXXXXX)
  mkdir -p "$TEST_ENV_DIR/home" && mkdir -m 700 "$TEST_ENV_DIR/run"
  export HOME="$TEST_ENV_DIR/home" XDG_RUNTIME_DIR="$TEST_ENV_DIR/run"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
  export NO_AT_BRIDGE=1 GTK_A11Y=none LC_ALL=C.UTF-8
  unset DBUS_SESSION_BUS_ADDRESS

  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$TEST_ENV_DIR/display" \
       >"$TEST_ENV_DIR/xvfb.log" 2>&1 &
  TEST_ENV_XVFB_PID=$!
  for i in $(seq 200); do [ -s "$TEST_ENV_DIR/display" ] && break; sleep 0.05; done
  [ -s "$TEST_ENV_DIR/display" ] || { echo "test-env: Xvfb failed" >&2; return 1; }
  export DISPLAY=":$(cat "$TEST_ENV_DIR/display")"

  # Started without DISPLAY, so bus-activated helpers (the keyring's prompter) fail at once
  # instead of opening a dialog on the virtual screen and blocking.
  env -u DISPLAY dbus-daemon --session --nofork --nosyslog --print-address=3 3>"$TEST_ENV_DIR/bus" \
       >"$TEST_ENV_DIR/dbus.log" 2>&1 &
  TEST_ENV_DBUS_PID=$!
  for i in $(seq 200); do [ -s "$TEST_ENV_DIR/bus" ] && break; sleep 0.05; done
  [ -s "$TEST_ENV_DIR/bus" ] || { echo "test-env: dbus-daemon failed" >&2; return 1; }
  export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$TEST_ENV_DIR/bus")

  # The keyring needs a non-empty password to create an unlocked login collection.
  printf '%s' "sorvi-test-keyring" | env -u DISPLAY gnome-keyring-daemon --foreground --unlock \
       --components=secrets >"$TEST_ENV_DIR/keyring.log" 2>&1 &
  TEST_ENV_KEYRING_PID=$!
  for i in $(seq 200); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break
    sleep 0.05
  done

  cat >"$TEST_ENV_DIR/test.pa" <<'PA'
load-module module-native-protocol-unix
load-module module-null-sink sink_name=ci_speaker sink_properties=device.description=CI_Speaker
load-module module-null-sink sink_name=ci_micfeed sink_properties=device.description=CI_MicFeed
load-module module-remap-source source_name=ci_mic master=ci_micfeed.monitor source_properties=device.description=CI_Microphone
load-module module-null-sink sink_name=ci_micdrain sink_properties=device.description=CI_MicDrain
load-module module-loopback source=ci_micfeed.monitor sink=ci_micdrain latency_msec=10 source_dont_move=true sink_dont_move=true
set-default-sink ci_speaker
set-default-source ci_mic
PA
  env -u DISPLAY pulseaudio --daemonize=no --exit-idle-time=-1 -n -F "$TEST_ENV_DIR/test.pa" \
       --log-target=file:"$TEST_ENV_DIR/pulse.log" >/dev/null 2>&1 &
  TEST_ENV_PULSE_PID=$!
  for i in $(seq 200); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl info >/dev/null 2>&1 || { echo "test-env: PulseAudio failed" >&2; return 1; }
  export TEST_ENV_DIR
  echo "test-env: DISPLAY=$DISPLAY ready in $(( ($(date +%s%N) - t0) / 1000000 )) ms"
}

# Speaks into the virtual microphone in real time: test_env_mic_play file.wav
test_env_mic_play() { paplay --device=ci_micfeed "$@"; }

test_env_down() {
  local p i
  _test_env_alive() { [ -e "/proc/$1" ] && ! grep -q ') Z ' "/proc/$1/stat" 2>/dev/null; }
  for p in ${TEST_ENV_PULSE_PID:-} ${TEST_ENV_KEYRING_PID:-} ${TEST_ENV_DBUS_PID:-} ${TEST_ENV_XVFB_PID:-}; do
    kill "$p" 2>/dev/null || true
    for i in $(seq 40); do _test_env_alive "$p" || break; sleep 0.05; done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [ -n "${TEST_ENV_DIR:-}" ]; then rm -rf "$TEST_ENV_DIR"; fi
  unset TEST_ENV_PULSE_PID TEST_ENV_KEYRING_PID TEST_ENV_DBUS_PID TEST_ENV_XVFB_PID TEST_ENV_DIR
}
