"""A wren-sim process for the wrenctl tests that run against the simulator in real time."""
import os
import re
import socket
import subprocess
import tempfile
import time

# The log's header is coloured: an escape sequence before the level and tag, and one after.
ANSI = re.compile(r"\x1b\[[0-9;]*m")


class WrenSimProcess:
    """A wren-sim image (wren-sim, wren-sim-test) on ephemeral ports, its log UART in a file of a
    fresh directory; stopped on every path. Extra options go to wren-sim as they are; the ports it
    announces are `port` (USART0), `board_port` and, with --board-http, `board_http_port`."""

    def __init__(self, program, *options, prefix=()):
        """`prefix` runs wren-sim through another program (ip netns exec NS)."""
        self.program = program
        self.options = options
        self.prefix = tuple(prefix)
        self.board_port = None
        self.board_http_port = None

    def __enter__(self):
        self.directory = tempfile.TemporaryDirectory(prefix="wren-sim-process-")
        self.log_path = os.path.join(self.directory.name, "log.txt")
        self.process = subprocess.Popen(
            [*self.prefix, self.program, "--port", "0", "--board-port", "0", "--log-file", self.log_path,
             *self.options],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            self.port = self._announced_port()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    ANNOUNCEMENTS = {
        "port": re.compile(r"USART0 on rfc2217://127\.0\.0\.1:(\d+)"),
        "board_port": re.compile(r"board control on 127\.0\.0\.1:(\d+)"),
        "board_http_port": re.compile(r"board view on http://127\.0\.0\.1:(\d+)/"),
    }

    def _announced_port(self):
        wanted = {"port", "board_port"} | ({"board_http_port"} if "--board-http" in self.options else set())
        found = {}
        end = time.monotonic() + 10
        while time.monotonic() < end and not wanted <= found.keys():
            line = self.process.stderr.readline()
            if not line:
                break
            for name, pattern in self.ANNOUNCEMENTS.items():
                match = pattern.search(line)
                if match:
                    found[name] = int(match.group(1))
        if not wanted <= found.keys():
            raise RuntimeError("%s did not announce its ports" % os.path.basename(self.program))
        self.board_port = found["board_port"]
        self.board_http_port = found.get("board_http_port")
        return found["port"]

    def board(self, line, timeout_s=5):
        """One board control command and its answer line."""
        with socket.create_connection(("127.0.0.1", self.board_port), timeout=timeout_s) as connection:
            connection.sendall(line.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = connection.recv(4096)
                if not chunk:
                    break
                answer += chunk
        return answer.decode().strip()

    def log(self):
        """The device's log so far, colour sequences removed."""
        try:
            with open(self.log_path, "rb") as log:
                return ANSI.sub("", log.read().decode("utf-8", "replace"))
        except FileNotFoundError:
            return ""

    def wait_for_log(self, pattern, timeout_s=5):
        """The device's log once `pattern` matches a line of it, or as it stands after the bound."""
        end = time.monotonic() + timeout_s
        while True:
            text = self.log()
            if re.search(pattern, text, re.MULTILINE) or time.monotonic() >= end:
                return text
            time.sleep(0.05)

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self.process.stderr.close()
        self.directory.cleanup()
