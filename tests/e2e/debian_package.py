#!/usr/bin/env python3
"""The Debian package: built as the test command builds it, its contents and
modes, lintian, and its maintainer scripts run by dpkg in a scratch root
(DPKG_ROOT set, so no systemctl touches this machine): install, remove keeps
the data, purge leaves nothing; a staged configuration applied once, and one
others may read left alone.

usage: debian_package.py <qz-agent> <build_deb.sh>
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

SKIP = 77
PKG = "tallisto-client"
UNIT = "lib/systemd/system/TallistoClient.service"
DATA = "var/lib/tallisto-client"

# path in the package: (mode, owner/group)
CONTENTS = {
    "usr/sbin/qz-agent": ("-rwxr-xr-x", "root/root"),
    "usr/sbin/qz-manager": ("-rwxr-xr-x", "root/root"),
    "usr/share/man/man8/qz-manager.8.gz": ("-rw-r--r--", "root/root"),
    UNIT: ("-rw-r--r--", "root/root"),
    "usr/share/doc/tallisto-client/copyright": ("-rw-r--r--", "root/root"),
    "usr/share/doc/tallisto-client/changelog.gz": ("-rw-r--r--", "root/root"),
    "usr/share/man/man8/qz-agent.8.gz": ("-rw-r--r--", "root/root"),
    "usr/share/lintian/overrides/tallisto-client": ("-rw-r--r--", "root/root"),
}

UNIT_LINES = [
    "Type=notify", "ExecStart=/usr/sbin/qz-agent", "Restart=on-failure", "WatchdogSec=300", "NoNewPrivileges=yes",
    "ProtectSystem=full", "ProtectHome=read-only", "PrivateTmp=yes",
    "ReadWritePaths=-/var/lib/tallisto-client -/run/tallisto-client", "WantedBy=multi-user.target",
]

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def run(*args, env=None):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=300, env=env)


def tree(root):
    """Every path under root but dpkg's own database, with its mode."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel == "var/lib/dpkg" or rel.startswith("var/lib/dpkg/"):
            dirnames[:] = []
            continue
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            out[os.path.relpath(p, root)] = stat.S_IMODE(os.lstat(p).st_mode)
    return out


def dpkg(root, *args):
    # The scripts run outside a chroot with DPKG_ROOT=root: they prefix their paths and leave systemd alone.
    return run("dpkg", "--root=" + root, "--force-not-root", "--force-script-chrootless", "--force-depends",
               "--log=/dev/null", *args)


def scratch_root(parent, name):
    root = os.path.join(parent, name)
    for d in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(root, "var/lib/dpkg", d))
    for f in ("status", "available"):
        open(os.path.join(root, "var/lib/dpkg", f), "w").close()
    return root


