#!/bin/bash
# Checks that an executable exports the platform interface by name:
#   check_exports.sh pe  <snake.exe>   the PE export table (objdump -p); also
#                                      that it is a self-contained console program
#   check_exports.sh elf <snake>       the dynamic symbol table (nm -D)
# A representative set from each layer, the networking functions among
# them; each must be there under its plain C name. Also that the program
# carries all four built-in shader modules: the start, end and size symbol
# of each in its symbol table.
set -euo pipefail
kind=$1 exe=$2

# shell, input, device layer, DDS decoder, drawing layer, utilities,
# sockets, packets, sessions, SipHash, the clock
expected=(
  Startup StartupWith StartupApp PumpEvents BeginFrame EndFrame Shutdown
  make_input close_input letter_pressed mouse_x mouse_wheel_y mouse_inside window_has_focus
  TG_Init TG_CreateWindow TG_CreateSwapchain TG_BeginFrame TG_CmdDrawElements
  decode_dds
  osCreate osBegin osVertex3fv osDrawText2fv osOrtho osTranslate3dv
  mymemcpy
  init_sockets open_udp udp_local_port send_udp receive_udp pack_ip
  send_packet receive_packet sequence16_greater_than
  net_error_text try_open_udp resolve_address net_host_create net_client_create
  net_destroy net_update net_next_event net_send net_flush net_disconnect
  net_peer_connected net_local_port net_get_stats net_wait net_unacknowledged
  siphash_impl
  current_jiffy jiffies_per_second
)

shader_modules=(oldskool_vert oldskool_frag fullscreen_tri_vert tonemap_1x_frag)

names=$(mktemp)
symbols=$(mktemp)
trap 'rm -f "$names" "$symbols"' EXIT
case "$kind" in
  pe)
    objdump=objdump
    command -v x86_64-w64-mingw32-objdump >/dev/null && objdump=x86_64-w64-mingw32-objdump
    nm=nm
    command -v x86_64-w64-mingw32-nm >/dev/null && nm=x86_64-w64-mingw32-nm
    headers=$("$objdump" -p "$exe")
    # Rows of the name pointer table: "[   3] TG_Init"
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" |
      awk '/^[[:space:]]*\[/ { print $NF }' > "$names"
    # Also a console program (standard output and exit status work as on
    # any console), in one file: no compiler run-time or SDL2 DLL.
    grep -q 'Subsystem.*(Windows CUI)' <<<"$headers" ||
      { echo "$exe is not a console program" >&2; exit 1; }
    if grep -iE 'DLL Name: (lib|sdl)' <<<"$headers" >&2; then
      echo "$exe needs DLLs beside the system's" >&2; exit 1
    fi
    ;;
  elf)
    nm=nm
    nm -D --defined-only "$exe" | awk '$2 ~ /^[TtWi]$/ { print $3 }' > "$names"
    ;;
  *) echo "usage: $0 pe|elf <executable>" >&2; exit 2 ;;
esac

"$nm" --defined-only "$exe" | awk 'NF >= 3 { print $3 }' > "$symbols"

status=0
missing=()
for f in "${expected[@]}"; do
  grep -qx "$f" "$names" || missing+=("$f")
done
echo "$(wc -l < "$names") exported names in $exe"
if [ ${#missing[@]} -gt 0 ]; then
  echo "not exported by name: ${missing[*]}" >&2
  status=1
fi

missing=()
for m in "${shader_modules[@]}"; do
  for part in start end size; do
    grep -qx "_binary_${m}_spv_${part}" "$symbols" || missing+=("_binary_${m}_spv_${part}")
  done
done
echo "$(grep -c '^_binary_.*_spv_\(start\|end\|size\)$' "$symbols" || true) shader module symbols in $exe"
if [ ${#missing[@]} -gt 0 ]; then
  echo "shader module symbols missing: ${missing[*]}" >&2
  status=1
fi
exit $status
