#!/bin/bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ clang cmake ninja-build pkg-config git
  libclang-rt-14-dev llvm
  # libraries
  libsdl2-dev libvulkan-dev libvulkan-volk-dev libx11-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # shaders
  glslc spirv-tools
  # software Vulkan device and validation
  mesa-vulkan-drivers vulkan-validationlayers vulkan-tools
  # virtual display, input and screenshots
  xvfb xdotool x11-utils x11-apps imagemagick
  # the console fonts the font texture is made from
  console-setup-linux
  # independent DDS encoders for the decoder's tests
  libnvtt-bin
  # networking tests
  python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Extra package lists (the Windows cross build adds its own).
for extra in "$(dirname "$0")"/deps-*.list; do
  [ -e "$extra" ] || continue
  while read -r p _; do
    [ -z "$p" ] && continue
    case "$p" in \#*) continue ;; esac
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done < "$extra"
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
