"""Only src/platform and src/driver/linux know Linux: no other folder of src/ includes a
Linux-only header or makes a Linux-only call. POSIX stays open to every folder."""

import os
import pathlib
import re
import unittest

SOURCE = pathlib.Path(os.environ["KORVELL_SOURCE_DIR"]) / "src"
KNOWING = [SOURCE / "platform", SOURCE / "driver" / "linux"]

LINUX_ONLY = re.compile(
    r"#\s*include\s*<(linux/|sys/(epoll|eventfd|signalfd|inotify|timerfd|syscall|prctl|sysinfo|vfs)\.h"
    r"|systemd/|netlink/|libmnl/|bpf/|ifaddrs\.h)"
    r'|"/(proc|sys)/'
    r"|\b(SYS_gettid|renameat2|RENAME_NOREPLACE|IP_MTU_DISCOVER|IP_PMTUDISC_\w+"
    r"|epoll_\w+|eventfd|signalfd|sd_notify|AF_NETLINK|NETLINK_ROUTE|TUNSETIFF)\b"
)


def findings():
    for path in sorted(SOURCE.rglob("*")):
        if path.suffix not in (".h", ".cc") or any(k in path.parents for k in KNOWING):
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            if line.lstrip().startswith("//"):
                continue
            if LINUX_ONLY.search(line):
                yield f"{path.relative_to(SOURCE.parent)}:{number}: {line.strip()}"


class Layering(unittest.TestCase):
    maxDiff = None

    def test_no_folder_but_the_platform_and_the_linux_driver_knows_linux(self):
        self.assertEqual(list(findings()), [])

    def test_the_check_sees_what_it_looks_for(self):
        for line in ("#include <sys/epoll.h>", "#include <linux/if.h>", 'open("/proc/sys/net")',
                     "::syscall(SYS_gettid)", "sd_notify(0, x)"):
            self.assertRegex(line, LINUX_ONLY)
        for line in ("#include <sys/socket.h>", "#include <unistd.h>", "::poll(fds, 2, -1)"):
            self.assertNotRegex(line, LINUX_ONLY)


if __name__ == "__main__":
    unittest.main()
