"""wrenctl against a running wren-sim: the handshake with the firmware of the same build, and a
revision mismatch reported with both revisions. wren-sim runs paced to the wall clock, as a user
runs it, and is stopped on every path."""
import re
import subprocess
import sys
import time
import unittest

WRENCTL = sys.argv.pop(1)
WREN_SIM = sys.argv.pop(1)


class WrenSim:
    def __enter__(self):
        self.process = subprocess.Popen([WREN_SIM, "--port", "0", "--board-port", "0"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        end = time.monotonic() + 10
        self.port = None
        while self.port is None and time.monotonic() < end:
            line = self.process.stderr.readline()
            if not line:
                break
            match = re.search(r"USART0 on rfc2217://127\.0\.0\.1:(\d+)", line)
            if match:
                self.port = int(match.group(1))
        if self.port is None:
            self.__exit__(None, None, None)
            raise RuntimeError("wren-sim did not announce its USART0 port")
        return self

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait(10)
        self.process.stderr.close()


def run_wrenctl(*args):
    return subprocess.run([WRENCTL, *args], capture_output=True, text=True, timeout=30)


class WrenctlWithWrenSim(unittest.TestCase):
    def test_handshake_with_the_firmware_of_the_same_build(self):
        with WrenSim() as sim:
            result = run_wrenctl("--port", str(sim.port), "link", "--wait", "200")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout.splitlines()[0], r"^handshake ok: revision [0-9a-f]{8}$")

    def test_every_connection_starts_a_fresh_chip_and_a_fresh_handshake(self):
        with WrenSim() as sim:
            first = run_wrenctl("--port", str(sim.port), "link", "--wait", "0")
            second = run_wrenctl("--port", str(sim.port), "link", "--wait", "0")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(second.returncode, 0, second.stderr)

    def test_revision_mismatch_names_both_revisions(self):
        with WrenSim() as sim:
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


if __name__ == "__main__":
    unittest.main()
