"""The link end to end: wrenctl against wren-sim-test (the firmware with its link echo on the Debug
channel), in real time over RFC 2217. Both ends must see the other's readiness: the device's
announcement reaches wrenctl ("device ready: Debug") and ours reaches the firmware, which logs it.
Payloads come back intact, a payload that takes several frames included. wren-sim is stopped on
every path, and every wait is bounded."""
import subprocess
import sys
import unittest

from wren_sim import WrenSim

WRENCTL = sys.argv.pop(1)
WREN_SIM_TEST = sys.argv.pop(1)


def run_link(port, *args):
    return subprocess.run([WRENCTL, "--port", str(port), "link", *args],
                          capture_output=True, text=True, timeout=60)


def received(stdout, channel):
    """The payloads printed for `channel`, in order, as bytes."""
    payloads = []
    for line in stdout.splitlines():
        prefix = "recv %s: " % channel
        if line.startswith(prefix):
            payloads.append(bytes.fromhex(line[len(prefix):]))
    return payloads


class LinkEndToEnd(unittest.TestCase):
    def test_both_sides_see_each_others_readiness_and_a_payload_comes_back(self):
        payload = bytes([0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF])
        with WrenSim(WREN_SIM_TEST) as sim:
            result = run_link(sim.port, "--recv", "Debug", "--send", "Debug", payload.hex(),
                              "--count", "1", "--wait", "20000")
            log = sim.wait_for_log(r"OTHER side ready: Debug")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertRegex(lines[0], r"^handshake ok: revision [0-9a-f]{8}$")
        self.assertIn("device ready: Debug", lines)
        self.assertEqual(received(result.stdout, "Debug"), [payload])
        # Our announcement, as the firmware logged it with the link's channel tag.
        self.assertRegex(log, r"(?m)\[D\]\[IntercomChannel\] OTHER side ready: Debug\r?$")
        self.assertRegex(log, r"(?m)\[D\]\[IntercomChannel\] THIS side ready: Debug\r?$")
        self.assertNotRegex(log, r"\[E\]", "the device logged an error")

    def test_the_device_does_not_see_a_channel_we_never_opened(self):
        # Without --recv or --open, wrenctl holds its payload: the device has said Debug is ready, but
        # nothing of ours declares it, so the firmware must not log our readiness.
        # The run must be long enough, on a loaded machine too, for the device's own announcement to
        # arrive: a wrong announcement of ours would have reached the firmware by then.
        with WrenSim(WREN_SIM_TEST) as sim:
            result = run_link(sim.port, "--wait", "2000")
            log = sim.wait_for_log(r"THIS side ready: Debug")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("device ready: Debug", result.stdout.splitlines())
        self.assertIn("THIS side ready: Debug", log)
        self.assertNotIn("OTHER side ready", log)

    def test_a_payload_of_several_frames_comes_back_intact_and_in_order(self):
        # 2500 bytes take three frames each way (1019, 1019, 462); a pattern that does not repeat
        # with the frame size shows a lost, doubled or reordered frame.
        payload = bytes((i * 7 + i // 251) & 0xFF for i in range(2500))
        with WrenSim(WREN_SIM_TEST) as sim:
            result = run_link(sim.port, "--recv", "Debug", "--send", "Debug", payload.hex(),
                              "--count", "3", "--wait", "20000")
        self.assertEqual(result.returncode, 0, result.stderr)
        frames = received(result.stdout, "Debug")
        self.assertEqual([len(frame) for frame in frames], [1019, 1019, 462])
        self.assertEqual(b"".join(frames), payload)


if __name__ == "__main__":
    unittest.main()
