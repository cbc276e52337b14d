#!/usr/bin/env bash
# SayHello on fresh machines, two of them, each a minimal Debian 12 root made
# with debootstrap from the mirror this machine's apt uses, with only git
# installed.
#
# The README: on the first root, clones the committed sources (HEAD of this
# repository) with the root's own git, runs the README's first command (the
# small set of prerequisites, the build, the demo), then its test command (the
# developer set, then every test of the default preset), then, in a clean
# clone, its package command (the packages built there with dpkg-buildpackage
# and installed with apt, without their debugging symbols), and reports the
# megabytes of packages each installed and the time each took.
#
# The Debian packages that command made: checks what each holds and checks
# them with lintian (no error, no warning), installs them on the second root
# with apt-get alone, and there runs the demo host and builds the outside
# example (examples/host) against the installed development package, with
# CMake and with the pkg-config line of docs/packaging.md; then runs the
# Python package's tests and a Python and a C host there.
#
# Each step runs within what is left of the script's time (50 minutes), so
# that a step that hangs fails the script, not CI as a whole.
#
# tests/packaging/fresh_machine.sh     (as root: debootstrap, chroot)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
budget_minutes=50
deadline=$((SECONDS + budget_minutes * 60))
work=$(mktemp -d /tmp/sayhello-fresh-machine.XXXXXX)
packages_root="$work/packages-root"
readme_root="$work/readme-root"
cleanup() {
  for root in "$packages_root" "$readme_root"; do
    for mounted in "$root/dev/pts" "$root/proc"; do
      if mountpoint -q "$mounted" 2>/dev/null; then umount "$mounted"; fi
    done
  done
  rm -rf "$work"
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }

# bounded COMMAND...: runs COMMAND, and everything it starts, within what is
# left of the script's time.
bounded() {
  local left=$((deadline - SECONDS)) status=0
  if [ "$left" -le 0 ]; then
    echo "fresh machines: out of time ($budget_minutes minutes) before: $*" >&2
    return 124
  fi
  timeout --kill-after=30 "$left" "$@" || status=$?
  if [ "$status" -ne 0 ] && [ "$SECONDS" -ge "$deadline" ]; then
    echo "fresh machines: out of time ($budget_minutes minutes) in: $*" >&2
  fi
  return "$status"
}

# in_root ROOT SCRIPT: runs SCRIPT with bash in ROOT, with a clean environment
# and no standard input.
in_root() {
  bounded chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive \
    /bin/bash -euo pipefail -c "$2" </dev/null
}
# The installed size of every package in ROOT, in KiB.
installed_kib() {
  in_root "$1" "dpkg-query -W -f='\${Installed-Size}\n' | awk '{ kib += \$1 } END { print kib }'"
}

step "two minimal Debian 12 roots with git"
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' | awk '$2 == "bookworm" { print $1; exit }')
bounded debootstrap --variant=minbase --include=git bookworm "$packages_root" "${mirror:-http://deb.debian.org/debian/}" \
  >"$work/debootstrap.log" || { tail -50 "$work/debootstrap.log"; exit 1; }
cp -a "$packages_root" "$readme_root"
for root in "$packages_root" "$readme_root"; do
  mount -t proc proc "$root/proc"
  mount -t devpts devpts "$root/dev/pts"
done

step "the README's commands"
# The README's first two commands are its two lines that start by installing
# the prerequisites: the first command, then the test command. Its package
# command is its line that builds the packages with dpkg-buildpackage; it runs
# in a clean clone, as the README says, after the developer set.
mapfile -t commands < <(sed -n 's/^    \(scripts\/install-prerequisites .*\)$/\1/p' "$source_dir/README.md")
if [ "${#commands[@]}" -ne 2 ]; then
  echo "the README should have two commands that install the prerequisites, has ${#commands[@]}" >&2
  exit 1
fi
mapfile -t package_commands < <(sed -n 's/^    \(.*dpkg-buildpackage .*\)$/\1/p' "$source_dir/README.md")
if [ "${#package_commands[@]}" -ne 1 ]; then
  echo "the README should have one command that builds the packages, has ${#package_commands[@]}" >&2
  exit 1
