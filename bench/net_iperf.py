"""The host's network through the co-processor, measured with iperf3 between two network namespaces
(tests/e2e/host_lan.py): the host namespace on wrenctl's TAP, the LAN namespace on wren-sim's air.
Every frame crosses the whole path: the host's stack, wrenctl (the session holder), the RFC 2217
link into wren-sim, the firmware's data path, the NWP model and the air, and back.

Reported for TCP each way and UDP each way: the goodput in Mbit/s (what iperf3's receiver got) and
its share of the link's ceiling for that traffic, computed from the wire:

  the link runs at 11 250 000 baud, 10 bits a byte: 1 125 000 bytes/s each way, so at most
  1 125 000 / 1024 = 1098.6 frames/s each way, each frame carrying at most 1019 payload bytes,
  one Ethernet frame per payload from the host (so at most 1019 bytes: IP MTU 1005).
  - TCP: 1005 - 20 (IPv4) - 20 (TCP) - 12 (timestamps) = 953 bytes of data a frame
         -> 1098.6 x 953 x 8 = 8.376 Mbit/s, either way (the LAN host's segments carry the MSS the
            host announces, 965, so they too fit one frame);
  - UDP: 1005 - 20 - 8 = 977 bytes of data a frame (iperf3 -l 977)
         -> 1098.6 x 977 x 8 = 8.587 Mbit/s.
  The acknowledgements travel the other way, which has its own 1098.6 frames/s.

Also reported: the link frames per second the run moved each way (from `wrenctl net stats` before
and after it) as a share of the 1098.6 the wire allows, drops on the way (wrenctl's counts of the
device's frames it could not put together or deliver, frames the host sent that were too large),
TCP's retransmissions and iperf3's UDP loss.

A system measurement in real time: figures vary with the machine's load. Needs root (network
namespaces) and iperf3 (tools/setup installs it).

Usage: net_iperf.py <wrenctl> <wren-sim> [seconds]"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from host_lan import HOST_TAP, LAN_IP, LAN_NS, HostLan, can_run  # noqa: E402

WRENCTL, WREN_SIM = sys.argv[1:3]
SECONDS = int(sys.argv[3]) if len(sys.argv) > 3 else 10
# Just under the UDP ceiling: what the link can carry whole.
OFFERED = "8.3M"

FRAMES_PER_S = 11_250_000 / 10 / 1024
TCP_DATA = 1005 - 20 - 20 - 12
UDP_DATA = 1005 - 20 - 8
TCP_CEILING = FRAMES_PER_S * TCP_DATA * 8 / 1e6
UDP_CEILING = FRAMES_PER_S * UDP_DATA * 8 / 1e6


def stats(lan):
    """wrenctl's counts: frames to the device, frames to the host, and every drop."""
    text = lan.wrenctl("net", "stats").stdout
    to_device = re.search(r"to device: (\d+) frames?, (\d+) bytes; dropped: (\d+) larger", text)
    to_host = re.search(r"to host: +(\d+) frames?, (\d+) bytes in (\d+) payloads; dropped: (\d+) incomplete, "
                        r"(\d+) malformed, (\d+) not taken", text)
    return {"to_device": int(to_device.group(1)), "too_large": int(to_device.group(3)),
            "to_host": int(to_host.group(1)), "payloads": int(to_host.group(3)),
            "incomplete": int(to_host.group(4)), "malformed": int(to_host.group(5)),
            "not_taken": int(to_host.group(6))}


def tap_dropped(lan):
    """Frames the host's own interface queue dropped (the host sent faster than the link took)."""
    return int(lan.host("cat", "/sys/class/net/%s/statistics/tx_dropped" % HOST_TAP).stdout)


def iperf(lan, *args):
    server = subprocess.Popen(["ip", "netns", "exec", LAN_NS, "iperf3", "-s", "-1", "-B", LAN_IP],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The server listens within moments; the client retries its connect.
        for _ in range(50):
            result = lan.host("iperf3", "-c", LAN_IP, "-J", "-t", str(SECONDS), *args, check=False,
                              timeout=SECONDS + 60)
            report = json.loads(result.stdout or "{}")
            if "error" not in report or "connect" not in report["error"]:
                break
            time.sleep(0.1)
        if "error" in report:
            raise RuntimeError("iperf3: " + report["error"])
        return report
    finally:
        if server.poll() is None:
            server.kill()
        server.wait(10)


def row(name, mbit, ceiling, extra=""):
    print("%-22s %6.2f Mbit/s  %5.1f%% of %.3f Mbit/s%s" % (name, mbit, 100 * mbit / ceiling, ceiling, extra))


def main():
    if not can_run() or shutil.which("iperf3") is None:
        print("net_iperf: needs root, ip and iperf3 (tools/setup installs iperf3); not run")
        return 0
    print("link ceiling: %.1f frames/s each way; TCP %d data bytes a frame -> %.3f Mbit/s, UDP %d -> %.3f Mbit/s"
          % (FRAMES_PER_S, TCP_DATA, TCP_CEILING, UDP_DATA, UDP_CEILING))
    print("%d s a run, iperf3 between the host and the LAN namespace\n" % SECONDS)
    with tempfile.TemporaryDirectory(prefix="wren-net-bench-") as directory, \
            HostLan(WRENCTL, WREN_SIM, directory) as lan:
        lan.host("ping", "-c", "1", "-W", "15", LAN_IP)
        runs = [
            ("TCP host -> LAN", ("-M", "965"), TCP_CEILING, "tcp"),
            ("TCP LAN -> host", ("-R",), TCP_CEILING, "tcp"),
            ("UDP host -> LAN", ("-u", "-b", OFFERED, "-l", str(UDP_DATA)), UDP_CEILING, "udp"),
            ("UDP LAN -> host", ("-u", "-R", "-b", OFFERED, "-l", str(UDP_DATA)), UDP_CEILING, "udp"),
        ]
        for name, args, ceiling, kind in runs:
            before, dropped_before = stats(lan), tap_dropped(lan)
            report = iperf(lan, *args)
            after, dropped = stats(lan), tap_dropped(lan) - dropped_before
            end = report["end"]
            if kind == "tcp":
                mbit = end["sum_received"]["bits_per_second"] / 1e6
                extra = ", %d retransmits" % end["sum_sent"].get("retransmits", 0)
            else:
                received = end["sum_received"]
                mbit = received["bits_per_second"] / 1e6
                extra = ", offered %s bit/s, %.1f%% lost on the way (%d by the host's interface queue)" % (
                    OFFERED, received["lost_percent"], dropped)
            moved = {k: after[k] - before[k] for k in after}
            seconds = end["sum_received"]["seconds"]
            extra += "\n%24slink: %.0f frames/s to the device (%.0f%%), %.0f to the host (%.0f%%); drops %d/%d/%d/%d" % (
                "", moved["to_device"] / seconds, 100 * moved["to_device"] / seconds / FRAMES_PER_S,
                moved["payloads"] / seconds, 100 * moved["payloads"] / seconds / FRAMES_PER_S, moved["too_large"],
                moved["incomplete"], moved["malformed"], moved["not_taken"])
            row(name, mbit, ceiling, extra)
    print("\ndrops: larger than a payload / incomplete / malformed / not taken by the TAP")
    return 0


if __name__ == "__main__":
    sys.exit(main())
