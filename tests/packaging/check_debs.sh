#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh made: their file lists and control data,
# lintian, the binaries in them, the library package's maintainer scripts (run in a mount
# namespace of their own, against a udev that runs or not), and, unpacked into a scratch root,
# a host built against them with pkg-config and with find_package and run on the simulator.
# Usage: check_debs.sh PACKAGES_DIR SOURCE_DIR WORK_DIR VERSION
set -euo pipefail
packages=$(realpath "$1") source=$(realpath "$2") work=$(realpath -m "$3") version=$4
rm -rf "$work"
mkdir -p "$work"

fail() { echo "FAIL: $*"; exit 1; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
major=${version%%.*}
library=libfpsensor$major
debian_version=$version-1
lib=${library}_${debian_version}_$arch.deb dev=libfpsensor-dev_${debian_version}_$arch.deb
tool=fpsensor_${debian_version}_$arch.deb

echo "== the packages"
made=$(cd "$packages" && printf '%s\n' *.deb | sort)
[ "$made" = "$(printf '%s\n' "$tool" "$dev" "$lib" | sort)" ] || fail "packages made:"$'\n'"$made"

# "MODE OWNER PATH [-> TARGET]" of every member, in name order.
members() {
  dpkg-deb -c "$packages/$1" |
    awk '{ line = $1 " " $2; for (i = 6; i <= NF; i++) line = line " " $i; print line }' | sort
}
expect_members() {
  local deb=$1 expected actual
  expected=$(sed -e "s|@M@|$multiarch|g" -e "s|@V@|$version|g" -e "s|@S@|$major|g" | sort)
  actual=$(members "$deb")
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
  dirs ./usr/include/x ./usr/lib/@M@/cmake/fpsensor/x ./usr/lib/@M@/pkgconfig/x \
    ./usr/share/doc/libfpsensor-dev/example/x
  echo "-rw-r--r-- root/root ./usr/include/fpsensor.h"
  echo "lrwxrwxrwx root/root ./usr/lib/@M@/libfpsensor.so -> libfpsensor.so.@S@"
  echo "-rw-r--r-- root/root ./usr/lib/@M@/pkgconfig/fpsensor.pc"
  for f in fpsensorConfig fpsensorConfigVersion fpsensorTargets fpsensorTargets-relwithdebinfo; do
    echo "-rw-r--r-- root/root ./usr/lib/@M@/cmake/fpsensor/$f.cmake"
  done
  echo "-rw-r--r-- root/root ./usr/share/doc/libfpsensor-dev/host-guide.md"
  echo "-rw-r--r-- root/root ./usr/share/doc/libfpsensor-dev/example/host.cpp"
  docs libfpsensor-dev
} | expect_members "$dev"
{
  dirs ./usr/bin/x ./usr/share/man/man1/x ./usr/share/doc/fpsensor/x
  echo "-rwxr-xr-x root/root ./usr/bin/fpsensor"
  echo "-rw-r--r-- root/root ./usr/share/man/man1/fpsensor.1.gz"
  docs fpsensor
} | expect_members "$tool"

echo "== control data"
field() { dpkg-deb -f "$packages/$1" "$2"; }
for deb in "$lib" "$dev" "$tool"; do
  [ "$(field "$deb" Version)" = "$debian_version" ] || fail "$deb: version $(field "$deb" Version)"
  [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$deb: architecture"
  [[ "$(field "$deb" Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "$deb: maintainer"
done
[ "$(field "$lib" Package)" = "$library" ] || fail "$lib: package name"
[ "$(field "$lib" Section)" = libs ] || fail "$lib: section"
[ "$(field "$dev" Section)" = libdevel ] || fail "$dev: section"
[ "$(field "$dev" Depends)" = "$library (= $debian_version)" ] ||
  fail "$dev: depends on '$(field "$dev" Depends)'"

mkdir -p "$work/control"
dpkg-deb -e "$packages/$lib" "$work/control"
[ "$(cat "$work/control/shlibs")" = "libfpsensor $major $library (>= $debian_version)" ] ||
  fail "shlibs: $(cat "$work/control/shlibs")"
# ldconfig runs from libc's trigger, not from a maintainer script.
[ "$(cat "$work/control/triggers")" = "activate-noawait ldconfig" ] || fail "no ldconfig trigger"
for script in postinst postrm; do
  [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script is not 0755"
  ! grep -q ldconfig "$work/control/$script" || fail "$script calls ldconfig"
done

echo "== unpacked into a scratch root"
root=$work/root
for deb in "$lib" "$dev" "$tool"; do
  dpkg -x "$packages/$deb" "$root"
done
so=$root/usr/lib/$multiarch/libfpsensor.so.$version
# Every library the binaries load comes from a package their Depends names, with a version.
for pair in "$lib:$so" "$tool:$root/usr/bin/fpsensor"; do
  deb=${pair%%:*} binary=${pair#*:}
  depends=$(field "$deb" Depends)
  dynamic=$(readelf -d "$binary")
  for soname in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic"); do
    owners=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | sed 's/:.*//' | sort -u) ||
      fail "no package has $soname"
    found=0
    for owner in $owners; do
      if [[ ", $depends" == *", $owner ("* ]]; then found=1; fi
    done
    [ "$found" = 1 ] || fail "$deb: depends on '$depends', nothing of $owners for $soname"
  done
  ! grep -q -e '(RPATH)' -e '(RUNPATH)' <<<"$dynamic" || fail "$binary has a run path"
  sections=$(readelf -S "$binary")
  ! grep -q -e ' \.symtab' -e ' \.debug_' <<<"$sections" || fail "$binary is not stripped"
done
[[ "$(field "$tool" Depends)" == "$library (= $debian_version), "* ]] ||
  fail "$tool: depends on '$(field "$tool" Depends)', without $library for the udev rule"
bash "$source/tests/exports/check_exports.sh" so nm "$so"
# The library names the rule to a user who may not open a sensor: where the package puts it.
grep -q -a "/usr/lib/udev/rules.d/70-fpsensor.rules" "$so" || fail "the library names another rule"
rules=$(grep -c '^SUBSYSTEM=="usb", .*ATTR{idVendor}==".*TAG+="uaccess"$' \
  "$root/usr/lib/udev/rules.d/70-fpsensor.rules" || true)
[ "$rules" -eq 4 ] || fail "$rules udev rule lines, not one for each of the 4 identifier pairs"
bash "$source/tests/consumer/check_prefix_linux.sh" cmake "$root/usr" "$source" "$work/consumer" \
  "$version"
# The installed program and a host built on its own share one settings home. The machine-wide
# file is the administrator's, in /etc: another user's --system save is refused there (run as
# nobody when this is root, so nothing is ever written into /etc).
lib_path=$root/usr/lib/$multiarch
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if [ "$(id -u)" -ne 0 ] || "${as_user[@]}" test -x "$root/usr/bin/fpsensor"; then
  said=$(cd / && env -u FPSENSOR_SYSTEM_SETTINGS_DIR -u FPSENSOR_SETTINGS_DIR \
    LD_LIBRARY_PATH="$lib_path" "${as_user[@]}" "$root/usr/bin/fpsensor" --system set \
    --contrast 30 --simulate 2>&1 >/dev/null) && fail "a user saved machine-wide settings"
  grep -q "not saved to /etc/fpsensor/tarnelm.ini: .*; the machine-wide file is written by" \
    <<<"$said" ||
    fail "the machine-wide file is not /etc/fpsensor/tarnelm.ini: $said"
else
  echo "(the machine-wide file's place is not checked: nobody cannot run the unpacked program)"
fi
c++ -std=c++20 -Wall -Wextra -Werror "$source/tests/home/capture_host.cpp" -I"$root/usr/include" \
  -L"$lib_path" -lfpsensor -Wl,-rpath,"$lib_path" -o "$work/capture_host"
LD_LIBRARY_PATH=$lib_path bash "$source/tests/home/check_home.sh" \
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
    PATH=$2:$PATH sh "$3" "$4"' sh "$udev" "$work/fake-bin" "$work/control/$script" "$argument" ||
    fail "$script $argument (udev $udev, udevadm status $status) failed"
  seen=$(tr '\n' ';' <"$work/udevadm.log")
  [ "${seen%;}" = "$calls" ] ||
    fail "$script $argument (udev $udev): udevadm calls '${seen%;}', want '$calls'"
done

echo "== lintian"
# The packages are not uploads to Debian, so no bug of Debian's is theirs to close.
if ! lintian --fail-on error --suppress-tags initial-upload-closes-no-bugs \
  "$packages/$lib" "$packages/$dev" "$packages/$tool" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  fail "lintian reports errors"
fi
grep -v '^running with root privileges' "$work/lintian.log" || true
echo "ok"
