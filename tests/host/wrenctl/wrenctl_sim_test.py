"""wrenctl against a running wren-sim: the handshake with the firmware of the same build, and a
revision mismatch reported with both revisions. wren-sim runs paced to the wall clock, as a user
runs it, and is stopped on every path."""
import subprocess
import sys
import threading
import time
import unittest

from wren_sim import WrenSim

WRENCTL = sys.argv.pop(1)
WREN_SIM = sys.argv.pop(1)


def run_wrenctl(*args, input=None):
    return subprocess.run([WRENCTL, *args], capture_output=True, text=True, timeout=30, input=input)


class ShellSession:
    """wrenctl shell with its keys from a pipe we keep open, as a user at a terminal who types
    nothing more; its output read as it comes."""

    def __init__(self, port):
        self.process = subprocess.Popen([WRENCTL, "--port", str(port), "shell"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.output = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = self.process.stdout.read1(4096)
            if not chunk:
                return
            self.output += chunk

    def wait_output(self, text, timeout_s=20):
        end = time.monotonic() + timeout_s
        while text not in self.output and time.monotonic() < end:
            time.sleep(0.05)
        return text in self.output

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.reader.join(5)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if not stream.closed:
                stream.close()


class WrenctlWithWrenSim(unittest.TestCase):
    def test_handshake_with_the_firmware_of_the_same_build(self):
        with WrenSim(WREN_SIM) as sim:
            result = run_wrenctl("--port", str(sim.port), "link", "--wait", "200")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout.splitlines()[0], r"^handshake ok: revision [0-9a-f]{8}$")

    def test_every_connection_starts_a_fresh_chip_and_a_fresh_handshake(self):
        with WrenSim(WREN_SIM) as sim:
            first = run_wrenctl("--port", str(sim.port), "link", "--wait", "0")
            second = run_wrenctl("--port", str(sim.port), "link", "--wait", "0")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(second.returncode, 0, second.stderr)

    def test_revision_mismatch_names_both_revisions(self):
        with WrenSim(WREN_SIM) as sim:
            ok = run_wrenctl("--port", str(sim.port), "link", "--wait", "0")
            revision = ok.stdout.split()[-1]
            other = revision[:4] + ("0000" if revision[4:] != "0000" else "1111")
            result = run_wrenctl("--port", str(sim.port), "--control-string", other, "link")
        self.assertEqual(result.returncode, 1)
        # The device's string as far as it went: the common prefix, then its first differing character.
        common = 4
        while revision[common] == other[common]:
            common += 1
        self.assertEqual(result.stderr,
                         'wrenctl: handshake failed: wrenctl is revision "%s", the device sent "%s"'
                         ' - built from another source revision?\n' % (other, revision[:common + 1]))


    def test_a_device_that_halts_under_an_idle_shell_is_reported_and_ends_wrenctl(self):
        with WrenSim(WREN_SIM) as sim:
            shell = ShellSession(sim.port)
            try:
                self.assertTrue(shell.wait_output(b"917>: "), shell.output)
                shell.process.stdin.write(b"crash\r")
                shell.process.stdin.flush()
                # Nothing more is typed: the liveness check finds the halted chip.
                status = shell.process.wait(timeout=30)
                errors = shell.process.stderr.read().decode()
            finally:
                shell.close()
        self.assertEqual(status, 1, errors)
        self.assertIn("wrenctl: the device stopped answering - it may have halted (its log says why)", errors)
        self.assertIn("link broken (timeout)", errors)

    def test_a_device_that_halts_before_the_goodbye_is_reported(self):
        with WrenSim(WREN_SIM) as sim:
            shell = ShellSession(sim.port)
            try:
                self.assertTrue(shell.wait_output(b"917>: "), shell.output)
                shell.process.stdin.write(b"crash\r")
                shell.process.stdin.flush()
                sim.wait_for_log("Crash CLI command invoked", timeout_s=20)
                # The end of the keys: wrenctl says goodbye and waits for an answer.
                shell.process.stdin.close()
                status = shell.process.wait(timeout=30)
                errors = shell.process.stderr.read().decode()
            finally:
                shell.close()
        self.assertEqual(status, 1, errors)
        # On a machine slow enough, the idle check may find the halted chip first.
        self.assertRegex(errors, r"wrenctl: (the device did not answer the Disconnect within \d+ ms"
                                 r"|the device stopped answering) - it may have halted \(its log says why\)")


if __name__ == "__main__":
    unittest.main()
