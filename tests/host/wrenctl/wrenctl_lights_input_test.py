"""wrenctl lights and wrenctl input watch: a bad colour or brightness is refused before anything is
reached; against wren-sim (in real time) a command is sent and reported, and the watch prints the
state the device reports when its channel opens, then ends after --count events."""
import socket
import subprocess
import sys
import unittest

from wren_sim import WrenSim

WRENCTL = sys.argv.pop(1)
WREN_SIM = sys.argv.pop(1)


def run_wrenctl(*args):
    return subprocess.run([WRENCTL, *args], capture_output=True, text=True, timeout=60)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LightsArguments(unittest.TestCase):
    def test_bad_values_are_refused_before_the_device_is_reached(self):
        port = str(closed_port())
        cases = [
            (("static", "zz0000"),
             'wrenctl: "zz0000" is not a colour (six hexadecimal digits RRGGBB, such as ff0000)\n'),
            (("blink", "fff"), 'wrenctl: "fff" is not a colour (six hexadecimal digits RRGGBB, such as ff0000)\n'),
            (("brightness", "1.5"), "wrenctl: brightness 1.5 is outside 0..1\n"),
            (("brightness", "-0"), None),  # a brightness, so the closed port is what fails
            (("brightness", "nan"), 'wrenctl: "nan" is not a brightness (a number from 0 to 1, such as 0.5)\n'),
            (("brightness", "0.5x"), 'wrenctl: "0.5x" is not a brightness (a number from 0 to 1, such as 0.5)\n'),
        ]
        for args, message in cases:
            result = run_wrenctl("--port", port, "lights", *args)
            # A bad argument is status 2, as a bad option; the closed port is 1.
            self.assertEqual(result.returncode, 1 if message is None else 2, args)
            if message is None:
                self.assertIn("cannot reach wren-sim", result.stderr, args)
            else:
                self.assertEqual(result.stderr, message, args)

    def test_an_effect_without_its_colour_is_a_usage_error(self):
        result = run_wrenctl("lights", "static")
        self.assertEqual(result.returncode, 2)
        self.assertIn("colour is required", result.stderr)


class LightsAndInputWithWrenSim(unittest.TestCase):
    def test_lights_reports_what_it_sent_and_input_watch_the_state_at_start(self):
        with WrenSim(WREN_SIM) as sim:
            lights = run_wrenctl("--port", str(sim.port), "lights", "fade", "#102030")
            watch = run_wrenctl("--port", str(sim.port), "input", "watch", "--count", "2", "--wait", "20000")
        self.assertEqual(lights.returncode, 0, lights.stderr)
        self.assertEqual(lights.stdout, "lights: fade 102030\n")
        self.assertEqual(watch.returncode, 0, watch.stderr)
        self.assertEqual(watch.stdout, "switch vyx -> buttons: none, switch: vyx, encoder: 0\n" * 2)


if __name__ == "__main__":
    unittest.main()
