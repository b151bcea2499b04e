#!/usr/bin/env bash
# The README's main command, end to end without a terminal: scripts/demo
# --check with the programs of this build. Skipped (status 77) where FUSE is
# missing.
set -euo pipefail
if [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then
  echo "FUSE is missing on this machine (/dev/fuse cannot be opened); the demo check is skipped"
  exit 77
fi
exec "$(dirname "$0")/../../scripts/demo" --check
