#!/usr/bin/env bash
# Brings the WebView2 loader and the interface definitions the Windows host's web view is checked
# against from their registry package, webview2-com-sys on crates.io, through cargo (which checks
# each download against the registry's index); the version and the archive's SHA-256 are pinned
# here as well. Nothing of it is committed: the host's own declarations
# (src/platform/win32/app/webview2_api.hpp) are checked against the package's bindings by
# check-webview2-api.sh, and WebView2Loader.dll is shipped beside tovel.exe.
# usage: fetch-webview2.sh WORK_DIR   (WORK_DIR/webview2/{WebView2Loader.dll,bindings.rs})
set -euo pipefail
version="0.39.1"
sha256="b3a07132775117d6065853d9d1178157b8c90e228de47129d6bce2c7edebedfb"
mkdir -p "$1"
work="$(cd "$1" && pwd)/webview2"
out_stamp="$work/.version"
if [ -f "$out_stamp" ] && [ "$(cat "$out_stamp")" = "$version" ] && [ -f "$work/WebView2Loader.dll" ]; then
  exit 0
fi
command -v cargo >/dev/null || { echo "cargo is needed to fetch the WebView2 loader package" >&2; exit 1; }
echo "fetching webview2-com-sys $version" >&2
project="$work/cargo"
rm -rf "$work" && mkdir -p "$project"
# A manifest that depends on the package alone, so that cargo fetches it the ordinary way; the
# registry cache stays under the build folder.
cat > "$project/Cargo.toml" <<TOML
[package]
name = "tovel-webview2-fetch"
version = "0.0.0"
edition = "2021"
[lib]
path = "lib.rs"
[dependencies]
webview2-com-sys = "=$version"
TOML
: > "$project/lib.rs"
CARGO_HOME="$work/cargo-home" cargo fetch --manifest-path "$project/Cargo.toml" --quiet
crate="$(find "$work/cargo-home/registry/cache" -name "webview2-com-sys-$version.crate" | head -1)"
[ -n "$crate" ] || { echo "cargo did not fetch webview2-com-sys $version" >&2; exit 1; }
echo "$sha256  $crate" | sha256sum -c --quiet - || { echo "webview2-com-sys $version does not match its pinned checksum" >&2; exit 1; }
tar -xzf "$crate" -C "$work" "webview2-com-sys-$version/src/bindings.rs" "webview2-com-sys-$version/x64/WebView2Loader.dll"
mv "$work/webview2-com-sys-$version/src/bindings.rs" "$work/webview2-com-sys-$version/x64/WebView2Loader.dll" "$work/"
rm -rf "$work/webview2-com-sys-$version" "$work/cargo-home" "$project"
echo "$version" > "$out_stamp"
