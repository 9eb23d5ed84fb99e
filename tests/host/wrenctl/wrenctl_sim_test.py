"""wrenctl against a running wren-sim: the handshake with the firmware of the same build, and a
revision mismatch reported with both revisions. wren-sim runs paced to the wall clock, as a user
runs it, and is stopped on every path."""
import subprocess
import sys
import unittest

from wren_sim import WrenSim

WRENCTL = sys.argv.pop(1)
WREN_SIM = sys.argv.pop(1)


def run_wrenctl(*args):
    return subprocess.run([WRENCTL, *args], capture_output=True, text=True, timeout=30)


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


if __name__ == "__main__":
    unittest.main()
