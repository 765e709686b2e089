#!/bin/sh
# Starts kelvane on a virtual X display with an image given as "Open with" would, waits for its
# window by its title and takes a screenshot of the screen.
# Usage: smoke_test.sh KELVANE OUTPUT_PNG
set -eu
kelvane=$1
shot=$2
for tool in xvfb-run xdotool import; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is missing (Debian: xvfb, xdotool, imagemagick)"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A small page to open.
printf 'P2\n4 4\n255\n0 255 255 0\n255 0 0 255\n255 0 0 255\n0 255 255 0\n' > "$work/page.pgm"
cat > "$work/run.sh" <<'INNER'
#!/bin/sh
set -u
# A real X window, whatever platform the other tests ask Qt for.
QT_QPA_PLATFORM=xcb "$1" "$3" &
pid=$!
# Wait up to 20 s for the window.
if ! win=$(timeout 20 xdotool search --sync --name '^Kelvane 1\.3\.8$' | head -n 1); then
  echo "FAIL: no window titled Kelvane 1.3.8"
  kill "$pid"
  exit 1
fi
sleep 1
import -window root "$2"
status=0
xdotool search --name '^Kelvane 1\.3\.8$' >/dev/null || status=1
kill "$pid"
wait "$pid" 2>/dev/null
exit $status
INNER
chmod +x "$work/run.sh"
# xvfb-run -a picks a free display number, but two servers started at the same moment (other
# test runs on the machine) can pick the same one and one of them fails to start: try again then.
for attempt in 1 2 3; do
  if xvfb-run -a -s "-screen 0 800x600x24" "$work/run.sh" "$kelvane" "$shot" "$work/page.pgm"; then
    break
  fi
  [ "$attempt" -lt 3 ] || exit 1
  echo "attempt $attempt failed; trying again"
  sleep 2
done
test -s "$shot"
echo "screenshot: $shot"
