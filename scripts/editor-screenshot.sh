#!/usr/bin/env bash
# Writes docs/editor.png: a real plug-in's editor (ZamComp) in the window a
# session opens for it on a private X server. The session editor test takes
# the picture; this copies it into the documentation.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=build/release
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j 8 --target vell-plugin-host vell_test_plugins session_zam_editor_test
"$build/tests/session/session_zam_editor_test" --gtest_filter=WindowedEditors.RealPluginEditorDrawsIntoItsWindow
cp "$build/tests/session/editor.png" docs/editor.png
echo "Wrote docs/editor.png"
