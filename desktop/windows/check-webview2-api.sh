#!/usr/bin/env bash
# Compares the host's WebView2 declarations with the registry package's bindings: for every
# interface the header declares, the base interface, the IID and the methods in table order must
# be the package's. A slot out of place would call the wrong method at run time, which no
# compiler notices.
# usage: check-webview2-api.sh HEADER BINDINGS_RS
set -euo pipefail
header="$1" bindings="$2"
# One line per interface: NAME BASE IID METHOD...
from_header() {
  awk '
    /^__CRT_UUID_DECL\(/ {
      line = $0; gsub(/__CRT_UUID_DECL\(|\)|,/, " ", line); n = split(line, f, " ")
      iid = sprintf("%08s%04s%04s", substr(f[2], 3), substr(f[3], 3), substr(f[4], 3))
      for (i = 5; i <= 12; i++) iid = iid sprintf("%02s", substr(f[i], 3))
      iids[f[1]] = tolower(iid)
    }
    /^struct [A-Za-z0-9_]+ : public [A-Za-z0-9_]+ \{/ { name = $2; base = $5; methods = ""; next }
    name != "" && /virtual HRESULT STDMETHODCALLTYPE/ {
      m = $0; sub(/.*STDMETHODCALLTYPE /, "", m); sub(/\(.*/, "", m); methods = methods " " m
    }
    name != "" && /^\};/ { print name, base, iids[name] methods; name = "" }
  ' "$header" | sort
}
from_bindings() {
  local names
  names="$(from_header | cut -d' ' -f1)"
  awk -v names="$names" '
    BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
    /define_interface!\($/ { getline a; getline b; getline c
      gsub(/[ ,]/, "", a); gsub(/[ ,_]/, "", c); sub(/^0x/, "", c); iids[a] = tolower(c) }
    /^pub struct [A-Za-z0-9_]+_Vtbl \{/ { name = $3; sub(/_Vtbl$/, "", name)
      if (!(name in wanted)) { name = ""; next } base = ""; methods = ""; next }
    name != "" && /^    pub base__: / { base = $3; sub(/.*::/, "", base); sub(/_Vtbl,$/, "", base); next }
    name != "" && /^    pub [A-Za-z0-9_]+:/ { m = $2; sub(/:$/, "", m); methods = methods " " m }
    name != "" && /^\}/ { out[name] = base " " iids[name] methods; name = "" }
    END { for (k in out) { split(out[k], parts, " "); print k, out[k] } }
  ' "$bindings" | sort
}
if ! diff <(from_header) <(from_bindings) >/dev/null; then
  echo "the WebView2 declarations in $header differ from the package's bindings:" >&2
  diff <(from_header) <(from_bindings) >&2 || true
  exit 1
fi
echo "WebView2 declarations match the package's bindings ($(from_header | wc -l) interfaces)"
