"""The device's shell in a real terminal: wren-sim (real time) and `wrenctl shell` inside a tmux
session, typed at with send-keys and read back with capture-pane.

Usage: shell_tmux_test.py <build dir> <source dir>

The build dir holds sim/main/wren-sim and host/wrenctl/wrenctl (as tools/run expects them).
Every process started here is stopped on every path, and every wait has a bound.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from wren_sim import WrenSim

BUILD_DIR = os.path.abspath(sys.argv.pop(1))
SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
WREN_SIM = os.path.join(BUILD_DIR, "sim", "main", "wren-sim")
WRENCTL = os.path.join(BUILD_DIR, "host", "wrenctl", "wrenctl")
RUN = os.path.join(SOURCE_DIR, "tools", "run")

PROMPT = "917>: "


def live_processes_with(*needles):
    """Pids of processes (not zombies) whose command line holds every needle."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open("/proc/%s/stat" % entry) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and all(n in cmdline for n in needles):
            found.append(int(entry))
    return found


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed (tools/setup installs it)")
class ShellInTmux(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.socket = "wren-e2e-%d" % os.getpid()
        self.sim = None
        self.tmux("new-session", "-d", "-s", "t", "-x", "200", "-y", "50", "bash --norc --noprofile")
        # A plain prompt, so that the screen holds only what we look for.
        self.keys("PS1='$ '", "Enter")
        self.wait_screen(lambda s: s.rstrip().endswith("$"), "the terminal's shell")

    def tearDown(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], stderr=subprocess.DEVNULL)
        if self.sim is not None:
            self.sim.stop()
        # Whatever the test left behind (a failed test may leave wren-sim of tools/run).
        for pid in live_processes_with(self.tmp.name):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.tmp.cleanup()

    # --- tmux ------------------------------------------------------------------------------
    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket] + list(args), check=True, capture_output=True,
                              text=True, timeout=10).stdout

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def type_line(self, text):
        self.keys("-l", text)
        self.keys("Enter")

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t")

    def wait_screen(self, condition, what, timeout=15.0):
        end = time.monotonic() + timeout
        while True:
            text = self.screen()
            if condition(text):
                return text
            if time.monotonic() > end:
                self.fail("waited %.0f s for %s; the screen:\n%s" % (timeout, what, text))
            time.sleep(0.1)

    def wait_text(self, text, timeout=15.0):
        return self.wait_screen(lambda s: text in s, repr(text), timeout)

    def last_line(self, text):
        lines = [line for line in text.splitlines() if line.strip()]
        return lines[-1] if lines else ""

    def wait_prompt(self, timeout=15.0):
        return self.wait_screen(lambda s: self.last_line(s).rstrip() == PROMPT.rstrip(), "the shell's prompt", timeout)

    def exit_status(self, timeout=15.0):
        text = self.wait_screen(lambda s: re.search(r"EXIT=\d+", s), "the exit status", timeout)
        return int(re.findall(r"EXIT=(\d+)", text)[-1])

    def clear(self):
        self.type_line("printf '\\033[2J\\033[3J\\033[H'")
        self.wait_screen(lambda s: s.strip() == "$", "a clear screen")

    def assert_terminal_restored(self):
        """The line discipline is back: canonical input, echo and signal keys."""
        self.clear()
        self.type_line("echo MODES: $(stty -a | tr ' ' '\\n' | grep -x -- '-\\?icanon\\|-\\?echo\\|-\\?isig')")
        text = self.wait_screen(lambda s: re.search(r"^MODES:", s, re.M), "the terminal's modes")
        modes = re.search(r"^MODES:(.*)$", text, re.M).group(1).split()
        self.assertEqual(sorted(modes), ["echo", "icanon", "isig"], text)

    # --- wren-sim started here -------------------------------------------------------------
    def start_sim(self):
        if self.sim is not None:
            self.sim.stop()
        self.sim = WrenSim(WREN_SIM, log_file=os.path.join(self.tmp.name, "firmware.log")).start()
        return self.sim.port

    def start_wrenctl(self, port):
        self.type_line("%s --port %d shell; echo EXIT=$?" % (WRENCTL, port))
        self.wait_prompt()
        pids = live_processes_with(WRENCTL, "--port %d" % port, "shell")
        self.assertEqual(len(pids), 1)
        return pids[0]

    # --- the tests -------------------------------------------------------------------------
    def test_make_run_shell_answers_commands_and_exit_ends_both_programs(self):
        log = os.path.join(self.tmp.name, "wren-sim.log")
        self.type_line("WREN_BUILD_DIR=%s WREN_SIM_LOG=%s %s --port 0 --board-port 0; echo EXIT=$?"
                       % (BUILD_DIR, log, RUN))
        text = self.wait_prompt()
        self.assertIn("Welcome to VYX Unit 917 Command Line Interface!", text)
        port = int(re.search(r"wren-sim on port (\d+)", text).group(1))
        self.assertTrue(live_processes_with(WREN_SIM, log))
        self.assertEqual(len(live_processes_with(WRENCTL, "--port %d" % port, "shell")), 1)

        self.keys("C-l")  # the device's shell clears the screen
        self.wait_screen(lambda s: s.strip() == PROMPT.strip(), "a clear screen")
        self.type_line("uptime")
        # The answer and the next prompt may reach the screen apart: wait for
        # both (tmux drops trailing blanks, hence the stripped prompt).
        text = self.wait_screen(lambda s: re.search(r"Uptime: 00d 00h 00m \d\ds", s) and
                                self.last_line(s).rstrip() == PROMPT.rstrip(), "uptime and the prompt")

        self.type_line("free")
        text = self.wait_text("Maximum pool block: 0")
        self.assertIn("Total heap size: 156524", text)
        self.wait_prompt()

        self.type_line("top")
        rows = [r"\n\S+\s+%s\s+(Running|Ready|Blocked|Suspended)\s" % re.escape(name)
                for name in ("IntercomSrv", "IntercomRxSrv", "CliShell", "CliIntercomTx", "top", "IDLE")]
        text = self.wait_screen(lambda s: all(re.search(row, s) for row in rows), "top's table")
        # Redrawn from the top-left corner: the summary is the screen's first line.
        self.assertRegex(text.splitlines()[0], r"^Threads: \d+, ISR Time: [\d.]+%, Uptime: 0h0m\d+s")
        header = [line for line in text.splitlines() if line.startswith("AppID")]
        self.assertEqual(len(header), 1, text)
        # Ctrl+C is a key for the device: it stops top, not wrenctl.
        self.keys("C-c")
        self.wait_prompt()
        self.type_line("echo still here")
        self.wait_screen(lambda s: re.search(r"\nstill here\n+917>:", s), "echo's output and a prompt")

        self.type_line("exit")
        self.assertEqual(self.exit_status(), 0)
        end = time.monotonic() + 10
        wrenctl = (WRENCTL, "--port %d" % port, "shell")
        while (live_processes_with(WREN_SIM, log) or live_processes_with(*wrenctl)) and time.monotonic() < end:
            time.sleep(0.1)
        self.assertEqual(live_processes_with(WREN_SIM, log), [], "wren-sim outlived the shell")
        self.assertEqual(live_processes_with(*wrenctl), [], "wrenctl outlived the shell")
        self.assert_terminal_restored()
        with open(log) as f:
            content = f.read()
        self.assertIn("wren-sim: USART0 on rfc2217://127.0.0.1:", content)
        self.assertIn("[SvcStartup]", content)

    def test_terminal_is_restored_however_wrenctl_ends(self):
        cases = [
            # name, how it ends, exit status, what wrenctl says
            ("sigterm", lambda pid: os.kill(pid, signal.SIGTERM), 128 + signal.SIGTERM, None),
            ("sighup", lambda pid: os.kill(pid, signal.SIGHUP), 128 + signal.SIGHUP, None),
            ("sigint", lambda pid: os.kill(pid, signal.SIGINT), 128 + signal.SIGINT, None),
            ("ctrl-d", lambda pid: self.keys("C-d"), 0, None),
            ("broken link", lambda pid: self.sim.process.terminate(), 1, "wrenctl: the connection to"),
        ]
        for name, end, status, message in cases:
            with self.subTest(name):
                if self.sim is None or self.sim.process.poll() is not None:
                    port = self.start_sim()
                self.clear()
                pid = self.start_wrenctl(port)
                end(pid)
                self.assertEqual(self.exit_status(), status, self.screen())
                if message:
                    self.assertIn(message, self.screen())
                self.assertEqual(live_processes_with(WRENCTL, "--port %d" % port, "shell"), [])
                self.assert_terminal_restored()
                if self.sim is not None and self.sim.process.poll() is not None:
                    self.sim.stop()
                    self.sim = None

    def test_console_completes_recalls_and_comes_back_from_the_shell(self):
        port = self.start_sim()
        history = os.path.join(self.tmp.name, "history")
        console = "wrenctl> "
        self.type_line("WRENCTL_HISTORY=%s %s --port %d; echo EXIT=$?" % (history, WRENCTL, port))
        self.wait_screen(lambda s: self.last_line(s).rstrip() == console.rstrip(), "the console's prompt")
        # Tab completes the command, then its subcommand.
        self.keys("-l", "wi")
        self.keys("Tab")
        self.wait_screen(lambda s: self.last_line(s) == console + "wifi", "wifi completed")
        self.keys("-l", "ma")
        self.keys("Tab")
        self.wait_screen(lambda s: self.last_line(s) == console + "wifi mac", "wifi mac completed")
        self.keys("Enter")
        self.wait_screen(lambda s: re.search(r"\n02:57:52(:[0-9a-f]{2}){3}\n" + re.escape(console.rstrip()), s),
                         "the MAC and the prompt again")
        # The arrow brings the line back.
        self.keys("Up")
        self.wait_screen(lambda s: self.last_line(s) == console + "wifi mac", "wifi mac recalled")
        self.keys("C-u")
        # The device's shell, and Ctrl-] back to the console with the
        # terminal raw again (Tab still completes).
        self.type_line("shell")
        self.wait_prompt()
        self.type_line("uptime")
        self.wait_screen(lambda s: re.search(r"Uptime: 00d 00h 00m \d\ds", s) and
                         self.last_line(s).rstrip() == PROMPT.rstrip(), "uptime and the prompt")
        self.keys("C-]")
        self.wait_screen(lambda s: self.last_line(s).rstrip() == console.rstrip(), "the console's prompt again")
        self.keys("-l", "inf")
        self.keys("Tab")
        self.wait_screen(lambda s: self.last_line(s) == console + "info", "info completed")
        self.keys("C-u")
        self.type_line("exit")
        self.assertEqual(self.exit_status(), 0)
        self.assert_terminal_restored()
        with open(history) as f:
            self.assertEqual(f.read().splitlines(), ["wifi mac", "shell", "exit"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
