#!/usr/bin/env bash
# Fetches Debian source packages through apt without touching the system's apt state.
# The machine's own apt sources are copied with every binary entry turned into a source entry,
# so the sources come from the same archive (and the same snapshot) as the installed packages.
# usage: fetch-sources.sh DEST PACKAGE...
set -euo pipefail
mkdir -p "$1"
dest="$(cd "$1" && pwd)"; shift
scratch="$dest/.apt"
rm -rf "$scratch"
mkdir -p "$scratch/sources.list.d" "$scratch/lists/partial" "$dest"

shopt -s nullglob
for f in /etc/apt/sources.list.d/*.sources; do
  sed -E 's/^Types:.*\bdeb\b.*$/Types: deb-src/' "$f" > "$scratch/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f" > "$scratch/sources.list.d/$(basename "$f").list"
done

apt_opts=(
  -o Dir::Etc::SourceList=/dev/null
  -o Dir::Etc::SourceParts="$scratch/sources.list.d"
  -o Dir::State::Lists="$scratch/lists"
  -o APT::Sandbox::User=root
  -o Debug::NoLocking=1
)
apt-get "${apt_opts[@]}" -qq update
(cd "$dest" && apt-get "${apt_opts[@]}" -qq source "$@" >/dev/null)
rm -rf "$scratch"
