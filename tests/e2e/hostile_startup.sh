#!/bin/bash
# Start-ups in a hostile environment, one row each: every one must end
# within 10 s with its status and a clear message on standard error.
#   - no display, a display that is not there, no Vulkan driver: status 1,
#     "failed to init" and then one line with the cause;
#   - no Vulkan loader library: status 1, "volk failure" from TG_Init, then
#     "failed to init" and one line with the cause;
#   - a bad font.dds (wrong size, odd width with mip levels, a huge sparse
#     file, a FIFO, a link to /dev/zero): status 1 and a line naming
#     font.dds.
# Run under tests/run_with_xvfb.sh with SNAKE_EXE, SNAKE_BINARY_DIR and
# NO_VULKAN_LOADER (a library to preload that hides the Vulkan loader) set.
set -euo pipefail

work=$(mktemp -d /tmp/snake-hostile.XXXXXX)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A display number with no server behind it.
absent=99
while [ -e "/tmp/.X11-unix/X$absent" ] || [ -e "/tmp/.X$absent-lock" ]; do absent=$((absent + 1)); done

# A BGRA8 DDS file: dds <file> <width> <height> <mip levels>.
dds() {
    python3 - "$@" <<'EOF'
import struct, sys
path, w, h, mips = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
flags = 0x1 | 0x2 | 0x4 | 0x1000 | (0x20000 if mips > 1 else 0)
pf = struct.pack("<8I", 32, 0x41, 0, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
head = struct.pack("<7I", 124, flags, h, w, w * 4, 0, mips) + b"\0" * 44 + pf
head += struct.pack("<5I", 0x1000 | (0x400008 if mips > 1 else 0), 0, 0, 0, 0)
data = b""
for _ in range(mips):
    data += b"\xff" * (w * h * 4)
    w, h = max(1, w // 2), max(1, h // 2)
with open(path, "wb") as f:
    f.write(b"DDS " + head + data)
EOF
}

# Each row, fields separated by ";": name, how to prepare the working directory, the environment
# change, the status wanted, and what standard error must show:
#   init:<regex>  "failed to init", then one line matching the regex
#   volk:<regex>  "volk failure", "failed to init", then one line matching
#                 the regex
#   font          a line naming font.dds
good_font() { cp "$SNAKE_BINARY_DIR/font.dds" "$1/"; }
font_64x64() { dds "$1/font.dds" 64 64 1; }
font_575x64_2_mips() { dds "$1/font.dds" 575 64 2; }
font_1gb_sparse() { truncate -s 1G "$1/font.dds"; }
font_fifo() { mkfifo "$1/font.dds"; }
font_dev_zero() { ln -s /dev/zero "$1/font.dds"; }
rows=(
    "no display;good_font;-u DISPLAY -u WAYLAND_DISPLAY;1;init:^no window system could be reached"
    "display not there;good_font;DISPLAY=:$absent;1;init:^no window system could be reached"
    "no Vulkan driver;good_font;VK_ICD_FILENAMES=/nonexistent.json;1;init:[Vv]ulkan"
    "no Vulkan loader;good_font;LD_PRELOAD=${NO_VULKAN_LOADER:?};1;volk:^the Vulkan loader library could not be loaded$"
    "font.dds 64x64;font_64x64;;1;font"
    "font.dds 575x64 with 2 mip levels;font_575x64_2_mips;;1;font"
    "font.dds a 1 GB sparse file;font_1gb_sparse;;1;font"
    "font.dds a FIFO;font_fifo;;1;font"
    "font.dds a link to /dev/zero;font_dev_zero;;1;font"
)

# A start-up that reads a file it should refuse must not take the machine's
# memory with it: the address space is capped, except under the address
# sanitizer, which reserves far more than it uses.
cap_memory() {
    if [ -z "${SNAKE_GAME:-}" ]; then ulimit -v 8388608; fi
}

check_row() {
    local name=$1 prepare=$2 envs=$3 want_status=$4 want=$5
    local dir status=0 start end
    dir=$(mktemp -d "$work/row.XXXXXX")
    $prepare "$dir"
    start=$(date +%s%N)
    # shellcheck disable=SC2086 # the environment change is a list of words
    (cd "$dir" && cap_memory && exec timeout -k 2 15 env $envs "$SNAKE_EXE" >"$dir/out.txt" 2>"$dir/err.txt" </dev/null) ||
        status=$?
    end=$(date +%s%N)
    local ms=$(((end - start) / 1000000))
    echo "$name: status $status in $ms ms: $(tr '\n' ' ' <"$dir/err.txt")"
    [ "$ms" -le 10000 ] || fail "$name: took $ms ms"
    [ "$status" = "$want_status" ] || fail "$name: exit status $status, want $want_status"
    case "$want" in
    init:*)
        [ "$(wc -l <"$dir/err.txt")" = 2 ] || fail "$name: want two lines on standard error"
        [ "$(sed -n 1p "$dir/err.txt")" = "failed to init" ] || fail "$name: the first line is not 'failed to init'"
        sed -n 2p "$dir/err.txt" | grep -qE "${want#init:}" || fail "$name: the cause does not match ${want#init:}"
        ;;
    volk:*)
        [ "$(wc -l <"$dir/err.txt")" = 3 ] || fail "$name: want three lines on standard error"
        [ "$(sed -n 1p "$dir/err.txt")" = "volk failure" ] || fail "$name: the first line is not 'volk failure'"
        [ "$(sed -n 2p "$dir/err.txt")" = "failed to init" ] || fail "$name: the second line is not 'failed to init'"
        sed -n 3p "$dir/err.txt" | grep -qE "${want#volk:}" || fail "$name: the cause does not match ${want#volk:}"
        ;;
    font)
        grep -q 'font\.dds' "$dir/err.txt" || fail "$name: no line names font.dds"
        ;;
    esac
}

for row in "${rows[@]}"; do
    IFS=';' read -r name prepare envs want_status want <<<"$row"
    check_row "$name" "$prepare" "$envs" "$want_status" "$want"
done
echo "hostile_startup: ok"
