#!/bin/sh
# Installs what is missing, builds everything, installs the plug-ins where Linux
# hosts look for them (~/.vst3, ~/.vst) and the companion programs where the system
# starts them (~/.config/VELK), then starts the standalone program, which needs an X
# display: without one it says so and exits with status 1.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

sh tools/install-deps.sh
sh tools/build.sh build -DVARNIBOX_BUILD_TESTS=OFF

artefacts=build/deliverables
mkdir -p "$HOME/.vst3" "$HOME/.vst" "$HOME/.config/VELK"
for bundle in "$artefacts"/*_artefacts/RelWithDebInfo/VST3/*.vst3; do
    rm -rf "$HOME/.vst3/$(basename "$bundle")"
    cp -r "$bundle" "$HOME/.vst3/"
done
cp "$artefacts"/*_artefacts/RelWithDebInfo/VST/*.so "$HOME/.vst/"
for companion in build/companions/*/Relaybox build/companions/*/Probehand64; do
    if [ -x "$companion" ]; then
        cp "$companion" "$HOME/.config/VELK/"
    fi
done

# Without an X display the standalone program could not open its window.
if ! sh tools/check-display.sh; then
    echo "The plug-ins and companion programs are installed; the standalone program was not started." >&2
    exit 1
fi

exec "$artefacts/VarniboxSynth_artefacts/RelWithDebInfo/Standalone/VarniboxSynth"
