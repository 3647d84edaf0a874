"""The guest of scripts/device-box: the board's whole file system, built as
a gzipped cpio archive: BusyBox, the ARM glibc runtime, make dist's tarball
and its INSTALL's steps, the stand-ins, the examples, the benchmark's
programs and the boot's scripts."""
import collections
import os
import shutil
import subprocess
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ARM_RUNTIME = "/usr/arm-linux-gnueabi/lib"
EXIT_MARK = "device-box: exit status "
ARCHIVE_TIME = 1767225600  # 2026-01-01, the files' time in the archive
ERA_VERSIONS = ("1.1.3", "1.2.1")

INITTAB = """\
::sysinit:/etc/init.d/rcS
::sysinit:/etc/device-box/boot
::once:/bin/sh /etc/device-box/run
"""

RCS = """\
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
%(dev)s
mount -t tmpfs tmpfs /tmp
# The flash: a persistent /var, its /var/run on tmpfs, as on a device.
if [ "${device_flash:-}" = jffs2 ]; then
    if mount -t jffs2 mtd0 /var; then
        mkdir -p /var/log /var/run /var/lib
        mount -t tmpfs -o mode=0755 tmpfs /var/run
        echo "device-box: /var on the flash (jffs2)"
    else
        echo "device-box: the flash did not mount"
    fi
fi
# The tarball, installed by the steps its INSTALL gives.
(cd /root && sh -e /etc/device-box/install) || echo "device-box: INSTALL's steps failed"
"""
DEVTMPFS = "mount -t devtmpfs devtmpfs /dev"
# Before devtmpfs (2.6.32): a tmpfs with the nodes the boot and the tests
# use, made as a device's boot of the era made them.
NODES = """\
mount -t tmpfs -o mode=0755 tmpfs /dev
mknod -m 600 /dev/console c 5 1
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/random c 1 8
mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/tty c 5 0
mknod -m 600 /dev/ttyAMA0 c 204 64
mknod -m 600 /dev/ttyAMA1 c 204 65
mknod -m 600 /dev/mtdblock0 b 31 0"""

# The boot's last steps, as a device's rc takes them; the lines around the
# start mark it on the console.
BOOT = """\
#!/bin/sh
[ -x /etc/device-box/before-start ] && /etc/device-box/before-start
echo "device-box: starting the relay"
/etc/init.d/usb-signal-relay start
echo "device-box: start exited $?"
"""

# The script's output, then its status; versatile boards cannot power off,
# and with -no-reboot a reboot ends qemu.
RUN = """\
#!/bin/sh
echo "device-box: uname -m $(uname -m)"
sh /etc/device-box/script
echo "%s$?"
reboot -f
""" % EXIT_MARK


def run(command, **options):
    return subprocess.run(command, check=True, **options)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, mode)


def era_busybox(version):
    """The armel BusyBox of 2006 VERSION, built once."""
    return subprocess.run([os.path.join(HERE, "busybox-era", "build"), version, "armel"],
                          capture_output=True, text=True, check=True).stdout.strip()


# What a device's BusyBox is to the relay: its shell, its init and its
# killall; today's does the rest (sleep, mount, tar) for the boot's scripts.
ERA_APPLETS = ("sh", "ash", "init", "killall")


def put_busybox_era(root, links, version, applets=ERA_APPLETS):
    """BusyBox VERSION in place of today's for the applets named."""
    busybox = era_busybox(version)
    name = f"busybox-{version}"
    shutil.copy(busybox, os.path.join(root, "bin", name))
    for applet in applets:
        for link in links.get(applet, [f"bin/{applet}"]):
            path = os.path.join(root, link)
            if os.path.lexists(path):
                os.unlink(path)
            os.symlink(f"/bin/{name}", path)
    if "init" in applets:
        os.symlink(f"/bin/{name}", os.path.join(root, "init"))


def install_steps(tarball):
    """INSTALL's "Install (as root)" lines, as written, for the tarball."""
    name = os.path.basename(tarball)[:-len(".tar.gz")]
    version = name[len("usb-signal-relay-"):-len("-armel")]
    with tarfile.open(tarball) as archive:
        text = archive.extractfile(f"{name}/INSTALL").read().decode()
    block = text.split("Install (as root)\n", 1)[1].split("\n", 1)[1].split("\n\n", 1)[0]
    return "".join(line.strip().replace("VERSION", version) + "\n"
                   for line in block.splitlines())


