#!/usr/bin/env bash
# Writes docs/editor.png: a real plug-in's editor (ZamComp) in the window a
# session opens for it on a private X server. The session editor test takes
# the picture; this copies it into the documentation.
#   scripts/editor-screenshot.sh          docs/editor.png
#   scripts/editor-screenshot.sh xembed   pictures of the project's XEmbed
#                                         client editor, left in the build folder
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=build/release
cmake -S . -B "$build" -G Ninja >/dev/null
case "${1:-zam}" in
  zam)
    cmake --build "$build" -j 8 --target vell-plugin-host vell_test_plugins session_zam_editor_test
    "$build/tests/session/session_zam_editor_test" --gtest_filter=WindowedEditors.RealPluginEditorDrawsIntoItsWindow
    cp "$build/tests/session/editor.png" docs/editor.png
    echo "Wrote docs/editor.png"
    ;;
  xembed)
    cmake --build "$build" -j 8 --target vell-plugin-host vell_test_plugins session_xembed_editor_test
    "$build/tests/session/session_xembed_editor_test"
    ls "$build"/tests/session/xembed-editor-*.png
    ;;
  *)
    echo "usage: $0 [zam|xembed]" >&2
    exit 2
    ;;
esac
