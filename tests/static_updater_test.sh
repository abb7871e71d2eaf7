#!/usr/bin/env bash
# The statically linked updater, as a patch carries it, asks for no dynamic
# loader and no shared library, and starts: "updater -h" exits 0. Every start
# appends to the update log, so as root it runs with a scratch /var/log in a
# private mount namespace.
set -euo pipefail
updater=$1
if readelf -lW "$updater" | grep -q INTERP || readelf -dW "$updater" | grep -q NEEDED; then
    echo "FAIL: $updater is linked dynamically:"
    ldd "$updater" || true
    exit 1
fi
if [[ $EUID -eq 0 ]]; then
    unshare -m sh -c 'mount -t tmpfs vornlog /var/log && exec "$0" -h' "$updater" >/dev/null
else
    "$updater" -h >/dev/null
fi
