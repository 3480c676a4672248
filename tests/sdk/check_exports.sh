#!/usr/bin/env bash
# The SDK library exports exactly the sixteen sdk_* functions of its header
# and loads no OpenSSL 3 (it carries BoringSSL, whose symbols clash with it).
set -euo pipefail
lib=$1
header=$2
want=$(grep -o 'ZVAGENTSDK_API [a-z ]*\*\?\(sdk_[A-Za-z_P0-9]*\)(' "$header" | grep -o 'sdk_[A-Za-z_P0-9]*' | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$want" != "$have" ]; then
  echo "exports differ from the header:"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
count=$(echo "$have" | wc -l)
if [ "$count" -ne 16 ]; then
  echo "expected 16 exports, found $count"
  exit 1
fi
if readelf -d "$lib" | grep -E 'NEEDED.*lib(ssl|crypto)\.so\.3'; then
  echo "the library needs OpenSSL 3"
  exit 1
fi
echo "exports: $count sdk_* functions, no OpenSSL 3"
