#!/usr/bin/env bash
# Account keys in headless Chromium (desktop/ui/bench/accounts.mjs): derivation cost against
# OpenSSL's scrypt, and the page's responsiveness during a sign-in.
set -euo pipefail
cd "$(dirname "$0")/../desktop/ui"
exec node bench/accounts.mjs "$@"
