#!/bin/sh
# Runs the end-to-end tests, which trace real builds, inside containers:
# once in a rootful one and once in a rootless one, both made by Debian's
# podman with its defaults (Docker's seccomp profile, Docker's capabilities,
# no CAP_SYS_PTRACE), as a user of Docker or podman runs cctrace.
#
#   scripts/container-test.sh [BUILD_DIR]
#
# BUILD_DIR (default build/) holds the test programs of a finished build
# (scripts/test.sh makes one).  No image is downloaded: the container's
# root is an empty directory with this machine's /usr mounted read-only and
# its /etc as an overlay, so that the tests find the compilers they run.
# The rootless container runs as the user cctrace-ctr, made here if it is
# missing (Debian gives it subordinate ids).  Where a container cannot be
# run (no podman, not root, no user namespaces) the script says why and
# exits 0 without testing; it exits 1 when a test failed.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd -P)
build=$(cd "${1:-$top/build}" && pwd -P)
user=cctrace-ctr

skip()
{
	echo "container-test: $*; skipped"
	exit 0
}

[ "$(id -u)" = 0 ] || skip "needs root, to run a rootful container and to make the rootless user"
[ "$(uname -s)" = Linux ] || skip "containers are tried on Linux only"
sh "$top/scripts/deps.sh" container
command -v podman >/dev/null || skip "podman is not installed"
tests=
for t in e2e_test e2e_db_test e2e_all_test e2e_exec_image_test \
    e2e_untraced_test e2e_chroot_test e2e_exec_limits_test linux_let_go_test; do
	[ -x "$build/tests/$t" ] && tests="$tests $t"
done
[ -n "$tests" ] || skip "no test programs in $build/tests (build them first)"

if ! id "$user" >/dev/null 2>&1; then
	echo "container-test: adding the user $user for the rootless container"
	useradd -m -s /bin/sh -c "cctrace container tests" "$user"
fi

# as WHO COMMAND...: runs the command as root or as the rootless user, in
# a directory of its own.
as()
{
	who=$1
	shift
	if [ "$who" = root ]; then
		(cd / && "$@")
	else
		# shellcheck disable=SC2016
		su "$user" -s /bin/sh -c 'cd ~ && exec "$0" "$@"' -- "$@"
	fi
}

# The container's root: directories to mount on and the links of a
# merged-/usr system, owned by whoever runs the container.
# (Shell functions share their variables: each has names of its own.)
make_root()
{
	mr_fs=$2
	mkdir -p "$mr_fs"
	for d in dev proc sys tmp run etc usr root var/tmp; do
		mkdir -p "$mr_fs/$d"
	done
	for d in bin lib lib64 sbin; do
		ln -s "usr/$d" "$mr_fs/$d"
	done
	chmod 1777 "$mr_fs/tmp" "$mr_fs/var/tmp"
	[ "$1" = root ] || chown -R "$user:" "$mr_fs"
}

# What the machine needs beyond podman's defaults, found by trying: a
# runtime that can work with its control groups (crun cannot with hybrid
# ones, runc can), resource limits no higher than its own (podman asks for
# more than a limited machine grants), and no network, which a test never
# needs (rootless networking wants /dev/net/tun).
find_flags()
{
	ff_fs=$2
	nofile=$(ulimit -Hn)
	nproc=$(ulimit -Hp 2>/dev/null || ulimit -Hu)
	[ "$nofile" = unlimited ] && nofile=1048576
	[ "$nproc" = unlimited ] || [ "$nproc" -gt 32768 ] && nproc=32768
	limits="--ulimit nofile=$nofile:$nofile --ulimit nproc=$nproc:$nproc"
	for runtime in "" "--runtime runc"; do
		for more in "" "$limits"; do
			flags="--network none $runtime $more"
			# shellcheck disable=SC2086
			if as "$1" podman run --rm $flags -v /usr:/usr:ro \
			    -v /etc:/etc:O --rootfs "$ff_fs" true \
			    >"$ff_fs.log" 2>&1; then
				echo "$flags"
				return 0
			fi
		done
	done
	return 1
}

status=0
for who in root "$user"; do
	kind=rootful
	[ "$who" = root ] || kind=rootless
	root=$(mktemp -d /tmp/cctrace-ctr-XXXXXX)
	chmod 755 "$root"
	make_root "$who" "$root/fs"
	if ! as "$who" test -r "$build/tests/e2e_test"; then
		echo "container-test: $who cannot read $build; no $kind container"
		rm -rf "$root"
		continue
	fi
	if ! flags=$(find_flags "$who" "$root/fs"); then
		echo "container-test: cannot run a $kind container here:"
		sed 's/^/    /' "$root/fs.log" | tail -n 5
		rm -rf "$root"
		continue
	fi
	echo "--- $kind container (podman run $flags)"
	for t in $tests; do
		# shellcheck disable=SC2086
		if as "$who" podman run --rm $flags -v /usr:/usr:ro \
		    -v /etc:/etc:O -v "$build:$build:ro" -w "$build/tests" \
		    --rootfs "$root/fs" "./$t" --gtest_brief=1 \
		    >"$root/log" 2>&1; then
			echo "$kind: $t: $(sed -n 's/^\[  PASSED  \] //p' \
			    "$root/log" | tail -n 1)"
			sed -n 's/^\[  SKIPPED \] \(.*\..*\)/    skipped: \1/p' \
			    "$root/log" | sort -u
		else
			status=1
			echo "$kind: $t: FAILED"
			sed 's/^/    /' "$root/log" | tail -n 40
		fi
	done
	rm -rf "$root"
done
exit $status
