"""The host's network through the co-processor, end to end with real Linux hosts: a host namespace
where wren-sim runs and `wrenctl net` gives the host firmware's interface as a TAP, and a LAN
namespace holding wren-sim's air TAP and a Linux host on the access points' LAN.

    host ns: 10.77.0.1 on wrenctl's TAP -- wrenctl (holder) -- link -- wren-sim -- air TAP :LAN ns
                                                                                  10.77.0.2

Shown: IPv4 ping both ways goes through the link (small, and large enough to be cut in two link
payloads and put back together), ARP resolves through it, a TCP connection carries a file with
its checksum intact, IPv6 never reaches the host namespace (the co-processor keeps it for its own
node, which answers the LAN), the captures of the link (wrenctl net up --pcap) and of the air
(wren-sim --pcap-air) open in tcpdump with the frames the pings sent, and a frame larger than a
link payload is refused and counted.

Namespaces and interfaces carry this process's id and are removed on every path; the holder and
wren-sim are stopped. Needs root, ip and ping (CI runs as root); skipped otherwise."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from host_lan import AIR_TAP, HOST_NS, HOST_TAP, HOST_IP, LAN_IP, LAN_NS, HostLan, can_run, run

WRENCTL = sys.argv.pop(1)
WREN_SIM = sys.argv.pop(1)

FILE_BYTES = 300 * 1024


def pings(output):
    """(transmitted, received) of a ping run."""
    match = re.search(r"(\d+) packets transmitted, (\d+) received", output)
    return (int(match.group(1)), int(match.group(2))) if match else (0, 0)


def pcap_count(path, expression):
    """Frames of the capture that match the tcpdump expression, as tcpdump reads them."""
    result = run("tcpdump", "-nr", path, expression)
    return len([line for line in result.stdout.splitlines() if line.strip()])


# The LAN's side of the file transfer: sends the file to the first client, then ends.
SERVER = r"""
import socket, sys
data = open(sys.argv[1], "rb").read()
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((sys.argv[2], 5001))
listener.listen(1)
print("listening", flush=True)
connection, _ = listener.accept()
connection.sendall(data)
connection.close()
"""

# The host's side: receives until the end of the stream and prints the SHA-256 and the length.
CLIENT = r"""
import hashlib, socket, sys
connection = socket.create_connection((sys.argv[1], 5001), timeout=60)
digest, total = hashlib.sha256(), 0
while True:
    chunk = connection.recv(65536)
    if not chunk:
        break
    digest.update(chunk)
    total += len(chunk)
