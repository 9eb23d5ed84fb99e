"""The host and the LAN in two network namespaces, for the tests and the benchmark of the host's
network through the co-processor:

    host ns: HOST_IP on wrenctl's TAP -- wrenctl (holder) -- link -- wren-sim -- air TAP :LAN ns
                                                                                 LAN_IP

    with HostLan(wrenctl, wren_sim, directory) as lan:
        lan.host("ping", "-c", "1", LAN_IP)      # a command in the host namespace
        lan.lan("iperf3", "-s", ...)             # ... in the LAN namespace
        lan.wrenctl("net", "stats")              # wrenctl on the holder's session

wren-sim runs in the host namespace with its air TAP moved to the LAN namespace; `wrenctl attach`
holds the session, joins the built-in lab network and brings the host's interface up
(`net up --pcap`; the air is captured too). Names carry this process's id; everything is removed
on every path. Needs root."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from wren_sim import WrenSim  # noqa: E402

SUFFIX = str(os.getpid())
HOST_NS = "wren-host-" + SUFFIX
LAN_NS = "wren-lan-" + SUFFIX
AIR_TAP = "wair" + SUFFIX[-10:]
HOST_TAP = "whost" + SUFFIX[-9:]
HOST_IP = "10.77.0.1"
LAN_IP = "10.77.0.2"


def run(*args, check=True, timeout=60, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s %s" % (" ".join(args), result.returncode, result.stdout.strip(),
                                                      result.stderr.strip()))
    return result


def can_run():
    """Whether this machine can build the two namespaces (root, ip)."""
    return os.geteuid() == 0 and subprocess.run(["which", "ip"], capture_output=True).returncode == 0


class HostLan:
    def __init__(self, wrenctl, wren_sim, directory):
        self.wrenctl_path = wrenctl
        self.wren_sim = wren_sim
        self.air_pcap = os.path.join(directory, "air.pcap")
        self.link_pcap = os.path.join(directory, "link.pcap")
        self.sim = None
        self.up_text = ""

    def host(self, *args, **kwargs):
        return run("ip", "netns", "exec", HOST_NS, *args, **kwargs)

    def lan(self, *args, **kwargs):
        return run("ip", "netns", "exec", LAN_NS, *args, **kwargs)

    def wrenctl(self, *args, **kwargs):
        return self.host(self.wrenctl_path, "--port", str(self.sim.port), *args, **kwargs)

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self):
        run("ip", "netns", "add", HOST_NS)
        run("ip", "netns", "add", LAN_NS)
        self.host("ip", "link", "set", "lo", "up")
        # Both hosts take their addresses at once, without their own wait for
        # duplicates.
        for ns in (HOST_NS, LAN_NS):
            run("ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.accept_dad=0",
                "net.ipv6.conf.default.accept_dad=0")
        self.sim = WrenSim(self.wren_sim, "--air", "tap:" + AIR_TAP, "--pcap-air", self.air_pcap,
                           prefix=("ip", "netns", "exec", HOST_NS)).__enter__()
        run("ip", "-n", HOST_NS, "link", "set", AIR_TAP, "netns", LAN_NS)
        run("ip", "-n", LAN_NS, "addr", "add", LAN_IP + "/24", "dev", AIR_TAP)
        run("ip", "-n", LAN_NS, "link", "set", AIR_TAP, "up")
        self.wrenctl("attach")
        joined = self.wrenctl("wifi", "connect", "wren-lab", "--passphrase", "wren-lab-passphrase")
        if not joined.stdout.startswith("joined wren-lab"):
            raise RuntimeError("the join failed: " + joined.stdout + joined.stderr)
        self.up_text = self.wrenctl("net", "up", "--tap", HOST_TAP, "--pcap", self.link_pcap).stdout
        run("ip", "-n", HOST_NS, "addr", "add", HOST_IP + "/24", "dev", HOST_TAP)

    def __exit__(self, *exc):
        if self.sim is not None:
            self.wrenctl("detach", check=False, timeout=20)
            self.sim.__exit__(None, None, None)
        run("ip", "netns", "del", HOST_NS, check=False)
        run("ip", "netns", "del", LAN_NS, check=False)
