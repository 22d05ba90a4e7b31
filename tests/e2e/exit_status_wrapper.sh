#!/bin/sh
# Stands in for the app as the driver's browser binary so that a test can see
# how the app ended: the driver reaps its own child, so its status is lost
# otherwise. Runs VX_REAL_APP with the same arguments and writes its exit
# status to VX_EXIT_STATUS_FILE once it has ended. With VX_APP_SESSION_BUS the
# app alone gets that session bus: a test can then end the bus under the app
# without ending the driver, which exits when its bus goes.
if [ -n "${VX_APP_SESSION_BUS:-}" ]; then
  export DBUS_SESSION_BUS_ADDRESS="$VX_APP_SESSION_BUS"
fi
"$VX_REAL_APP" "$@" &
app=$!
# The driver ends its browser with a signal when the session closes; pass it on
# so the app does not outlive the wrapper.
trap 'kill -TERM "$app" 2>/dev/null' TERM INT HUP
while :; do
  wait "$app"
  status=$?
  # A trapped signal interrupts wait with a status above 128 while the app
  # still runs; wait again for its own status.
  kill -0 "$app" 2>/dev/null || break
done
echo "$status" > "$VX_EXIT_STATUS_FILE.tmp"
mv "$VX_EXIT_STATUS_FILE.tmp" "$VX_EXIT_STATUS_FILE"
exit "$status"