print(digest.hexdigest(), total)
"""


@unittest.skipUnless(can_run() and shutil.which("ping") and shutil.which("tcpdump"),
                     "needs root, ip, ping and tcpdump")
class HostNetwork(unittest.TestCase):
    def test_host_reaches_the_lan_through_the_link(self):
        with tempfile.TemporaryDirectory(prefix="wren-host-net-") as directory, \
                HostLan(WRENCTL, WREN_SIM, directory) as lan:
            sim, link_pcap, air_pcap = lan.sim, lan.link_pcap, lan.air_pcap
            # The interface is the device's station: its MAC address, and an
            # MTU that fits a frame in one link payload.
            device_mac = lan.wrenctl("wifi", "mac").stdout.strip()
            self.assertIn("net: %s up, MAC %s (the device's), MTU 1005" % (HOST_TAP, device_mac), lan.up_text)
            link = run("ip", "-n", HOST_NS, "link", "show", HOST_TAP).stdout
            self.assertIn("mtu 1005", link)
            self.assertIn("link/ether " + device_mac, link)

            # IPv4 from the host: the first echo waits for ARP through the link.
            first = lan.host("ping", "-c", "1", "-W", "15", LAN_IP, check=False)
            self.assertEqual(pings(first.stdout), (1, 1), first.stdout + first.stderr + sim.log())
            burst = lan.host("ping", "-c", "3", "-i", "0.2", "-W", "5", LAN_IP, check=False)
            self.assertEqual(pings(burst.stdout), (3, 3), burst.stdout + burst.stderr)
            # ARP resolved through the link, both ways, to the other's own address.
            lan_mac = run("ip", "-n", LAN_NS, "-br", "link", "show", AIR_TAP).stdout.split()[2]
            host_mac = run("ip", "-n", HOST_NS, "-br", "link", "show", HOST_TAP).stdout.split()[2]
            self.assertIn("lladdr " + lan_mac, run("ip", "-n", HOST_NS, "neigh", "show", LAN_IP).stdout)
            self.assertIn("lladdr " + host_mac, run("ip", "-n", LAN_NS, "neigh", "show", HOST_IP).stdout)

            # Both captures hold every echo of those pings: requests from the
            # host to the air, replies back.
            echoes = pings(first.stdout)[0] + pings(first.stdout)[1] + pings(burst.stdout)[0] + pings(burst.stdout)[1]
            self.assertEqual(pcap_count(link_pcap, "icmp"), echoes)
            self.assertEqual(pcap_count(air_pcap, "icmp"), echoes)
            self.assertGreaterEqual(pcap_count(link_pcap, "arp"), 2)

            # IPv4 from the LAN, large: the device sends each request in two
            # link payloads; the host answers in two fragments (its MTU).
            large = lan.lan("ping", "-c", "3", "-i", "0.2", "-s", "1400", "-W", "5", HOST_IP, check=False)
            self.assertEqual(pings(large.stdout), (3, 3), large.stdout + large.stderr)

            # A file over TCP from the LAN host to the host, its checksum intact.
            payload = os.urandom(FILE_BYTES)
            source = os.path.join(directory, "file.bin")
            with open(source, "wb") as f:
                f.write(payload)
            server = subprocess.Popen(["ip", "netns", "exec", LAN_NS, sys.executable, "-c", SERVER, source, LAN_IP],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                self.assertEqual(server.stdout.readline().strip(), "listening")
                received = lan.host(sys.executable, "-c", CLIENT, LAN_IP, timeout=120)
                self.assertEqual(received.stdout.split(), [hashlib.sha256(payload).hexdigest(), str(FILE_BYTES)])
                self.assertEqual(server.wait(30), 0, server.stderr.read())
            finally:
                if server.poll() is None:
                    server.kill()
                    server.wait(10)
                server.stdout.close()
                server.stderr.close()

            # IPv6 on the LAN: the co-processor's own node answers, and none of
            # it reaches the host namespace (the kernel's count of IPv6
            # received there, on any interface, stays 0), though the air
            # carried it.
            log = sim.wait_for_log(r"IPv6 link-local addr: ", timeout_s=10)
            node = re.search(r"IPv6 link-local addr: (\S+)", log).group(1).lower()
            deadline = time.monotonic() + 20
            while True:
                six = lan.lan("ping", "-6", "-c", "1", "-W", "2", node + "%" + AIR_TAP, check=False)
                if pings(six.stdout)[1] == 1 or time.monotonic() > deadline:
                    break
            self.assertEqual(pings(six.stdout)[1], 1, six.stdout + six.stderr)
            everyone = lan.lan("ping", "-6", "-c", "3", "-i", "0.2", "-W", "2", "ff02::1%" + AIR_TAP, check=False)
            self.assertGreaterEqual(pings(everyone.stdout)[0], 3)
            snmp6 = lan.host("cat", "/proc/net/snmp6").stdout
            self.assertRegex(snmp6, r"(?m)^Ip6InReceives\s+0$")
            self.assertGreater(pcap_count(air_pcap, "ip6 and ether src " + lan_mac), 0)

            # Nothing was lost on the way: every frame from the device made a
            # whole frame for the TAP.
            stats = lan.wrenctl("net", "stats").stdout
            self.assertRegex(stats, r"dropped: 0 incomplete, 0 malformed, 0 not taken by the TAP")
            self.assertRegex(stats, r"to device: \d+ frames, \d+ bytes; dropped: 0 larger than 1019 bytes")

            # A frame larger than a link payload (the TAP's MTU raised past
            # what the link carries) is refused and counted, and the path
            # carries the next frame that fits.
            run("ip", "-n", HOST_NS, "link", "set", HOST_TAP, "mtu", "1500")
            too_large = lan.host("ping", "-c", "2", "-i", "0.2", "-s", "1400", "-M", "do", "-W", "1", LAN_IP,
                                 check=False)
            self.assertEqual(pings(too_large.stdout), (2, 0), too_large.stdout + too_large.stderr)
            self.assertRegex(lan.wrenctl("net", "stats").stdout, r"dropped: 2 larger than 1019 bytes")
            run("ip", "-n", HOST_NS, "link", "set", HOST_TAP, "mtu", "1005")
            after = lan.host("ping", "-c", "1", "-W", "5", LAN_IP, check=False)
            self.assertEqual(pings(after.stdout), (1, 1), after.stdout + after.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
