# Sourced by the scripts that run Windows programs in a Wine prefix of their
# own, so that ending them (with the prefix's wineserver) cannot end another
# test's programs:
#   wine_prefix_make NAME    a private directory under the temporary one,
#                            QUILLON_WINEPREFIX inside it (wine-run.sh makes
#                            the prefix on first use)
#   wine_prefix_remove [PID] ends the prefix's wineserver and with it its
#                            programs, waits for PID (one of them) if given,
#                            and removes the directory
wine_prefix_make() {
  wine_prefix_dir=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  export QUILLON_WINEPREFIX=$wine_prefix_dir/prefix
}

wine_prefix_remove() {
  [ -n "${wine_prefix_dir:-}" ] || return 0
  [ ! -d "$QUILLON_WINEPREFIX" ] || WINEPREFIX=$QUILLON_WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true
  [ $# -eq 0 ] || wait "$1" 2>/dev/null || true
  rm -rf "$wine_prefix_dir"
}
