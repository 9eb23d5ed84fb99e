"""The co-processor's persistent storage end to end: wren-sim with the storage test image
(wren-sim-storage) and the same --flash file over several runs.

- An object written in one run reads back whole in the next.
- A run killed with SIGKILL while it writes loses at most the step in progress.
- --power-cut tears a flash operation; the next run repairs the store and finds every completed
  step; board control's power-cut does the same within one program, the chip booting again.
- The device keeps its identity in its flash: `wrenctl info` shows the same Wi-Fi MAC for one image
  across runs, another for another image, and an overriding --wifi-mac.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from wren_sim import WrenSim

WREN_SIM_STORAGE = sys.argv.pop(1)
WRENCTL = sys.argv.pop(1)

DEADLINE_S = 30.0
ANSI = re.compile(r"\x1b\[[0-9;]*m")
STEP = re.compile(r"nvm-image: step (\d+) done")
CHECK = re.compile(r"nvm-image: counter (\d+), (\d+) objects whole, consistent")


def read_log(path):
    try:
        with open(path, "rb") as log:
            return ANSI.sub("", log.read().decode("utf-8", "replace"))
    except FileNotFoundError:
        return ""


class Sim(WrenSim):
    """wren-sim-storage on ports the kernel picks, its log in a file; stopped on every path."""

    def __init__(self, flash, log, *args):
        super().__init__(WREN_SIM_STORAGE, "--flash", flash, *args, log_file=log, ready_timeout=DEADLINE_S)
        self.start()

    def wait_stderr(self, pattern):
        return super().wait_stderr(pattern, timeout_s=DEADLINE_S)

    def wait_log(self, predicate):
        deadline = time.monotonic() + DEADLINE_S
        while time.monotonic() < deadline:
            text = self.log()
            if predicate(text):
                return text
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError("the log never got there:\n" + self.log()[-2000:])


def steps_done(text):
    return [int(n) for n in STEP.findall(text)]


class Storage(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="wren-storage-")
        self.flash = os.path.join(self.dir.name, "flash.bin")
        self.sims = []

    def tearDown(self):
        for sim in self.sims:
            sim.stop()
        self.dir.cleanup()

    def log_path(self, name):
        return os.path.join(self.dir.name, name + ".log")

    def run_virtual(self, name, *args, stop_after=None):
        """One run in virtual time to its end; returns (status, stderr, log)."""
        command = [WREN_SIM_STORAGE, "--virtual", "--boot-now", "--port", "0", "--board-port", "0",
                   "--flash", self.flash, "--log-file", self.log_path(name), *args]
        if stop_after is not None:
            command += ["--stop-after", str(stop_after)]
        result = subprocess.run(command, capture_output=True, text=True, timeout=120)
        return result.returncode, result.stderr, read_log(self.log_path(name))

    def check_run(self, log):
        """The start-up check of a run: the counter it found (a MISMATCH fails the test)."""
        self.assertNotIn("MISMATCH", log)
        match = CHECK.search(log)
        self.assertIsNotNone(match, log[-2000:])
        return int(match.group(1))

    def test_an_object_written_in_one_run_reads_back_whole_in_the_next(self):
        status, stderr, log = self.run_virtual("first", stop_after=2000)
        self.assertEqual(status, 0, stderr)
        self.assertIn("(a factory-fresh device)", stderr)
        self.assertEqual(os.path.getsize(self.flash), 4 * 1024 * 1024)
        self.assertEqual(self.check_run(log), 0)
        last = steps_done(log)[-1]
        self.assertGreater(last, 40, "enough steps to repack the area")

        status, stderr, log = self.run_virtual("second", stop_after=500)
        self.assertEqual(status, 0, stderr)
        self.assertNotIn("factory-fresh", stderr)
        counter = self.check_run(log)
        # A stop may come after a step's counter and before its log line.
        self.assertIn(counter, (last + 1, last + 2))
        self.assertRegex(log, r"nvm-image: the 116-byte object of step \d+ read back whole")
        self.assertEqual(steps_done(log)[0], counter)

    def test_a_run_killed_while_it_writes_loses_at_most_the_step_in_progress(self):
        previous = 0
        for round_ in range(3):
            sim = Sim(self.flash, self.log_path("killed%d" % round_), "--boot-now")
            self.sims.append(sim)
            text = sim.wait_log(lambda t: len(steps_done(t)) >= 25 + 10 * round_)
            os.kill(sim.process.pid, signal.SIGKILL)
            sim.process.wait(10)
            if round_ > 0:
                self.assertGreaterEqual(self.check_run(text), previous)
            previous = steps_done(sim.log())[-1] + 1

            status, stderr, log = self.run_virtual("after%d" % round_, stop_after=300)
            self.assertEqual(status, 0, stderr)
            counter = self.check_run(log)
            self.assertGreaterEqual(counter, previous, "every step logged as done is there")

    def test_power_cuts_tear_a_flash_operation_and_the_next_run_repairs_the_store(self):
        status, _, log = self.run_virtual("fill", stop_after=1500)
        self.assertEqual(status, 0)
        for where, said in (("program:150", "the 150th flash program"), ("erase:3", "the 3rd flash erase"),
                            ("flash:401", "the 401st flash operation"), ("at:777", "777 ms")):
            status, stderr, log = self.run_virtual("cut-" + where.replace(":", "-"), "--power-cut", where)
            self.assertEqual(status, 0, stderr)
            self.assertIn("power cut at " + said, stderr)
            done = steps_done(log)
            status, stderr, log = self.run_virtual("after-" + where.replace(":", "-"), stop_after=300)
            self.assertEqual(status, 0, stderr)
            counter = self.check_run(log)
            if done:
                self.assertGreaterEqual(counter, done[-1] + 1, where)

    def test_board_controls_power_cut_boots_a_fresh_chip_from_the_flash_as_it_was_left(self):
        sim = Sim(self.flash, self.log_path("board"), "--boot-now")
        self.sims.append(sim)
        sim.wait_log(lambda t: len(steps_done(t)) >= 20)
        with socket.create_connection(("127.0.0.1", sim.board_port), timeout=DEADLINE_S) as board:
            board.sendall(b"power-cut erase 1\n")
            self.assertEqual(board.makefile().readline().strip(), "ok")
            text = sim.wait_log(lambda t: len(CHECK.findall(t)) >= 2 or "MISMATCH" in t)
        self.assertNotIn("MISMATCH", text)
        sim.wait_stderr(r"stopped at .*: power cut at the 1st flash erase")
        # The log of each boot starts where the writer opens the store.
        _, first_boot, second_boot = text.split("nvm-image: store opened")[:3]
        self.assertGreaterEqual(int(CHECK.search(second_boot).group(1)), steps_done(first_boot)[-1] + 1)
        # The erase the cut fell in was a repack's: the page is known dead and erased again.
        self.assertRegex(second_boot, r"^: \d+ objects, [1-9]\d* pages repaired")

    def wrenctl_info(self, *sim_args):
        sim = Sim(self.flash, self.log_path("info"), *sim_args)
        self.sims.append(sim)
        result = subprocess.run([WRENCTL, "--port", str(sim.port), "info"], capture_output=True, text=True,
                                timeout=60)
        sim.stop()
        self.assertEqual(result.returncode, 0, result.stderr)
        table = {}
        for line in result.stdout.splitlines():
            key, _, value = line.partition(": ")
            table[key.rstrip()] = value
        self.assertEqual(len(table), 26, result.stdout)
        mac = table["sl_wifi_mac"]
        self.assertIn("wrenctl: device %s on " % mac, result.stderr)
        return table

    def test_the_device_keeps_its_identity_in_its_flash(self):
        first = self.wrenctl_info()
        # A simulated device's locally administered address.
        self.assertRegex(first["sl_wifi_mac"], r"^02:57:52(:[0-9a-f]{2}){3}$")
        self.assertEqual(first["sl_nwp_firmware"], "1711.2.14.5.0.0.8")
        self.assertEqual(first["sl_m4_encryptionmode"], "xts")
        self.assertRegex(first["sl_ble_mac"], r"^[c-f][0-9a-f](:[0-9a-f]{2}){5}$")
        again = self.wrenctl_info()
        self.assertEqual(again["sl_wifi_mac"], first["sl_wifi_mac"])
        self.assertEqual(again["sl_ble_mac"], first["sl_ble_mac"])
        overridden = self.wrenctl_info("--wifi-mac", "02:00:00:12:34:56", "--ble-address", "c1:02:03:04:05:06")
        self.assertEqual(overridden["sl_wifi_mac"], "02:00:00:12:34:56")
        self.assertEqual(overridden["sl_ble_mac"], "c1:02:03:04:05:06")
        self.flash = os.path.join(self.dir.name, "other.bin")
        other = self.wrenctl_info()
        self.assertNotEqual(other["sl_wifi_mac"], first["sl_wifi_mac"])


if __name__ == "__main__":
    unittest.main()
