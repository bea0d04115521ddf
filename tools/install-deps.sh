#!/bin/sh
# Installs whatever this project needs from Debian's packages and is not there yet.
# Run as root on Debian 12. llvm-14 brings llvm-symbolizer, through which the sanitizers
# of clang 14 name the frames of their reports (and match suppressions by function name).
set -eu

packages="
    g++ cmake ninja-build pkg-config ccache git patch
    juce-modules-source juce-tools fst-dev
    libasound2-dev libfreetype-dev libfontconfig1-dev libpng-dev libjpeg-dev
    libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libxcomposite-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth xdotool imagemagick x11-utils openbox fonts-dejavu-core procps
    lsp-plugins-vst dragonfly-reverb-vst zam-plugins
    clang libclang-rt-14-dev lld llvm-14
"

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
