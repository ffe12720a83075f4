#!/usr/bin/env bash
# Fetches the published Swagger UI distribution (npm package swagger-ui-dist,
# pinned by version and checksum) into third_party/swagger-ui, which the API
# server embeds and serves at /swagger-ui/. Idempotent: a tree of the pinned
# version is kept. Without npm the build goes on and /swagger-ui/ serves a
# plain listing of the document's paths instead.
set -euo pipefail

version=5.35.0
sha256=1b8e891893404ea4c3558b6a87e2a3e494e7eedba41168c2ece5800a391a6ea6
# What the page loads, the licence and notices; the source maps and the other
# bundles stay out. The initializer is the server's own (it points at the
# server's document).
files=(
  index.html index.css swagger-ui.css swagger-ui-bundle.js swagger-ui-standalone-preset.js
  favicon-16x16.png favicon-32x32.png oauth2-redirect.html oauth2-redirect.js
  LICENSE NOTICE swagger-ui-bundle.js.LICENSE.txt swagger-ui-standalone-preset.js.LICENSE.txt
)

root="$(cd "$(dirname "$0")/.." && pwd)"
dest="$root/third_party/swagger-ui"
[[ -f "$dest/VERSION" && "$(cat "$dest/VERSION")" == "$version" ]] && exit 0
if ! command -v npm >/dev/null; then
  echo "swagger_ui.sh: npm is missing; /swagger-ui/ will serve a plain listing" >&2
  exit 0
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# A registry that cannot be reached leaves the plain listing (with a warning);
# a tarball that is not the pinned one stops here.
if ! (cd "$tmp" && npm pack --silent "swagger-ui-dist@$version" >/dev/null); then
  echo "swagger_ui.sh: could not fetch swagger-ui-dist@$version; /swagger-ui/ will serve a plain listing" >&2
  exit 0
fi
tarball="$tmp/swagger-ui-dist-$version.tgz"
if ! echo "$sha256  $tarball" | sha256sum --check --quiet; then
  echo "swagger_ui.sh: swagger-ui-dist-$version.tgz does not have the pinned checksum" >&2
  exit 1
fi
tar -xzf "$tarball" -C "$tmp"
rm -rf "$dest.new"
mkdir -p "$dest.new"
for f in "${files[@]}"; do cp "$tmp/package/$f" "$dest.new/$f"; done
echo "$version" >"$dest.new/VERSION"
rm -rf "$dest"
mv "$dest.new" "$dest"
echo "Swagger UI $version in third_party/swagger-ui"
