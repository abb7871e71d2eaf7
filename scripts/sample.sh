#!/usr/bin/env bash
# The main job: builds the updater, the patch tool and the simulator (no
# tests) and runs a full update of a generated sample patch in a simulated
# appliance, showing what it printed and what it logged. Arguments go to
# "vornsim sample" (vornsim sample --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DVORN_SIMULATOR=ON
exec build/sim/vornsim sample "$@"
