"""The live board view in a real browser: headless Chromium (driven by Selenium through
chromedriver) opens the page of a running wren-sim; `wrenctl lights static ff0000` turns the
page's LED red; a rainbow moves on it; clicking the page's OK button gives a Press and a Release at `wrenctl input watch`.
A screenshot of the page is kept as a test artifact.

Usage: board_view_browser_test.py <wren-sim> <wrenctl> <source dir> <artifact dir>"""
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WREN_SIM = sys.argv.pop(1)
WRENCTL = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)
ARTIFACTS = sys.argv.pop(1)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
from wren_sim import WrenSim  # noqa: E402

WAIT_S = 30


def chromium():
    """Debian's chromium through Debian's chromedriver: no driver or browser is fetched."""
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="wren-board-view-chromium-")
    # Without the background-networking flags the browser tries to reach the network, which
    # this machine refuses.
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=760,560", "--user-data-dir=" + profile):
        options.add_argument(flag)
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options), profile


class LineReader:
    """The lines a process prints, read on a thread so that waits have bounds."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, prefix):
        end = time.monotonic() + WAIT_S
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                break
            self.seen.append(line)
            if line.startswith(prefix):
                return line
        raise AssertionError("no line starting %r; seen: %r" % (prefix, self.seen))


class BoardViewInABrowser(unittest.TestCase):
    def test_led_follows_wrenctl_lights_and_the_ok_button_reaches_input_watch(self):
        with WrenSim(WREN_SIM, "--board-http", "0") as sim:
            browser, profile = chromium()
            watch = None
            try:
                wait = WebDriverWait(browser, WAIT_S)
                browser.get("http://127.0.0.1:%d/" % sim.board_view_port)
                chip = browser.find_element(By.ID, "chip")
                led = browser.find_element(By.ID, "led")
                # No host yet: the chip is held in reset.
                wait.until(lambda _: chip.get_attribute("data-state") == "reset")

                result = subprocess.run([WRENCTL, "--port", str(sim.port), "lights", "static", "ff0000"],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                wait.until(lambda _: led.get_attribute("data-rgb") == "255,0,0")
                self.assertEqual(led.get_attribute("data-lit"), "1")
                self.assertEqual(chip.get_attribute("data-state"), "running")
                self.assertIn("rgb(255, 0, 0)", led.value_of_css_property("background-image"))
                os.makedirs(ARTIFACTS, exist_ok=True)
                browser.save_screenshot(os.path.join(ARTIFACTS, "board_view_red_led.png"))

                # An effect moves on the page as the PWM moves.
                result = subprocess.run([WRENCTL, "--port", str(sim.port), "lights", "rainbow"],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                colours = set()
                end = time.monotonic() + WAIT_S
                while len(colours) < 5 and time.monotonic() < end:
                    if led.get_attribute("data-lit") == "1":
                        colours.add(led.get_attribute("data-rgb"))
                    time.sleep(0.05)
                self.assertGreaterEqual(len(colours), 5, colours)

                # A new host resets the chip: the LED goes dark, the controls report again.
                watch = subprocess.Popen([WRENCTL, "--port", str(sim.port), "input", "watch"],
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                lines = LineReader(watch.stdout)
                lines.wait_for("switch vyx")
                wait.until(lambda _: led.get_attribute("data-lit") == "0")

                browser.find_element(By.ID, "button-ok").click()
                self.assertEqual(lines.wait_for("button ok"),
                                 "button ok press -> buttons: ok, switch: vyx, encoder: 0")
                self.assertEqual(lines.wait_for("button ok"),
                                 "button ok release -> buttons: none, switch: vyx, encoder: 0")
                browser.save_screenshot(os.path.join(ARTIFACTS, "board_view_after_ok.png"))
            finally:
                if watch is not None:
                    watch.send_signal(signal.SIGINT)
                    try:
                        watch.wait(10)
                    except subprocess.TimeoutExpired:
                        watch.kill()
                        watch.wait()
                browser.quit()
                shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
