#!/usr/bin/env bash
# The main job: builds the updater and runs it in a simulated appliance,
# showing what it printed and what it logged.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build/sim/vornsim-sample "$@"