fi
commands+=("${package_commands[0]}")
folders=(/root/sayhello /root/sayhello /root/packages/sayhello)
git clone --quiet --bare "$source_dir" "$readme_root/srv/sayhello.git"
in_root "$readme_root" 'git clone --quiet /srv/sayhello.git /root/sayhello
git clone --quiet /srv/sayhello.git /root/packages/sayhello'
report=()
for at in 0 1 2; do
  command=${commands[$at]}
  printf -- '-- %s\n' "$command"
  if [ "$at" -eq 2 ]; then
    # apt-get asks before it installs what the packages need besides them; a
    # person answers, this script has no terminal to.
    echo 'APT::Get::Assume-Yes "true";' >"$readme_root/etc/apt/apt.conf.d/90assume-yes"
  fi
  before=$(installed_kib "$readme_root")
  started=$SECONDS
  in_root "$readme_root" "cd ${folders[$at]} && $command" >"$work/command-$at.log" 2>&1 ||
    { tail -100 "$work/command-$at.log"; echo "failed: $command" >&2; exit 1; }
  after=$(installed_kib "$readme_root")
  report+=("$(printf '%4d MB installed, %4d s: %s' $(((after - before) / 1024)) $((SECONDS - started)) "$command")")
  if [ "$at" -eq 0 ]; then
    # Without the developer set the tests and the benchmarks are left out,
    # one line each saying so; the demo's answer comes last.
    grep -E '^-- (Tests|Benchmarks) off: ' "$work/command-$at.log"
    test "$(grep -cE '^-- (Tests|Benchmarks) off: ' "$work/command-$at.log")" -eq 2
    tail -3 "$work/command-$at.log"
    test "$(tail -1 "$work/command-$at.log")" = "I am plugin"
  elif [ "$at" -eq 1 ]; then
    grep -E '^(100% tests passed|Total Test time)' "$work/command-$at.log"
  else
    # The packages' own tests ran; the five packages, installed from the
    # folder above the clone, without any package of debugging symbols; the
    # demo host runs from them.
    grep -E '^(100% tests passed|Total Test time)' "$work/command-$at.log"
    in_root "$readme_root" '
installed=$(dpkg-query -W -f="\${Package} \${Status}\n" libsayhello-stdlog1 libsayhello-loader1 libsayhello-dev sayhello \
  python3-sayhello)
echo "$installed"
test "$(grep -c " install ok installed$" <<<"$installed")" -eq 5
if dpkg-query -W -f="\${Package}\n" | grep -- "-dbgsym$"; then exit 1; fi
test "$(sayhello-host /usr/lib/x86_64-linux-gnu/sayhello/plugin.so World)" = "I am plugin"'
  fi
done
printf '%s\n' "${report[@]}"

