"""wren-sim as a program: the firmware's boot log, options, the line saying why it stopped, exit status."""
import subprocess
import sys
import time
import unittest

WREN_SIM = sys.argv.pop(1)


# The log UART's bytes as they reach standard output: "<tick> <colour>[<letter>][<tag>] \e[0m<text>\r\n".
# Without a host the link's handshake finds no presence after its one-second
# window; the link service then stops for good and the rest runs on. The log
# takes real time on its 230400-baud UART, hence the ticks of later lines.
BOOT_LOG = ("0 \x1b[0;32m[I][SvcStartup] \x1b[0mStarting 7 services\r\n"
            "1 \x1b[0;34m[D][SvcStartup] \x1b[0mStarting service CliIntercomSrv\r\n"
            "4 \x1b[0;34m[D][SvcStartup] \x1b[0mStarting service IntercomWatchdogSrv\r\n"
            "7 \x1b[0;34m[D][SvcStartup] \x1b[0mStarting service IntercomSrv\r\n"
            "9 \x1b[0;34m[D][SvcStartup] \x1b[0mStarting service InputSrv\r\n"
            "12 \x1b[0;34m[D][SvcStartup] \x1b[0mStarting service TlsCryptoSrv\r\n"
            "16 \x1b[0;34m[D][SvcStartup] \x1b[0mStarting service WifiSrv\r\n"
            "18 \x1b[0;34m[D][SvcStartup] \x1b[0mStarting service StatusLightsSrv\r\n"
            "22 \x1b[0;32m[I][SvcStartup] \x1b[0mRunning 6 startup hooks\r\n"
            "25 \x1b[0;32m[I][CryptoBackupServer] \x1b[0mServer Init\r\n"
            "1011 \x1b[0;31m[E][IntercomSync] \x1b[0mNo presence signal from the other side\r\n"
            "1013 \x1b[0;31m[E][IntercomSrv] \x1b[0mFailed to sync with the other side\r\n"
            "1016 \x1b[0;31m[E][IntercomSrv] \x1b[0mUnrecoverable error encountered. Suspending service...\r\n")


# Boot at once, without waiting for a host, on ports the kernel picks (tests
# run side by side).
SERVE = ("--boot-now", "--port", "0", "--board-port", "0")


def run(*args, timeout=30):
    return subprocess.run([WREN_SIM, *SERVE, *args], capture_output=True, timeout=timeout,
                          text=True, encoding="utf-8", errors="replace")


def run_raw(*args, timeout=30):
    return subprocess.run([WREN_SIM, *SERVE, *args], capture_output=True, timeout=timeout)


class WrenSimProgram(unittest.TestCase):
    def test_boot_log_reaches_standard_output_and_stop_after_ends_the_run(self):
        result = run_raw("--virtual", "--stop-after", "3500")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode(), BOOT_LOG)
        self.assertEqual(result.stderr.decode().strip().splitlines()[-1],
                         "wren-sim: stopped at 3.500 s of simulated time: --stop-after reached")

    def test_halt_is_reported_with_its_message_and_a_non_zero_status(self):
        result = run("--virtual", "--inject-halt-at", "1200", "--exit-on-halt")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.strip().splitlines()[-1],
                         "wren-sim: the chip halted at 1.200 s of simulated time: halt injected by --inject-halt-at")

    def test_virtual_time_runs_a_minute_of_simulated_time_and_repeats_byte_for_byte(self):
        first = run_raw("--virtual", "--stop-after", "60000.5")
        second = run_raw("--virtual", "--stop-after", "60000.5")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(first.stdout.decode(), BOOT_LOG)
        self.assertEqual(first.stdout, second.stdout)
        self.assertIn(b"stopped at 60.001 s of simulated time", first.stderr)

    def test_real_time_is_the_default_and_is_paced(self):
        start = time.monotonic()
        result = run("--stop-after", "300")
        elapsed = time.monotonic() - start
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertGreaterEqual(elapsed, 0.3)
        self.assertIn("Starting 7 services", result.stdout)

    def test_bad_option_is_refused_with_status_2_and_help(self):
        for args, named in ((["--stop-after", "-5"], "--stop-after"),
                            (["--no-such-option"], "--no-such-option"),
                            (["--seed", "many"], "--seed"),
                            (["--port"], "--port")):
            result = run(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertIn(named, result.stderr + result.stdout)

    def test_help_lists_the_options(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        for option in ("--virtual", "--stop-after", "--inject-halt-at", "--seed", "--stall-limit", "--port",
                       "--board-port", "--log-file", "--boot-now", "--exit-on-halt"):
            self.assertIn(option, result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
