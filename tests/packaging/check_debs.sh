#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh made: their file lists and control data,
# lintian, the binaries in them, the maintainer scripts (the library package's run in a mount
# namespace of their own, against a udev that runs or not; the Python package's against a fake
# py3compile and py3clean), and, unpacked into a scratch root, the C++ and the C example hosts
# built against them with pkg-config and with find_package and the Python package imported, all
# capturing on the simulator.
# Usage: check_debs.sh PACKAGES_DIR SOURCE_DIR WORK_DIR VERSION
set -euo pipefail
packages=$(realpath "$1") source=$(realpath "$2") work=$(realpath -m "$3") version=$4
rm -rf "$work"
mkdir -p "$work"

fail() { echo "FAIL: $*"; exit 1; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
major=${version%%.*}
library=libfpsensor$major c_library=libfpsensor-c$major python=python3-fpsensor
debian_version=$version-1
lib=${library}_${debian_version}_$arch.deb c_lib=${c_library}_${debian_version}_$arch.deb
dev=libfpsensor-dev_${debian_version}_$arch.deb tool=fpsensor_${debian_version}_$arch.deb
# Pure Python: one package for every architecture.
py=${python}_${debian_version}_all.deb
debs=("$lib" "$c_lib" "$dev" "$py" "$tool")

echo "== the packages"
made=$(cd "$packages" && printf '%s\n' *.deb | sort)
[ "$made" = "$(printf '%s\n' "${debs[@]}" | sort)" ] || fail "packages made:"$'\n'"$made"

# "MODE OWNER PATH [-> TARGET]" of every member, in name order; not the root "./", which
# dpkg-deb -b lists and CPack does not.
members() {
  dpkg-deb -c "$packages/$1" |
    awk '$6 != "./" {
           line = $1 " " $2
           for (i = 6; i <= NF; i++) line = line " " $i
           print line
         }' | sort
}
expect_members() {
  local deb=$1 expected actual
  expected=$(sed -e "s|@M@|$multiarch|g" -e "s|@V@|$version|g" -e "s|@S@|$major|g" | sort)
  mkdir -p "$work/members"
  members "$deb" >"$work/members/$deb"
  actual=$(cat "$work/members/$deb")
  if [ "$actual" != "$expected" ]; then
    diff <(echo "$expected") <(echo "$actual") || true
    fail "$deb: members differ from the expected ones (- expected, + found)"
  fi
}
dirs() {  # the directories above each path given
  local path
  for path in "$@"; do
    while [ "$path" != ./usr ]; do
      path=${path%/*}
      echo "drwxr-xr-x root/root $path/"
    done
  done | sort -u
}
docs() {  # every package's own doc directory
  echo "-rw-r--r-- root/root ./usr/share/doc/$1/changelog.Debian.gz"
  echo "-rw-r--r-- root/root ./usr/share/doc/$1/changelog.gz"
  echo "-rw-r--r-- root/root ./usr/share/doc/$1/copyright"
}
{
  dirs ./usr/lib/udev/rules.d/x ./usr/lib/@M@/x "./usr/share/doc/$library/x"
  echo "-rw-r--r-- root/root ./usr/lib/udev/rules.d/70-fpsensor.rules"
  echo "lrwxrwxrwx root/root ./usr/lib/@M@/libfpsensor.so.@S@ -> libfpsensor.so.@V@"
  echo "-rw-r--r-- root/root ./usr/lib/@M@/libfpsensor.so.@V@"
  docs "$library"
} | expect_members "$lib"
{
  dirs ./usr/lib/@M@/x "./usr/share/doc/$c_library/x"
  echo "lrwxrwxrwx root/root ./usr/lib/@M@/libfpsensor_c.so.@S@ -> libfpsensor_c.so.@V@"
  echo "-rw-r--r-- root/root ./usr/lib/@M@/libfpsensor_c.so.@V@"
  docs "$c_library"
} | expect_members "$c_lib"
{
  dirs ./usr/include/x ./usr/lib/@M@/cmake/fpsensor/x ./usr/lib/@M@/pkgconfig/x \
    ./usr/share/doc/libfpsensor-dev/example/x
  for name in fpsensor fpsensor_c; do
    echo "-rw-r--r-- root/root ./usr/include/$name.h"
    echo "lrwxrwxrwx root/root ./usr/lib/@M@/lib$name.so -> lib$name.so.@S@"
    echo "-rw-r--r-- root/root ./usr/lib/@M@/pkgconfig/$name.pc"
  done
  for f in fpsensorConfig fpsensorConfigVersion fpsensorTargets fpsensorTargets-relwithdebinfo; do
    echo "-rw-r--r-- root/root ./usr/lib/@M@/cmake/fpsensor/$f.cmake"
  done
  echo "-rw-r--r-- root/root ./usr/share/doc/libfpsensor-dev/host-guide.md"
  echo "-rw-r--r-- root/root ./usr/share/doc/libfpsensor-dev/example/host.c"
  echo "-rw-r--r-- root/root ./usr/share/doc/libfpsensor-dev/example/host.cpp"
  docs libfpsensor-dev
} | expect_members "$dev"
{
  # Where Debian's python3 finds the packages of every version; no caches of a build.
  modules=./usr/lib/python3/dist-packages/fpsensor
  dirs "$modules/x" "./usr/share/doc/$python/x"
  for f in __init__ __main__ _image _library _sensor; do
    echo "-rw-r--r-- root/root $modules/$f.py"
  done
  docs "$python"
} | expect_members "$py"
{
  dirs ./usr/bin/x ./usr/share/man/man1/x ./usr/share/doc/fpsensor/x
  echo "-rwxr-xr-x root/root ./usr/bin/fpsensor"
  echo "-rw-r--r-- root/root ./usr/share/man/man1/fpsensor.1.gz"
  docs fpsensor
} | expect_members "$tool"

echo "== control data"
field() { dpkg-deb -f "$packages/$1" "$2"; }
for deb in "${debs[@]}"; do
  [ "$(field "$deb" Version)" = "$debian_version" ] || fail "$deb: version $(field "$deb" Version)"
  want_arch=$arch
  [ "$deb" != "$py" ] || want_arch=all
  [ "$(field "$deb" Architecture)" = "$want_arch" ] || fail "$deb: architecture"
  [[ "$(field "$deb" Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "$deb: maintainer"
done
for pair in "$lib:$library:libs" "$c_lib:$c_library:libs" "$dev:libfpsensor-dev:libdevel" \
            "$py:$python:python" "$tool:fpsensor:utils"; do
  IFS=: read -r deb name section <<<"$pair"
  [ "$(field "$deb" Package)" = "$name" ] || fail "$deb: package name $(field "$deb" Package)"
  [ "$(field "$deb" Section)" = "$section" ] || fail "$deb: section $(field "$deb" Section)"
done
[ "$(field "$dev" Depends)" = "$c_library (= $debian_version), $library (= $debian_version)" ] ||
  fail "$dev: depends on '$(field "$dev" Depends)'"
# The interpreter of any architecture, the C library by its shlibs' version; numpy for arrays.
[ "$(field "$py" Depends)" = "python3:any, $c_library (>= $debian_version)" ] ||
  fail "$py: depends on '$(field "$py" Depends)'"
[ "$(field "$py" Recommends)" = python3-numpy ] ||
  fail "$py: recommends '$(field "$py" Recommends)'"

scripts_of() {  # the maintainer scripts in a control directory, on one line
  local f present=()
  for f in preinst postinst prerm postrm; do
    [ ! -e "$1/$f" ] || present+=("$f")
  done
  echo "${present[*]}"
}
# ldconfig runs from libc's trigger, not from a maintainer script: the C library's package has
# none, the main one's only reload udev's rules.
for pair in "$lib:libfpsensor:postinst postrm" "$c_lib:libfpsensor_c:"; do
  IFS=: read -r deb soname scripts <<<"$pair"
  control=$work/control/$deb
  mkdir -p "$control"
  dpkg-deb -e "$packages/$deb" "$control"
  [ "$(cat "$control/shlibs")" = "$soname $major ${deb%%_*} (>= $debian_version)" ] ||
    fail "$deb: shlibs: $(cat "$control/shlibs")"
  [ "$(cat "$control/triggers")" = "activate-noawait ldconfig" ] || fail "$deb: no ldconfig trigger"
  found=$(scripts_of "$control")
  [ "$found" = "$scripts" ] || fail "$deb: maintainer scripts '$found', want '$scripts'"
  for script in $scripts; do
    [ "$(stat -c %a "$control/$script")" = 755 ] || fail "$deb: $script is not 0755"
    ! grep -q ldconfig "$control/$script" || fail "$deb: $script calls ldconfig"
  done
done
py_control=$work/control/$py
mkdir -p "$py_control"
dpkg-deb -e "$packages/$py" "$py_control"
found=$(scripts_of "$py_control")
[ "$found" = "postinst prerm" ] || fail "$py: maintainer scripts '$found'"

echo "== unpacked into a scratch root"
root=$work/root
for deb in "${debs[@]}"; do
  dpkg -x "$packages/$deb" "$root"
done
libdir=$root/usr/lib/$multiarch
so=$libdir/libfpsensor.so.$version c_so=$libdir/libfpsensor_c.so.$version
binaries=("$lib:$so" "$c_lib:$c_so" "$tool:$root/usr/bin/fpsensor")
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
# The packages that have a library of each name the binaries need: ours, else the installed
# ones (asked for all at once, since each dpkg -S reads the whole database).
declare -A owners
for pair in "${binaries[@]}"; do
  for soname in $(needed "${pair#*:}"); do
    owners[$soname]=
  done
done
patterns=()
for soname in "${!owners[@]}"; do
  for deb in "${debs[@]}"; do
    if grep -q " \./usr/lib/$multiarch/$soname\( ->.*\)\?$" "$work/members/$deb"; then
      owners[$soname]+=" ${deb%%_*}"
    fi
  done
  [ -n "${owners[$soname]}" ] || patterns+=("*/$multiarch/$soname")
done
if [ "${#patterns[@]}" -gt 0 ]; then
  while IFS= read -r line; do
    path=${line##*: } packages_of=${line%: *}
    for package in ${packages_of//,/ }; do
      owners[${path##*/}]+=" ${package%%:*}"
    done
  done < <(dpkg -S "${patterns[@]}" 2>/dev/null | grep -v '^diversion ' || true)
fi
# Every library the binaries load comes from a package their Depends names, with a version.
for pair in "${binaries[@]}"; do
  deb=${pair%%:*} binary=${pair#*:}
  depends=$(field "$deb" Depends)
  dynamic=$(readelf -d "$binary")
  for soname in $(needed "$binary"); do
    [ -n "${owners[$soname]}" ] || fail "no package has $soname"
    found=0
    for owner in ${owners[$soname]}; do
      if [[ ", $depends" == *", $owner ("* ]]; then found=1; fi
    done
    [ "$found" = 1 ] || fail "$deb: depends on '$depends', nothing of${owners[$soname]} for $soname"
  done
  # In the multiarch directory the loader's own search finds every library of ours.
  ! grep -q -e '(RPATH)' -e '(RUNPATH)' <<<"$dynamic" || fail "$binary has a run path"
  sections=$(readelf -S "$binary")
  ! grep -q -e ' \.symtab' -e ' \.debug_' <<<"$sections" || fail "$binary is not stripped"
done
[[ "$(field "$tool" Depends)" == "$library (= $debian_version), "* ]] ||
  fail "$tool: depends on '$(field "$tool" Depends)', without $library for the udev rule"
bash "$source/tests/exports/check_exports.sh" so nm "$so"
bash "$source/tests/c/check_c_library.sh" so nm "$c_so" "$root/usr/include/fpsensor_c.h"
# The library names the rule to a user who may not open a sensor: where the package puts it.
grep -q -a "/usr/lib/udev/rules.d/70-fpsensor.rules" "$so" || fail "the library names another rule"
rules=$(grep -c '^SUBSYSTEM=="usb", .*ATTR{idVendor}==".*TAG+="uaccess"$' \
  "$root/usr/lib/udev/rules.d/70-fpsensor.rules" || true)
[ "$rules" -eq 4 ] || fail "$rules udev rule lines, not one for each of the 4 identifier pairs"
bash "$source/tests/consumer/check_prefix_linux.sh" cmake "$root/usr" "$source" "$work/consumer" \
  "$version"
# The C library has no run path to the main one: the library path stands for the system's search.
LD_LIBRARY_PATH=$libdir bash "$source/tests/c/check_c_prefix.sh" linux "$root/usr" "$source" \
  "$work/c" "$version" gcc cmake

echo "== the Python package, unpacked, on Debian's python3"
# It finds the C library by the system's search; the loaded files must be the scratch root's.
modules=$root/usr/lib/python3/dist-packages
(cd "$work" && env -u FPSENSOR_LIBRARY PYTHONPATH="$modules" LD_LIBRARY_PATH="$libdir" \
  FPSENSOR_SETTINGS_DIR="$work/python-settings" FPSENSOR_SYSTEM_SETTINGS_DIR="$work/machine" \
  PYTHONDONTWRITEBYTECODE=1 FPSENSOR_SIMULATOR=1 /usr/bin/python3 - "$modules" "$libdir" \
  "$version" <<'PY') || fail "the unpacked Python package"
import sys
import numpy
import fpsensor

modules, libdir, version = sys.argv[1:]
assert fpsensor.__file__ == f"{modules}/fpsensor/__init__.py", fpsensor.__file__
with fpsensor.Sensor() as sensor:
    sensor.calibrate()
    image = sensor.capture(timeout=10.0, quality=50)
assert isinstance(image, numpy.ndarray), type(image)
assert image.dtype == numpy.uint8 and image.shape == (300, 260), (image.dtype, image.shape)
assert len(numpy.unique(image)) > 20, "a flat image"
with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if "/libfpsensor" in line}
wanted = {f"{libdir}/libfpsensor_c.so.{version}", f"{libdir}/libfpsensor.so.{version}"}
assert loaded == wanted, loaded
print(f"captured 300 x 260 through {libdir}/libfpsensor_c.so.{version}")
PY
# The installed program and a host built on its own share one settings home. The machine-wide
# file is the administrator's, in /etc: another user's --system save is refused there (run as
# nobody when this is root, so nothing is ever written into /etc).
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if [ "$(id -u)" -ne 0 ] || "${as_user[@]}" test -x "$root/usr/bin/fpsensor"; then
  said=$(cd / && env -u FPSENSOR_SYSTEM_SETTINGS_DIR -u FPSENSOR_SETTINGS_DIR \
    LD_LIBRARY_PATH="$libdir" "${as_user[@]}" "$root/usr/bin/fpsensor" --system set \
    --contrast 30 --simulate 2>&1 >/dev/null) && fail "a user saved machine-wide settings"
  grep -q "not saved to /etc/fpsensor/tarnelm.ini: .*; the machine-wide file is written by" \
    <<<"$said" ||
    fail "the machine-wide file is not /etc/fpsensor/tarnelm.ini: $said"
else
  echo "(the machine-wide file's place is not checked: nobody cannot run the unpacked program)"
fi
c++ -std=c++20 -Wall -Wextra -Werror "$source/tests/home/capture_host.cpp" -I"$root/usr/include" \
  -L"$libdir" -lfpsensor -Wl,-rpath,"$libdir" -o "$work/capture_host"
LD_LIBRARY_PATH=$libdir bash "$source/tests/home/check_home.sh" \
  "$root/usr/bin/fpsensor" "$work/capture_host" "$work/home"

echo "== maintainer scripts"
# Each case: script, its argument, whether udev runs (its control socket exists), the status the
# fake udevadm exits with, and the calls expected (separated by ';').
replay="control --reload-rules;trigger --subsystem-match=usb --action=change"
cases=(
  "postinst configure running 0 $replay"
  "postinst configure running 1 $replay"
  "postinst configure stopped 0 "
  "postinst abort-upgrade running 0 "
  "postrm remove running 0 control --reload-rules"
  "postrm remove stopped 0 "
  "postrm purge running 0 "
)
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)
mkdir -p "$work/fake-bin"
for case in "${cases[@]}"; do
  read -r script argument udev status calls <<<"$case"
  printf '#!/bin/sh\necho "$*" >>"%s"\nexit %s\n' "$work/udevadm.log" "$status" \
    >"$work/fake-bin/udevadm"
  chmod +x "$work/fake-bin/udevadm"
  : >"$work/udevadm.log"
  # A private /run, so the host's udev is neither seen nor touched.
  unshare "${as_root[@]}" --mount sh -c '
    set -e
    mount -t tmpfs none /run
    mkdir /run/udev
    if [ "$1" = running ]; then
      perl -MIO::Socket::UNIX \
        -e "IO::Socket::UNIX->new(Local => q(/run/udev/control), Listen => 1) or die"
    fi
    PATH=$2:$PATH sh "$3" "$4"' sh "$udev" "$work/fake-bin" "$work/control/$lib/$script" \
    "$argument" ||
    fail "$script $argument (udev $udev, udevadm status $status) failed"
  seen=$(tr '\n' ';' <"$work/udevadm.log")
  [ "${seen%;}" = "$calls" ] ||
    fail "$script $argument (udev $udev): udevadm calls '${seen%;}', want '$calls'"
done

echo "== the Python package's maintainer scripts"
# Each case: script, its argument, whether py3compile and py3clean are there, the calls expected
# (separated by ';'). Without py3clean the prerm removes the caches beside the package's modules.
cases=(
  "postinst configure with py3compile -p $python"
  "postinst abort-upgrade with "
  "postinst configure without "
  "prerm remove with py3clean -p $python"
  "prerm upgrade with py3clean -p $python"
  "prerm remove without "
)
fake=$work/fake-python
tree=$work/python-root/usr/lib/python3/dist-packages/fpsensor
mkdir -p "$fake/with" "$fake/without"
for t in py3compile py3clean; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$t" "$work/python.log" >"$fake/with/$t"
  chmod +x "$fake/with/$t"
done
# Only the shell's tools there, and a dpkg that lists two modules of a tree of ours.
for t in sed sort rm; do
  ln -sf "$(command -v "$t")" "$fake/without/$t"
done
printf '#!/bin/sh\n[ "$*" = "-L %s" ] || exit 2\nprintf "%%s\\n" %s %s %s\n' "$python" \
  "$tree" "$tree/__init__.py" "$tree/_sensor.py" >"$fake/without/dpkg"
chmod +x "$fake/without/dpkg"
for case in "${cases[@]}"; do
  read -r script argument tools calls <<<"$case"
  : >"$work/python.log"
  rm -rf "$tree"
  mkdir -p "$tree/__pycache__"
  touch "$tree/__init__.py" "$tree/_sensor.py" "$tree/__pycache__/_sensor.cpython-311.pyc"
  search=$fake/without
  [ "$tools" = without ] || search=$fake/with:$PATH
  PATH=$search /bin/sh "$py_control/$script" "$argument" ||
    fail "$py: $script $argument ($tools the tools) failed"
  seen=$(tr '\n' ';' <"$work/python.log")
  [ "${seen%;}" = "$calls" ] ||
    fail "$py: $script $argument ($tools the tools): calls '${seen%;}', want '$calls'"
  [ -f "$tree/_sensor.py" ] || fail "$py: $script $argument removed a module"
  if [ "$script $tools" = "prerm without" ]; then
    [ ! -e "$tree/__pycache__" ] || fail "$py: prerm without py3clean left the caches"
  fi
done

echo "== lintian"
# The packages are not uploads to Debian, so no bug of Debian's is theirs to close. A warning
# fails the check as an error does.
if ! lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs \
  "${debs[@]/#/$packages/}" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  fail "lintian reports errors or warnings"
fi
grep -v '^running with root privileges' "$work/lintian.log" || true
echo "ok"
