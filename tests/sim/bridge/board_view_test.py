"""The board watch and the board view's server against a running wren-sim, in real time: board
control's watch stream follows the LED, the controls and the chip (running, halted, in reset); the
page's server answers only requests that name it, and refuses WebSockets from other sites' pages.

Usage: board_view_test.py <wren-sim> <wrenctl> <source dir>"""
import base64
import http.client
import os
import re
import socket
import subprocess
import sys
import time
import unittest

WREN_SIM = sys.argv.pop(1)
WRENCTL = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
from wren_sim import WrenSim  # noqa: E402

# Every wait has a bound; a loaded machine gets generous ones.
WAIT_S = 20


class BoardClient:
    """A board control connection that reads whole lines."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
        self.pending = b""

    def send(self, line):
        self.socket.sendall(line.encode() + b"\n")

    def line(self):
        while b"\n" not in self.pending:
            data = self.socket.recv(4096)
            if not data:
                raise EOFError("board control closed")
            self.pending += data
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def wait_for(self, pattern, seen=None):
        """Reads lines until one matches; returns it (the lines read go to `seen`)."""
        end = time.monotonic() + WAIT_S
        while time.monotonic() < end:
            line = self.line()
            if seen is not None:
                seen.append(line)
            if re.fullmatch(pattern, line):
                return line
        raise AssertionError("no line matching %r" % pattern)

    def close(self):
        self.socket.close()


def wrenctl(port, *args):
    return subprocess.run([WRENCTL, "--port", str(port), *args], capture_output=True, text=True, timeout=60)


class BoardWatch(unittest.TestCase):
    def test_watch_follows_the_led_the_controls_and_the_chip(self):
        with WrenSim(WREN_SIM, "--inject-halt-at", "3000") as sim:
            board = BoardClient(sim.board_port)
            try:
                board.send("watch")
                self.assertEqual(board.line(), "ok")
                # The board as it stands comes at once: no chip yet.
                self.assertEqual(board.line(), "event chip reset held until a host connects to USART0")

                result = wrenctl(sim.port, "lights", "static", "0000ff")
                self.assertEqual(result.returncode, 0, result.stderr)
                seen = []
                board.wait_for(r"event chip running", seen)
                board.wait_for(r"event led 0 0 255 0\.33\d 1", seen)
                self.assertIn("event controls - vyx", seen)

                board.send("press ok")
                board.wait_for(r"ok")
                board.wait_for(r"event controls ok vyx")
                board.send("switch apps")
                board.wait_for(r"event controls ok apps")

                # The halt the option injects, with its message.
                board.wait_for(r"event chip halted halt injected by --inject-halt-at")
            finally:
                board.close()

    def test_a_watcher_that_joins_later_gets_the_board_as_it_stands(self):
        with WrenSim(WREN_SIM) as sim:
            result = wrenctl(sim.port, "lights", "static", "00ff00")
            self.assertEqual(result.returncode, 0, result.stderr)
            board = BoardClient(sim.board_port)
            try:
                board.send("watch")
                self.assertEqual(board.line(), "ok")
                # The chip's sample reaches the supervisor within a sampling period or two.
                board.wait_for(r"event led 0 255 0 0\.33\d 1")
            finally:
                board.close()


class BoardViewServer(unittest.TestCase):
    def request(self, port, path="/", headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_S)
        try:
            connection.request("GET", path, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read().decode()
        finally:
            connection.close()

    def upgrade(self, port, origin):
        """The status line of a WebSocket upgrade to /ws from a page of `origin`."""
        key = base64.b64encode(os.urandom(16)).decode()
        request = ("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n" % (port, key, origin))
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT_S) as connection:
            connection.sendall(request.encode())
            answer = b""
            while b"\r\n" not in answer:
                data = connection.recv(4096)
                if not data:
                    break
                answer += data
        return answer.split(b"\r\n", 1)[0].decode()

    def test_serves_the_page_and_refuses_what_is_not_for_it(self):
        with WrenSim(WREN_SIM, "--board-http", "0") as sim:
            port = sim.board_view_port
            status, headers, body = self.request(port)
            self.assertEqual(status, 200)
            self.assertTrue(headers["Content-Type"].startswith("text/html"))
            self.assertIn('id="led"', body)
            self.assertIn('id="button-ok"', body)
            self.assertEqual(self.request(port, "/elsewhere")[0], 404)
            # A name that merely resolves here is not this server.
            self.assertEqual(self.request(port, headers={"Host": "example.com:%d" % port})[0], 421)
            self.assertEqual(self.upgrade(port, "http://127.0.0.1:%d" % port), "HTTP/1.1 101 Switching Protocols")
            self.assertEqual(self.upgrade(port, "http://example.com"), "HTTP/1.1 403 Forbidden")


if __name__ == "__main__":
    unittest.main()
