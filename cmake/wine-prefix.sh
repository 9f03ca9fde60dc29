# Sourced by the scripts that run Windows programs under Wine (cmake/wine-run.sh,
# scripts/wine-driver.sh, the demo). Every prefix is a 64-bit (WoW64) one, as today's Windows is:
# 64-bit programs and the 64-bit driver run there, and 32-bit programs through WoW64.
#
#   wine_prefix_env PREFIX      exports WINEPREFIX and the quiet settings for it
#   wine_prefix_ready PREFIX    makes the prefix if it is missing or was made by another Wine
#   wine_exec PROGRAM ARGS...   runs a program with the loader of its own width (exec)
#   wine_run PROGRAM ARGS...    the same, as a command that returns
#
# Making a prefix with wineboot takes about 20 s and 1.3 GB. So the first one is made once, as a
# template (build/wineprefix-template of this tree), and each prefix is a copy of it in which the
# binaries Wine installed, which nothing writes, are hard links to the template's and everything
# else (the registry, ini files, which Wine rewrites in place) is the prefix's own.

wine_prefix_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
wine_prefix_template=${FPSENSOR_WINE_TEMPLATE:-$wine_prefix_root/build/wineprefix-template}

# The 64-bit loader; /usr/bin/wine starts a PE32+ program through start.exe as a process of its
# own, which the signals sent to the command never reach.
wine_loader64() {
  if command -v wine64 >/dev/null 2>&1; then
    command -v wine64
  else
    echo /usr/lib/wine/wine64
  fi
}

# A prefix may be named relative to the working directory; Wine takes only absolute ones.
wine_prefix_path() {
  realpath -m -- "$1"
}

wine_prefix_env() {
  WINEPREFIX=$(wine_prefix_path "$1")
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset WINEARCH
}

# What a prefix was made by: its architecture and the Wine that made it.
wine_prefix_stamp() {
  echo "win64 $(wine --version 2>/dev/null)"
}

# Whether PROGRAM is a PE32+ (64-bit) image: the optional header's magic is 0x20b.
wine_is_pe64() {
  local file=$1 offset magic
  [ -f "$file" ] || return 1
  offset=$(od -An -tu4 -j60 -N4 "$file" 2>/dev/null | tr -d ' ')
  [ -n "$offset" ] || return 1
  magic=$(od -An -tx2 -j$((offset + 24)) -N2 "$file" 2>/dev/null | tr -d ' ')
  [ "$magic" = 020b ]
}

wine_exec() {
  if wine_is_pe64 "$1"; then
    exec "$(wine_loader64)" "$@"
  fi
  exec wine "$@"
}

wine_run() {
  (wine_exec "$@")
}

# The files a copy shares with the template by hard links.
wine_prefix_shared=(-iname '*.dll' -o -iname '*.exe' -o -iname '*.sys' -o -iname '*.drv'
                    -o -iname '*.ocx' -o -iname '*.cpl' -o -iname '*.acm' -o -iname '*.ax'
                    -o -iname '*.tlb' -o -iname '*.ds' -o -iname '*.nls' -o -iname '*.msstyles')

# Copies the template into DIR (which must not exist); the shared binaries as hard links, or as
# copies where the two are on different file systems.
wine_prefix_copy() {
  local dir=$1 link=-l
  mkdir -p "$dir"
  (cd "$wine_prefix_template" && find . -mindepth 1 -type d -print0) |
    (cd "$dir" && xargs -0 -r mkdir -p)
  if ! ln "$wine_prefix_template/system.reg" "$dir/.link-test" 2>/dev/null; then
    link=
  fi
  rm -f "$dir/.link-test"
  (cd "$wine_prefix_template" &&
    find . -path ./.fpsensor-template -prune -o -type l -print0 | xargs -0 -r cp -a --parents -t "$dir" &&
    find . -type f -path './drive_c/windows/*' \( "${wine_prefix_shared[@]}" \) -print0 |
    xargs -0 -r cp -p $link --parents -t "$dir" &&
    find . -type f ! -name .fpsensor-template \
      ! \( -path './drive_c/windows/*' \( "${wine_prefix_shared[@]}" \) \) -print0 |
    xargs -0 -r cp -a --parents -t "$dir")
}

# Makes the template once (under a lock: parallel tests may all ask for it).
wine_prefix_template_ready() {
  local stamp
  stamp=$(wine_prefix_stamp)
  mkdir -p "$(dirname "$wine_prefix_template")"
  (
    flock 8
    if [ "$(cat "$wine_prefix_template/.fpsensor-template" 2>/dev/null)" != "$stamp" ]; then
      rm -rf "$wine_prefix_template" "$wine_prefix_template.new"
      echo "wine: making the 64-bit Wine prefix template $wine_prefix_template" >&2
      WINEPREFIX=$wine_prefix_template.new WINEARCH=win64 WINEDEBUG=-all \
        WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
      WINEPREFIX=$wine_prefix_template.new wineserver -w
      [ -f "$wine_prefix_template.new/system.reg" ] || {
        echo "wine: wineboot made no prefix in $wine_prefix_template.new" >&2
        exit 1
      }
      echo "$stamp" >"$wine_prefix_template.new/.fpsensor-template"
      mv "$wine_prefix_template.new" "$wine_prefix_template"
    fi
  ) 8>"$wine_prefix_template.lock"
}

wine_prefix_ready() {
  local prefix stamp
  prefix=$(wine_prefix_path "$1")
  stamp=$(wine_prefix_stamp)
  mkdir -p "$(dirname "$prefix")"
  (
    # Parallel test runs share one prefix: only the first makes it.
    flock 9
    if [ "$(cat "$prefix/.fpsensor-ready" 2>/dev/null)" != "$stamp" ]; then
      wine_prefix_template_ready || exit 1
      if [ -d "$prefix" ]; then
        # A 32-bit prefix of an older tree, or one of another Wine: made again.
        WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
        rm -rf "$prefix"
      fi
      rm -rf "$prefix.new"
      wine_prefix_copy "$prefix.new" || exit 1
      echo "$stamp" >"$prefix.new/.fpsensor-ready"
      mv "$prefix.new" "$prefix"
    fi
  ) 9>"$prefix.lock"
}