def main():
    agent, script = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="qz-deb-")
    try:
        r = run("sh", script, agent, os.path.join(work, "out"))
        check(r.returncode == 0, "the package builds: " + r.stderr.strip()[-300:])
        if r.returncode:
            return 1
        deb = r.stdout.strip().splitlines()[-1]

        listing = {}
        for line in run("dpkg-deb", "-c", deb).stdout.splitlines():
            f = line.split()
            listing[f[5].lstrip("./")] = (f[0], f[1])
        for path, want in CONTENTS.items():
            check(listing.get(path) == want, f"{path} is {want} (got {listing.get(path)})")
        files = {p for p, (m, _) in listing.items() if not m.startswith("d")}
        check(files == set(CONTENTS), f"no other files in the package: {sorted(files - set(CONTENTS))}")

        fields = {k: run("dpkg-deb", "-f", deb, k).stdout.strip() for k in ("Package", "Depends", "Architecture")}
        check(fields["Package"] == PKG, "the package's name")
        check("libc6" in fields["Depends"] and "libssl3" in fields["Depends"], "Depends names the libraries: " + fields["Depends"])
        info = run("dpkg-deb", "-I", deb).stdout
        for s in ("postinst", "prerm", "postrm", "md5sums"):
            check(f" {s} " in info, f"control member {s}")

        ext = os.path.join(work, "x")
        run("dpkg-deb", "-x", deb, ext)
        with open(os.path.join(ext, UNIT)) as f:
            lines = f.read().splitlines()
        for want in UNIT_LINES:
            check(want in lines, "the unit has " + want)
        if shutil.which("systemd-analyze"):
            # The packaged unit, its program the extracted one, as systemd reads it.
            copy = os.path.join(work, "TallistoClient.service")
            with open(copy, "w") as f:
                f.write("\n".join(l.replace("/usr/sbin/qz-agent", os.path.join(ext, "usr/sbin/qz-agent")) for l in lines) + "\n")
            v = run("systemd-analyze", "verify", copy)
            check(v.returncode == 0, "systemd-analyze verify: " + v.stderr.strip()[-300:])

        if shutil.which("lintian"):
            l = run("lintian", "--fail-on", "error,warning", deb)
            check(l.returncode == 0, "lintian clean:\n" + l.stdout + l.stderr)
        else:
            print("lintian is not installed (scripts/setup.sh installs it)")

        # Install, remove (data kept), purge (nothing left).
        root = scratch_root(work, "root")
        before = tree(root)
        r = dpkg(root, "-i", deb)
        check(r.returncode == 0, "dpkg -i in the scratch root: " + r.stderr.strip()[-500:])
        data = os.path.join(root, DATA)
        st = os.lstat(data) if os.path.lexists(data) else None
        check(st is not None and stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == os.getuid(),
              "the data folder is made 0700 (got %s)" % (oct(stat.S_IMODE(st.st_mode)) if st else None))
        check(os.path.isfile(os.path.join(root, "usr/sbin/qz-agent")) and os.path.isfile(os.path.join(root, UNIT)),
              "the program and the unit are installed")
        with open(os.path.join(data, "keys"), "w") as f:
            f.write("x")
        r = dpkg(root, "-r", PKG)
        check(r.returncode == 0, "dpkg -r: " + r.stderr.strip()[-500:])
        check(os.path.isfile(os.path.join(data, "keys")), "removal keeps the data")
        check(not os.path.exists(os.path.join(root, "usr/sbin/qz-agent")), "removal takes the program")
        r = dpkg(root, "-P", PKG)
        check(r.returncode == 0, "dpkg -P: " + r.stderr.strip()[-500:])
        after = tree(root)
        check(after == before, f"purge leaves nothing: {sorted(set(after) - set(before))}")

        # A data folder another user could write is set aside, never adopted.
        root = scratch_root(work, "hostile")
        data = os.path.join(root, DATA)
        os.makedirs(data)
        os.chmod(data, 0o777)
        with open(os.path.join(data, "keys"), "w") as f:
            f.write("planted")
        r = dpkg(root, "-i", deb)
        check(r.returncode == 0, "dpkg -i over a world-writable data folder")
        aside = [n for n in os.listdir(os.path.dirname(data)) if n.startswith("tallisto-client.untrusted.")]
        check(len(aside) == 1, "the world-writable folder is moved aside")
        check(stat.S_IMODE(os.lstat(data).st_mode) == 0o700 and os.listdir(data) == [],
              "a fresh, empty root-only data folder replaces it")
        dpkg(root, "-P", PKG)

        # A configuration staged in /etc before the install is applied once;
        # one others may read is refused, and the package installs anyway.
        for name, mode, applied in (("staged", 0o600, True), ("staged-readable", 0o644, False)):
            root = scratch_root(work, name)
            etc = os.path.join(root, "etc/tallisto-client")
            os.makedirs(etc)
            os.chmod(etc, 0o755)
            staged = os.path.join(etc, "config.ini")
            with open(staged, "w") as f:
                f.write("[Params]\nserverip=10.1.2.3\nserverpassword=harbour\nlistenerport=8099\n")
            os.chmod(staged, mode)
            r = dpkg(root, "-i", deb)
            check(r.returncode == 0, "dpkg -i with a %s config.ini: %s" % (oct(mode), r.stderr.strip()[-500:]))
            settings = os.path.join(root, DATA, "guard.ini")
            check(os.path.isfile(settings) == applied, "a %s config.ini is %s" % (oct(mode), "applied" if applied else "refused"))
            check(os.path.exists(staged + ".applied") == applied and os.path.exists(staged) != applied,
                  "the staged file is %s" % ("renamed once applied" if applied else "left where it was"))
            if not applied:
                check("Not applying " + staged in r.stderr and "was not applied" in r.stderr,
                      "the refusal is said: " + r.stderr.strip()[-500:])
            dpkg(root, "-P", PKG)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} failure(s)")
    if not failures and not shutil.which("lintian"):
        return SKIP
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
