# Sourced by the scripts that build or run vrel for Windows (scripts/test-windows,
# scripts/package, scripts/check-packages): SQLite built for Windows, and a private Wine.
#
#   windows_deps                     the folder where the Windows builds of the dependencies are
#                                    kept, under their versions (build-windows-deps/)
#   windows_sqlite_prefix            prints the prefix of SQLite for Windows, the version of the
#                                    installed libsqlite3-dev (built there by build_windows_sqlite)
#   build_windows_sqlite PREFIX      builds SQLite as a static library for Windows into PREFIX
#                                    from Debian's source of that version, unless it is there
#   start_wine PREFIX                uses the Wine prefix PREFIX (made once, tried twice) with
#                                    one wineserver for the whole script; end_wine ends it
#   check_windows_imports EXE        fails when the program imports a DLL that is not Windows'
#
# The caller installs the packages first: g++-mingw-w64-x86-64-posix, libsqlite3-dev, dpkg-dev,
# make and tcl for SQLite; wine and wine64 for Wine.

windows_triple=x86_64-w64-mingw32
windows_deps=$PWD/build-windows-deps
windows_as_root=()
[ "$(id -u)" -eq 0 ] || windows_as_root=(sudo)

windows_sqlite_prefix() {
  echo "$windows_deps/sqlite-$(dpkg-query -W -f='${source:Version}' libsqlite3-dev)"
}

# apt-get source needs deb-src entries: the configured Debian suites are repeated as such.
ensure_deb_src() {
  apt-cache showsrc sqlite3 2>/dev/null | grep -q '^Package:' && return
  echo "adding deb-src entries for the configured suites" >&2
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      "${windows_as_root[@]}" tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
      "${windows_as_root[@]}" tee /etc/apt/sources.list.d/debian-src.list >/dev/null
  fi
  "${windows_as_root[@]}" apt-get update -qq >&2
}

# SQLite as a static library for Windows, from Debian's source of the installed version. The
# spool reads column metadata (sqlite3_table_column_metadata), which needs its compile option.
build_windows_sqlite() {
  local prefix=$1
  [ -f "$prefix/lib/libsqlite3.a" ] && return
  local version
  version=$(dpkg-query -W -f='${source:Version}' libsqlite3-dev)
  ensure_deb_src
  local work=$windows_deps/sqlite-source
  rm -rf "$work" && mkdir -p "$work"
  (cd "$work" && apt-get source -qq "sqlite3=$version" >&2)
  local source
  source=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  (cd "$source" && ./configure >/dev/null && make -j2 sqlite3.c >/dev/null)
  mkdir -p "$prefix/include" "$prefix/lib"
  "$windows_triple-gcc-posix" -O2 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_THREADSAFE=1 \
    -c "$source/sqlite3.c" -o "$work/sqlite3.o"
  "$windows_triple-ar" rcs "$prefix/lib/libsqlite3.a" "$work/sqlite3.o"
  cp "$source/sqlite3.h" "$source/sqlite3ext.h" "$prefix/include/"
  rm -rf "$work"
}

# Wine for this script only: a private prefix, no debug chatter, no offer to install Mono or
# Gecko, and one wineserver kept alive for the whole script instead of one started per program.
# Where Wine is new its first set-up of a prefix can fail, so a failed attempt is tried once
# more; when both fail, the output of the last one is shown.
start_wine() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  wineserver -f -p >/dev/null 2>&1 &
  wine_server_pid=$!
  [ -f "$WINEPREFIX/system.reg" ] && return 0
  local log=$WINEPREFIX.log attempt
  for attempt in 1 2; do
    wine wineboot --init >"$log" 2>&1 && return 0
    echo "$steps_script: setting up the Wine prefix failed (attempt $attempt of 2)" >&2
  done
  echo "$steps_script: the output of the last attempt ($log):" >&2
  tail -n 40 "$log" >&2
  return 1
}

# Ends every program of the private prefix (Wine's own services outlive the server otherwise),
# then the server itself, by its pid.
end_wine() {
  [ -n "${wine_server_pid-}" ] || return 0
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  kill "$wine_server_pid" 2>/dev/null || true
  wait "$wine_server_pid" 2>/dev/null || true
  wine_server_pid=
}

# The DLLs that are part of Windows itself; a program that imports only these runs on its own.
windows_system_dlls=(kernel32.dll msvcrt.dll ws2_32.dll shell32.dll bcrypt.dll advapi32.dll
  user32.dll ole32.dll)

# check_windows_imports EXE: lists the DLLs the program imports (objdump -p) and fails naming
# every one that is not part of Windows (libstdc++-6.dll, libwinpthread-1.dll, ...).
check_windows_imports() {
  local imports dll others=()
  imports=$("$windows_triple-objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' |
    tr '[:upper:]' '[:lower:]' | sort -u)
  if [ -z "$imports" ]; then
    echo "$steps_script: $1 imports no DLL at all: not a Windows program?" >&2
    return 1
  fi
  for dll in $imports; do
    [[ " ${windows_system_dlls[*]} " == *" $dll "* ]] || others+=("$dll")
  done
  echo "${1##*/} imports: $(echo $imports)" >&2
  if ((${#others[@]})); then
    echo "$steps_script: ${1##*/} needs DLLs that Windows does not have: ${others[*]}" >&2
    return 1
  fi
}
