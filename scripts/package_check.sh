#!/usr/bin/env bash
# Packs a built tree as a Debian package, unpacks it into a scratch root
# (dpkg-deb -x: no package database, no maintainer scripts, nothing on the
# machine changes) and runs the program from there: its version and a folder
# scan of the zam bundles. Also checks `cmake --install` and that the
# package depends on run-time packages only.
#   package_check.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for f in bin/vell-plugin-host share/doc/vell-plugin-host/README.md share/doc/vell-plugin-host/protocol.md \
         share/man/man1/vell-plugin-host.1; do
  [ -e "$scratch/prefix/$f" ] || fail "cmake --install did not install $f"
done

(cd "$build" && cpack -G DEB -B "$scratch/package" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb=$(echo "$scratch"/package/*.deb)
[ -f "$deb" ] || fail "cpack made no package"

# Every dependency is a run-time package that setup.sh --runtime installs,
# or part of every Debian system's C and C++ runtime.
allowed=" libc6 libgcc-s1 libstdc++6 $(bash scripts/setup.sh --list runtime | tr '\n' ' ') "
depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "the package lists no dependencies"
for alternative in $(echo "$depends" | sed 's/([^)]*)//g; s/|[^,]*//g; s/,/ /g'); do
  case "$allowed" in
    *" $alternative "*) ;;
    *) fail "the package depends on $alternative, which is not a run-time package of setup.sh" ;;
  esac
done

dpkg-deb -x "$deb" "$scratch/root"
exe="$scratch/root/usr/bin/vell-plugin-host"
version=$("$exe" version)
[ "$version" = "1.0.0" ] || fail "version printed '$version'"
[ -f "$scratch/root/usr/share/man/man1/vell-plugin-host.1" ] || fail "the package holds no man page"
[ -f "$scratch/root/usr/share/doc/vell-plugin-host/protocol.md" ] || fail "the package holds no protocol reference"

# The plug-ins' own chatter on standard error is not the program's.
"$exe" scan --format vst3 --path /usr/lib/vst3 > "$scratch/scan.txt" 2>"$scratch/scan.err"
bundles=$(find /usr/lib/vst3 -mindepth 1 -maxdepth 1 -name '*.vst3' | wc -l)
summary=$(tail -n 1 "$scratch/scan.txt")
case "$summary" in
  "{\"ok\":true,\"summary\":{\"bundles\":$bundles,\"cached\":0,\"failed\":0,"*) ;;
  *) fail "folder scan from the package ended with: $summary" ;;
esac
[ "$(wc -l < "$scratch/scan.txt")" -eq $((bundles + 1)) ] || fail "folder scan wrote $(wc -l < "$scratch/scan.txt") lines for $bundles bundles"
echo "package check: $(basename "$deb") installs and scans $bundles bundles (depends: $depends)"
