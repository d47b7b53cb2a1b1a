#!/usr/bin/env bash
# The development operator recovery key: an RSA key pair under build/operator/ that the local
# reference service uses for support recoveries, the fingerprint the web client is built with
# (lowercase hex SHA-256 of the public key's DER), and the support token of /support/recoveries.
# Made once per checkout and kept; a real deployment sets TOVEL_OPERATOR_FINGERPRINT to its own
# operator's key and keeps the private key with support, away from the service.
# usage: operator-key.sh   (prints the fingerprint)
set -euo pipefail
dir="$TOVEL_ROOT/build/operator"
mkdir -p "$dir"
if [ ! -s "$dir/operator.pem" ]; then
  umask 077
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "$dir/operator.pem.tmp" 2>/dev/null
  mv "$dir/operator.pem.tmp" "$dir/operator.pem"
fi
if [ ! -s "$dir/support-token" ]; then
  umask 077
  openssl rand -hex 32 > "$dir/support-token"
fi
openssl pkey -in "$dir/operator.pem" -pubout -outform DER 2>/dev/null | sha256sum | cut -d' ' -f1
