"""wrenctl wifi against wren-sim in real time: scan and connect on the built-in world and on a
scenario file, failures reported with the device's status, and board control changing the world
(the change outlives the reset that every wrenctl session begins with)."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

from wren_sim import WrenSim

WRENCTL = sys.argv.pop(1)
WREN_SIM = sys.argv.pop(1)


def wifi(sim, *args, stdin=None):
    return subprocess.run([WRENCTL, "--port", str(sim.port), "wifi", *args], capture_output=True, text=True,
                          input=stdin, timeout=60)


class WrenctlWifi(unittest.TestCase):
    def test_scan_prints_the_built_in_world_as_a_table_in_channel_order(self):
        with WrenSim(WREN_SIM) as sim:
            result = wifi(sim, "scan")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["SSID", "SECURITY", "SIGNAL"])
        self.assertEqual([line.split() for line in lines[1:4]],
                         [["wren-guest", "open", "-61", "dBm"],
                          ["wren-lab", "wpa2", "-42", "dBm"],
                          ["neighbour", "wpa3", "-78", "dBm"]])
        self.assertEqual(lines[4], "3 networks")

    def test_connect_joins_and_prints_the_network_and_the_device_brings_its_ipv6_address_up(self):
        with WrenSim(WREN_SIM) as sim:
            result = wifi(sim, "connect", "wren-lab", "--passphrase", "-", stdin="wren-lab-passphrase\n")
            log = sim.wait_for_log(r"IPv6 link-local addr: FE80::")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(),
                         ["joined wren-lab", "connected to 02:77:72:00:00:01 channel 6 signal -42 dBm"])
        self.assertRegex(log, r"\[I\]\[WifiNet\] IPv6 link-local addr: FE80::57:52FF:FE[0-9A-F:]+")

    def test_connect_watch_prints_every_info_message_as_it_comes(self):
        with WrenSim(WREN_SIM) as sim:
            watcher = subprocess.Popen(
                [WRENCTL, "--port", str(sim.port), "wifi", "connect", "wren-lab", "--passphrase",
                 "wren-lab-passphrase", "--watch", "--count", "1", "--wait", "30000"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                self.assertEqual(watcher.stdout.readline(), "joined wren-lab\n")
                self.assertEqual(watcher.stdout.readline(),
                                 "connected to 02:77:72:00:00:01 channel 6 signal -42 dBm\n")
                # The access point goes: after 40 missed beacons the device
                # reports the loss and says it is reconnecting.
                self.assertEqual(sim.board("ap wren-lab off"), "ok")
                self.assertEqual(watcher.stdout.readline(), "reconnecting\n")
                self.assertEqual(watcher.wait(30), 0, watcher.stderr.read())
            finally:
                if watcher.poll() is None:
                    watcher.kill()
                    watcher.wait()
                watcher.stdout.close()
                watcher.stderr.close()

    def test_failures_are_reported_with_the_devices_status(self):
        cases = [
            (("connect", "wren-lab", "--passphrase", "not-the-passphrase"),
             "wrenctl: connect to wren-lab failed: the access point refused the passphrase or the security mode "
             "(AuthenticationFailed)\n"),
            (("connect", "nobody-home", "--security", "open"),
             "wrenctl: connect to nobody-home failed: no access point of that name answered "
             "(AccessPointNotFound)\n"),
        ]
        with WrenSim(WREN_SIM) as sim:
            for args, message in cases:
                with self.subTest(args=args):
                    result = wifi(sim, *args)
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertEqual(result.stderr, message)

    def test_bad_arguments_are_refused_before_the_device_is_touched(self):
        cases = [
            (("connect", "wren-lab", "--security", "wpa2"), "wpa2 needs a passphrase"),
            (("connect", "wren-lab", "--passphrase", "x" * 64), "a passphrase has at most 63 characters"),
            (("connect", "s" * 33, "--security", "open"), "an SSID has 1 to 32 bytes"),
            (("connect", "wren-lab", "--security", "wpa4", "--passphrase", "12345678"), 'unknown security "wpa4"'),
        ]
        # A port nobody serves: the arguments must fail first.
        for args, message in cases:
            with self.subTest(args=args):
                result = subprocess.run([WRENCTL, "--port", "1", "wifi", *args], capture_output=True, text=True,
                                        timeout=30)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)

    def test_scenario_file_and_board_control_changes_that_outlive_a_reset(self):
        world = {"access_points": [
            {"ssid": "attic", "bssid": "02:00:00:00:aa:01", "channel": 3, "security": "wpa-wpa2",
             "passphrase": "attic-passphrase", "rssi": -55},
            {"ssid": "cellar", "bssid": "02:00:00:00:aa:02", "channel": 9, "security": "open", "rssi": -70},
        ]}
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "world.json")
            with open(path, "w") as file:
                json.dump(world, file)
            with WrenSim(WREN_SIM, "--wifi-world", path) as sim:
                first = wifi(sim, "scan")
                self.assertEqual(sim.board("ap attic off"), "ok")
                self.assertEqual(sim.board("ap cellar rssi -48"), "ok")
                second = wifi(sim, "scan")
                mac = wifi(sim, "mac")
                status = wifi(sim, "status")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual([line.split()[0] for line in first.stdout.splitlines()[1:-1]], ["attic", "cellar"])
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(second.stdout.splitlines()[1:], ["cellar                             open             "
                                                          "-48 dBm", "1 network"])
        self.assertRegex(mac.stdout, r"^02:57:52(:[0-9a-f]{2}){3}\n$")
        self.assertEqual(status.stdout, "mac:   %sstate: disconnected\n" % mac.stdout)

    def test_bad_scenario_file_stops_wren_sim_with_where_and_why(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json") as file:
            file.write('{"access_points": [{"ssid": "x"}]}')
            file.flush()
            result = subprocess.run([WREN_SIM, "--wifi-world", file.name, "--port", "0", "--board-port", "0"],
                                    capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertIn("wren-sim: bad Wi-Fi world: %s: access_points[0]: \"bssid\" must be a unicast MAC address"
                      % file.name, result.stderr)


if __name__ == "__main__":
    unittest.main()
