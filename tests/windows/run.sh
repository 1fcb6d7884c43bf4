#!/bin/bash
# Runs one Windows test step, or skips it (CTest status "skipped") when
# SNAKE_SKIP_WINDOWS is set to anything but 0, for quick local runs.
if [ "${SNAKE_SKIP_WINDOWS:-0}" != 0 ]; then
  echo "Windows tests skipped (SNAKE_SKIP_WINDOWS=$SNAKE_SKIP_WINDOWS)"
  exit 77
fi
exec "$@"
