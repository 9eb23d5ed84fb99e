"""End to end on a real LAN: wren-sim joins the built-in world through `wrenctl wifi connect`, its
access points' LAN is a TAP interface, and the Linux IPv6 stack of a network namespace on that LAN
reaches the co-processor's own link-local address with ping (Neighbour Discovery, then echo requests
answered by the firmware's lwIP).

The test makes two network namespaces of its own (their names carry this process's id): one where
wren-sim and wrenctl run, talking over its loopback, and one for the LAN host. wren-sim creates the
TAP interface in the first; the test moves it into the second. Everything is removed on every path.
Needs root (CI runs as root); otherwise the test is skipped."""
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from wren_sim import WrenSim  # noqa: E402

WRENCTL = sys.argv.pop(1)
WREN_SIM = sys.argv.pop(1)

SUFFIX = str(os.getpid())
SIM_NS = "wren-sim-" + SUFFIX
LAN_NS = "wren-lan-" + SUFFIX
TAP = "wtap" + SUFFIX[-10:]


def run(*args, check=True, timeout=30):
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(args), result.stderr.strip()))
    return result


def in_ns(ns, *args, **kwargs):
    return run("ip", "netns", "exec", ns, *args, **kwargs)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip") and shutil.which("ping"),
                     "needs root, ip and ping")
class WifiLan(unittest.TestCase):
    def setUp(self):
        self.addCleanup(run, "ip", "netns", "del", SIM_NS, check=False)
        run("ip", "netns", "add", SIM_NS)
        self.addCleanup(run, "ip", "netns", "del", LAN_NS, check=False)
        run("ip", "netns", "add", LAN_NS)
        in_ns(SIM_NS, "ip", "link", "set", "lo", "up")
        # The LAN host takes its own address at once, without its own wait for
        # duplicates, and sends nothing but IPv6.
        in_ns(LAN_NS, "sysctl", "-q", "-w", "net.ipv6.conf.all.accept_dad=0",
              "net.ipv6.conf.default.accept_dad=0")

    def test_lan_host_pings_the_coprocessors_link_local_address(self):
        with WrenSim(WREN_SIM, "--air", "tap:" + TAP, prefix=("ip", "netns", "exec", SIM_NS)) \
                as sim:
            run("ip", "-n", SIM_NS, "link", "set", TAP, "netns", LAN_NS)
            run("ip", "-n", LAN_NS, "link", "set", TAP, "up")

            joined = in_ns(SIM_NS, WRENCTL, "--port", str(sim.port), "wifi", "connect", "wren-lab",
                           "--passphrase", "wren-lab-passphrase", check=False, timeout=60)
            self.assertEqual(joined.returncode, 0, joined.stderr)
            self.assertEqual(joined.stdout.splitlines()[0], "joined wren-lab")
            log = sim.wait_for_log(r"IPv6 link-local addr: ", timeout_s=10)
            match = re.search(r"IPv6 link-local addr: (\S+)", log)
            self.assertIsNotNone(match, log)
            address = match.group(1).lower() + "%" + TAP

            # The first echo waits for Neighbour Discovery; on a loaded machine
            # the simulator may lag, so keep asking until one is answered.
            deadline = time.monotonic() + 20
            while True:
                ping = in_ns(LAN_NS, "ping", "-6", "-c", "1", "-W", "2", address, check=False)
                if ping.returncode == 0 or time.monotonic() > deadline:
                    break
            self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr + sim.log())
            self.assertIn("1 received", ping.stdout)
            # A few more, now that the neighbour is known.
            burst = in_ns(LAN_NS, "ping", "-6", "-c", "3", "-i", "0.2", "-W", "2", address, check=False)
            self.assertEqual(burst.returncode, 0, burst.stdout + burst.stderr)
            self.assertIn("3 received", burst.stdout)


if __name__ == "__main__":
    unittest.main()