def build_initramfs(busybox, arm, script, out, before_start=None, era=None, devtmpfs=True):
    """The guest's whole file system, as a gzipped newc cpio archive; /dev
    made by the kernel (devtmpfs) or by the boot."""
    with tempfile.TemporaryDirectory(prefix="device-box.") as root:
        os.makedirs(os.path.join(root, "bin"))
        shutil.copy(busybox, os.path.join(root, "bin", "busybox"))
        applets = subprocess.run(["qemu-arm", busybox, "--list-full"], capture_output=True,
                                 text=True, check=True).stdout.split()
        links = collections.defaultdict(list)
        for applet in applets:
            link = os.path.join(root, applet)
            links[os.path.basename(applet)].append(applet)
            os.makedirs(os.path.dirname(link), exist_ok=True)
            if not os.path.lexists(link):
                os.symlink("/bin/busybox", link)
        if era:
            put_busybox_era(root, links, era[0])
            if era[1] != era[0]:
                put_busybox_era(root, links, era[1], ["killall"])
        else:
            os.symlink("/bin/busybox", os.path.join(root, "init"))
        for directory in ("lib", "proc", "sys", "dev", "tmp", "var/log", "var/run", "root",
                          "usr/lib/usb-signal-relay/examples"):
            os.makedirs(os.path.join(root, directory), exist_ok=True)
        for library in ("ld-linux.so.3", "libc.so.6", "libpthread.so.0"):
            shutil.copy(os.path.realpath(os.path.join(ARM_RUNTIME, library)),
                        os.path.join(root, "lib", library))
        tarball = run([os.path.join(HERE, "make-dist"), arm, os.path.join(root, "root")],
                      capture_output=True, text=True,
                      env=dict(os.environ, SOURCE_DATE_EPOCH=str(ARCHIVE_TIME))).stdout.strip()
        write(os.path.join(root, "etc", "device-box", "install"), install_steps(tarball))
        for tool in ("vorp-wait-event", "usb-sim-event", "usb-sim-lines", "PagoraApp"):
            shutil.copy(os.path.join(arm, "sim", tool), os.path.join(root, "usr", "bin"))
        examples = os.path.join(root, "usr", "lib", "usb-signal-relay", "examples")
        for example in ("PagoraApp", "with-usb-signals-blocked"):
            shutil.copy(os.path.join(arm, "examples", example), examples)
        # The benchmark's candidates and probe, where the build has them.
        bench = os.path.join(root, "usr", "lib", "usb-signal-relay", "bench")
        os.makedirs(bench)
        shutil.copy(os.path.join(HERE, "..", "bench", "shell-relay.sh"), bench)
        for program in ("usb-relay-floor", "usb-bench-probe"):
            if os.path.exists(os.path.join(arm, "bench", program)):
                shutil.copy(os.path.join(arm, "bench", program), bench)
        write(os.path.join(root, "etc", "inittab"), INITTAB)
        write(os.path.join(root, "etc", "init.d", "rcS"),
              RCS % {"dev": DEVTMPFS if devtmpfs else NODES}, 0o755)
        write(os.path.join(root, "etc", "device-box", "run"), RUN, 0o755)
        write(os.path.join(root, "etc", "device-box", "boot"), BOOT, 0o755)
        shutil.copy(script, os.path.join(root, "etc", "device-box", "script"))
        if before_start:
            shutil.copy(before_start, os.path.join(root, "etc", "device-box", "before-start"))
            os.chmod(os.path.join(root, "etc", "device-box", "before-start"), 0o755)
        run(["mknod", "-m", "600", os.path.join(root, "dev", "console"), "c", "5", "1"])
        run(["mknod", "-m", "666", os.path.join(root, "dev", "null"), "c", "1", "3"])
        # The same files give the same archive, byte for byte: on a board
        # that counts instructions, one byte more to unpack moves every
        # later moment, and its figures would not repeat.
        names = []
        for directory, subdirectories, files in os.walk(root):
            for name in subdirectories + files:
                path = os.path.join(directory, name)
                os.utime(path, (ARCHIVE_TIME, ARCHIVE_TIME), follow_symlinks=False)
                names.append(os.path.relpath(path, root))
        os.utime(root, (ARCHIVE_TIME, ARCHIVE_TIME))
        listing = "\n".join(["."] + sorted(names)) + "\n"
        with open(out, "wb") as archive:
            cpio = subprocess.Popen(["cpio", "-o", "-H", "newc", "--quiet", "--reproducible"],
                                    cwd=root, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            gzip = subprocess.Popen(["gzip", "-1", "-n"], stdin=cpio.stdout, stdout=archive)
            cpio.stdout.close()
            cpio.communicate(listing.encode())
            if gzip.wait() or cpio.returncode:
                raise RuntimeError("device-box: cannot pack the initramfs")