step "the packages the README's command made: what each holds; lintian --pedantic: no error, no warning"
# dpkg-buildpackage wrote them beside the clone, /root/packages/sayhello.
debs="$readme_root/root/packages"
ls "$debs"/*.deb
cmake -DDEBS_DIR="$debs" -DDEBUGGING_SYMBOLS=OFF -P "$source_dir/tests/packaging/debian_package.cmake"
bounded lintian --pedantic --display-info --fail-on error,warning "$debs"/*.changes

step "install the packages and use them"
mkdir "$packages_root/fresh"
cp "$debs"/*.deb "$packages_root/fresh/"
cp -r "$source_dir/examples" "$packages_root/fresh/"
in_root "$packages_root" '
cd /fresh
apt-get update -qq
apt-get install -y -qq --no-install-recommends ./*.deb >/dev/null

echo "-- the demo host"
answer=$(sayhello-host /usr/lib/x86_64-linux-gnu/sayhello/plugin.so World)
test "$answer" = "I am plugin"
answer=$(sayhello-host --isolate /usr/lib/x86_64-linux-gnu/sayhello/plugin.so World)
test "$answer" = "I am plugin"
answer=$(sayhello-host --sandbox /usr/lib/x86_64-linux-gnu/sayhello/plugin.so World)
test "$answer" = "I am plugin"
sayhello-host --version
man_page=/usr/share/man/man1/sayhello-host.1.gz
test -f "$man_page"

echo "-- sayhello-inspect: every installed module is loadable; --json is what scripts get"
sayhello-inspect /usr/lib/x86_64-linux-gnu/sayhello/
sayhello-inspect --json /usr/lib/x86_64-linux-gnu/sayhello/ >/dev/null

echo "-- the outside example, with CMake (its module checked by sayhello-check-module) and with pkg-config"
apt-get install -y -qq --no-install-recommends g++ cmake make pkg-config >/dev/null
cmake -S examples/host -B example-build >/dev/null
built=$(cmake --build example-build --verbose)
grep -q "/usr/libexec/sayhello/sayhello-check-module --remove-refused" <<<"$built"
example-build/example_host
pkg-config --cflags --libs sayhello
c++ -std=c++20 examples/host/main.cpp $(pkg-config --cflags --libs sayhello) -o example_host_by_pkg_config
./example_host_by_pkg_config "$(pkg-config --variable=moduledir sayhello)/plugin.so"

echo "-- plain pkg-config files and no search path into system folders"
grep -q "^prefix=/usr$" /usr/lib/x86_64-linux-gnu/pkgconfig/sayhello.pc
if grep -E "//|\.\.|pcfiledir" /usr/lib/x86_64-linux-gnu/pkgconfig/*.pc; then exit 1; fi
if LC_ALL=C readelf --dynamic example_host_by_pkg_config example-build/example_host | grep -E "R(UN)?PATH"; then
  exit 1
fi
'

step "hosts in Python and in C, on the installed packages"
# python3-sayhello came with the packages above. The Python package's tests
# run on it as installed, every one of them: with minisign, and with the bad
# and misbehaving modules the package build made for its own tests (they find
# the logger where the greeter does, in the system's folders).
cp -r "$source_dir/tests/python" "$packages_root/fresh/python-tests"
cp -r "$debs/sayhello/debian/build/lib/sayhello-fixtures" "$packages_root/fresh/fixtures"
mkdir "$packages_root/fresh/python" "$packages_root/fresh/docs"
cp "$source_dir/python/pyproject.toml" "$packages_root/fresh/python/"
cp "$source_dir/docs/other-languages.md" "$packages_root/fresh/docs/"
in_root "$packages_root" '
cd /fresh
apt-get install -y -qq --no-install-recommends python3-pytest minisign >/dev/null

echo "-- the greeter from Python: the answer on standard output, the lines on standard error"
answer=$(python3 -c "import sayhello; print(sayhello.load(\"/usr/lib/x86_64-linux-gnu/sayhello/plugin.so\").call_me(\"World\"))" \
  2>python-stderr)
cat python-stderr
test "$answer" = "I am plugin"
grep -qE "^[0-9/]+ [0-9:]+ hello  World$" python-stderr
test "$(python3 examples/python/greet.py)" = "I am plugin"

echo "-- the tests of the Python package, none skipped"
version=$(dpkg-query -W -f="\${Version}" python3-sayhello)
SAYHELLO_TEST_SOURCE_DIR=/fresh SAYHELLO_TEST_FIXTURE_DIR=/fresh/fixtures SAYHELLO_TEST_VERSION=${version%-*} \
  python3 -m pytest -q -rs -p no:cacheprovider python-tests | tee pytest.log
if grep -q skipped pytest.log; then exit 1; fi

echo "-- a host in C, compiled as C with pkg-config, which links the loader alone"
cc -std=c99 examples/c-host/main.c $(pkg-config --cflags --libs sayhello-loader) -o c_host
test "$(./c_host /usr/lib/x86_64-linux-gnu/sayhello/plugin.so)" = "I am plugin"
if LC_ALL=C readelf --dynamic c_host | grep -q libsayhello-stdlog; then exit 1; fi
'

step "fresh machines: passed"
