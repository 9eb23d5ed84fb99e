"""wren-sim as a program: options, the line saying why it stopped, exit status."""
import subprocess
import sys
import time
import unittest

WREN_SIM = sys.argv.pop(1)


def run(*args, timeout=30):
    return subprocess.run([WREN_SIM, *args], capture_output=True, text=True, timeout=timeout)


class WrenSimProgram(unittest.TestCase):
    def test_stop_after_reports_the_simulated_time_and_exits_zero(self):
        result = run("--virtual", "--stop-after", "3500")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("heartbeat 3 at tick 3000", result.stdout)
        self.assertNotIn("heartbeat 4", result.stdout)
        self.assertEqual(result.stderr.strip().splitlines()[-1],
                         "wren-sim: stopped at 3.500 s of simulated time: --stop-after reached")

    def test_halt_is_reported_with_its_message_and_a_non_zero_status(self):
        result = run("--virtual", "--inject-halt-at", "1200")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.strip().splitlines()[-1],
                         "wren-sim: the chip halted at 1.200 s of simulated time: halt injected by --inject-halt-at")

    def test_virtual_time_runs_a_minute_of_simulated_time(self):
        result = run("--virtual", "--stop-after", "60000.5")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("heartbeat 60 at tick 60000", result.stdout)

    def test_real_time_is_the_default_and_is_paced(self):
        start = time.monotonic()
        result = run("--stop-after", "300")
        elapsed = time.monotonic() - start
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertGreaterEqual(elapsed, 0.3)

    def test_bad_option_is_refused_with_help(self):
        result = run("--stop-after", "-5")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("--stop-after", result.stderr + result.stdout)

    def test_help_lists_the_options(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        for option in ("--virtual", "--stop-after", "--inject-halt-at", "--stall-limit"):
            self.assertIn(option, result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
