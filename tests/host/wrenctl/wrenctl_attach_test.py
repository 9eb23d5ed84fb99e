"""wrenctl attach and detach against wren-sim in real time: commands in a row share the holder's
session (the device's uptime keeps growing, its log shows one boot, a joined network stays
joined), the holder's rules for the device's shell, its end; and the console fed from a pipe, on
a session of its own and on a holder's.

Every holder started here is detached or stopped on every path (its socket lives in the user's
own folder, named after wren-sim's ephemeral port)."""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

from wren_sim import WrenSim, shell_command

WRENCTL = sys.argv.pop(1)
WREN_SIM = sys.argv.pop(1)

# A line the firmware logs once a boot.
BOOT_LINE = r"Starting service IntercomSrv"
UPTIME = re.compile(r"Uptime: (\d+)d (\d+)h (\d+)m (\d+)s")


def wrenctl(sim, *args, stdin=None, timeout=60):
    return subprocess.run([WRENCTL, "--port", str(sim.port), *args], capture_output=True, text=True, input=stdin,
                          timeout=timeout, env=dict(os.environ, WRENCTL_HISTORY=""))


def uptime_s(sim):
    """The device's uptime in seconds, asked through its shell."""
    answer = shell_command(WRENCTL, sim.port, "uptime", env=dict(os.environ, WRENCTL_HISTORY=""), end=UPTIME.pattern)
    match = UPTIME.search(answer)
    if match is None:
        raise AssertionError("no uptime: %s" % answer)
    d, h, m, s = (int(x) for x in match.groups())
    return ((d * 24 + h) * 60 + m) * 60 + s


class Attached:
    """A holder attached to `sim` for the life of the block; detached (or killed) on the way out."""

    def __init__(self, test, sim):
        self.test = test
        self.sim = sim

    def __enter__(self):
        result = wrenctl(self.sim, "attach")
        self.test.assertEqual(result.returncode, 0, result.stderr)
        self.test.assertRegex(result.stderr, r"wrenctl: attached to wren-sim at 127\.0\.0\.1:%d" % self.sim.port)
        return self

    def __exit__(self, *exc):
        wrenctl(self.sim, "detach", timeout=20)
        for pid in holder_pids(self.sim.port):
            os.kill(pid, signal.SIGKILL)


def holder_pids(port):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                words = f.read().split(b"\0")
            with open("/proc/%s/stat" % entry) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and WRENCTL.encode() in words and b"attach" in words and str(port).encode() in words:
            found.append(int(entry))
    return found


class WrenctlAttach(unittest.TestCase):
    def test_commands_in_a_row_share_the_holders_session(self):
        with WrenSim(WREN_SIM) as sim, Attached(self, sim):
            first = uptime_s(sim)
            time.sleep(1.2)
            second = uptime_s(sim)
            self.assertGreater(second, first)
            joined = wrenctl(sim, "wifi", "connect", "wren-lab", "--passphrase", "wren-lab-passphrase")
            self.assertEqual(joined.returncode, 0, joined.stderr)
            status = wrenctl(sim, "wifi", "status")
            self.assertEqual(status.stdout.splitlines()[1],
                             "state: connected to 02:77:72:00:00:01 channel 6 signal -42 dBm")
            # The report came once after the boot; the holder keeps it.
            info = wrenctl(sim, "info")
            self.assertEqual(info.returncode, 0, info.stderr)
            self.assertRegex(info.stdout, r"sl_wifi_mac\s+: 02:57:52")
            self.assertEqual(len(re.findall(BOOT_LINE, sim.log())), 1, sim.log())

            detached = wrenctl(sim, "detach")
            self.assertEqual(detached.returncode, 0, detached.stderr)
            self.assertRegex(detached.stderr, r"detached: session on wren-sim at .* held \d+ s, 6 commands served")
            # Without the holder, a command has a session of its own: a fresh chip.
            again = wrenctl(sim, "wifi", "status")
            self.assertEqual(again.stdout.splitlines()[1], "state: disconnected")
            self.assertEqual(len(re.findall(BOOT_LINE, sim.wait_for_log("(?s)%s.*%s" % (BOOT_LINE, BOOT_LINE)))), 2)

    def test_second_attach_is_refused_and_detach_needs_a_holder(self):
        with WrenSim(WREN_SIM) as sim:
            none = wrenctl(sim, "detach")
            self.assertEqual(none.returncode, 1)
            self.assertIn("no session is attached", none.stderr)
            with Attached(self, sim):
                second = wrenctl(sim, "attach")
                self.assertEqual(second.returncode, 1)
                self.assertIn("a session is attached already", second.stderr)

    def test_shell_of_a_killed_command_is_closed_for_it(self):
        with WrenSim(WREN_SIM) as sim, Attached(self, sim):
            shell = subprocess.Popen([WRENCTL, "--port", str(sim.port), "shell"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                seen = b""
                end = time.monotonic() + 20
                while b"917>: " not in seen and time.monotonic() < end:
                    seen += os.read(shell.stdout.fileno(), 4096)
                self.assertIn(b"917>: ", seen)
            finally:
                shell.kill()
                shell.wait(10)
                shell.stdout.close()
                shell.stdin.close()
            # The firmware stops on a new shell while one is open: the holder
            # has closed the dead command's, and the next one gets the device.
            self.assertGreaterEqual(uptime_s(sim), 0)
            self.assertNotIn("halted", sim.log())

    def test_holder_ends_with_the_link_and_tells_its_commands(self):
        with WrenSim(WREN_SIM) as sim, Attached(self, sim):
            watcher = subprocess.Popen([WRENCTL, "--port", str(sim.port), "input", "watch"], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
            try:
                self.assertRegex(watcher.stdout.readline(), r"^switch \w+ -> ")
                sim.process.terminate()
                sim.process.wait(10)
                self.assertEqual(watcher.wait(20), 1)
                self.assertIn("ended: the connection to wren-sim", watcher.stderr.read())
            finally:
                if watcher.poll() is None:
                    watcher.kill()
                    watcher.wait(10)
                watcher.stdout.close()
                watcher.stderr.close()
            end = time.monotonic() + 10
            while holder_pids(sim.port) and time.monotonic() < end:
                time.sleep(0.1)
            self.assertEqual(holder_pids(sim.port), [])

    def test_console_runs_lines_from_a_pipe_on_its_own_session_and_on_a_holders(self):
        lines = "wifi connect wren-lab --passphrase wren-lab-passphrase\nwifi status\nbogus\nnet stats\nexit\n"
        with WrenSim(WREN_SIM) as sim:
            own = wrenctl(sim, stdin=lines)
            self.assertEqual(own.returncode, 0, own.stderr)
            self.assertIn("state: connected to 02:77:72:00:00:01", own.stdout)
            self.assertIn("wrenctl: no command bogus", own.stderr)
            self.assertIn("net: down", own.stdout)
            with Attached(self, sim):
                first = wrenctl(sim, stdin="wifi connect wren-lab --passphrase wren-lab-passphrase\nexit\n")
                self.assertEqual(first.returncode, 0, first.stderr)
                # A second console on the same holder: the network is still joined.
                second = wrenctl(sim, stdin="wifi status\n")
                self.assertIn("state: connected to 02:77:72:00:00:01", second.stdout)
            self.assertEqual(len(re.findall(BOOT_LINE, sim.log())), 2, sim.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
