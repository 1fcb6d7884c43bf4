#!/bin/bash
# Runs the sanitizer build of the game (SNAKE_GAME) for the end-to-end
# scripts, with SNAKE_KEEP_LOADED (keep_loaded.c) preloaded so that no
# library is unloaded before the leak check.
exec env LD_PRELOAD="${SNAKE_KEEP_LOADED:?}${LD_PRELOAD:+:$LD_PRELOAD}" "${SNAKE_GAME:?}" "$@"
