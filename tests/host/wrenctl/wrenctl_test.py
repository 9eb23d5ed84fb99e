"""wrenctl as a program: a closed port, and a scripted device behind a small RFC 2217 server.

The scripted device plays the firmware's side of the link: it waits for the host's RTS, drives
its own RTS low (a modem-state notification), runs the lockstep control-string exchange, then
streams 1024-byte frames.
"""
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

WRENCTL = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
COM_PORT = 44
FRAME = 1024
META = 11


def crc16(data):
    crc = 0
    for b in data:
        a = b ^ (crc >> 8)
        crc = ((a << 1) ^ (a << 2) ^ a ^ (crc << 8)) & 0xFFFF
    return crc


def frame(channel, payload):
    body = bytes([channel]) + len(payload).to_bytes(2, "little") + payload
    check = crc16(body)
    return body + bytes(FRAME - 2 - len(body)) + check.to_bytes(2, "little")


def parse_frame(raw):
    size = int.from_bytes(raw[1:3], "little")
    assert size <= 1019 and crc16(raw[:3 + size]) == int.from_bytes(raw[1022:1024], "little"), raw[:8]
    return raw[0], raw[3:3 + size]


class ScriptedDevice(threading.Thread):
    """One connection: telnet negotiation, the handshake, then `after_handshake(self)`."""

    def __init__(self, control_string, after_handshake=None, get_ready=True):
        super().__init__(daemon=True)
        self.control_string = control_string.encode()
        self.after_handshake = after_handshake
        self.get_ready = get_ready
        self.listener = socket.socket()
        # A small receive window: a side that stops reading is felt after
        # kilobytes, not megabytes.
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.controls = []       # SET-CONTROL values seen
        self.baud = None
        self.frames = []         # (channel, payload) from the host
        self.handshake_ok = None
        self.data = bytearray()
        self.conn = None
        self.stop = threading.Event()
        self.state = "data"
        self.sub = bytearray()

    # --- telnet ---------------------------------------------------------------------------
    def feed(self, chunk):
        for b in chunk:
            if self.state == "data":
                if b == IAC:
                    self.state = "iac"
                else:
                    self.data.append(b)
            elif self.state == "iac":
                if b == IAC:
                    self.data.append(IAC)
                    self.state = "data"
                elif b in (DO, DONT, WILL, WONT):
                    self.verb = b
                    self.state = "option"
                elif b == SB:
                    self.sub = bytearray()
                    self.state = "sub"
                else:
                    self.state = "data"
            elif self.state == "option":
                if self.verb == WILL:
                    self.conn.sendall(bytes([IAC, DO, b]))
                elif self.verb == DO and b in (0, 3):
                    self.conn.sendall(bytes([IAC, WILL, b]))
                self.state = "data"
            elif self.state == "sub":
                if b == IAC:
                    self.state = "subiac"
                else:
                    self.sub.append(b)
            elif self.state == "subiac":
                if b == IAC:
                    self.sub.append(IAC)
                    self.state = "sub"
                else:
                    self.command(bytes(self.sub))
                    self.state = "data"

    def command(self, sub):
        if sub[0] != COM_PORT:
            return
        code, value = sub[1], sub[2:]
        if code == 1:
            self.baud = int.from_bytes(value, "big")
        if code == 5:
            self.controls.append(value[0])
        answer = bytes([IAC, SB, COM_PORT, code + 100]) + value.replace(b"\xff", b"\xff\xff") + bytes([IAC, SE])
        self.conn.sendall(answer)

    def pump(self, timeout):
        self.conn.settimeout(timeout)
        try:
            chunk = self.conn.recv(65536)
        except socket.timeout:
            return True
        if not chunk:
            return False
        self.feed(chunk)
        return True

    def send(self, data):
        self.conn.sendall(bytes(data).replace(b"\xff", b"\xff\xff"))

    def modem_state(self, value):
        self.conn.sendall(bytes([IAC, SB, COM_PORT, 107, value, IAC, SE]))

    def take(self, n, timeout=3.0):
        end = time.monotonic() + timeout
        while len(self.data) < n:
            left = end - time.monotonic()
            if left <= 0 or not self.pump(left):
                raise TimeoutError("wanted %d bytes, have %d" % (n, len(self.data)))
        out = bytes(self.data[:n])
        del self.data[:n]
        return out

    # --- the device -----------------------------------------------------------------------
    def run(self):
        self.conn, _ = self.listener.accept()
        with self.conn:
            end = time.monotonic() + 5
            while 11 not in self.controls and time.monotonic() < end:  # RTS on: the host is present
                self.pump(0.05)
            if not self.get_ready:
                while self.pump(0.05):
                    pass
                return
            self.modem_state(0x11)  # our RTS low: CTS asserted, changed
            window = time.monotonic() + 1.0
            for c in self.control_string:
                self.send([c])
                while True:
                    try:
                        b = self.take(1, max(0.0, window - time.monotonic()))[0]
                    except TimeoutError:
                        self.handshake_ok = False
                        while self.pump(0.05):
                            pass
                        return
                    if b == c:
                        break
            self.handshake_ok = True
            if self.after_handshake:
                self.after_handshake(self)
            while self.pump(0.05):
                pass

    def next_frame(self, timeout=3.0):
        channel, payload = parse_frame(self.take(FRAME, timeout))
        self.frames.append((channel, payload))
        return channel, payload


def echo_on_debug(device):
    """Declares Debug ready, waits for the host's Debug ready, then echoes one Debug payload."""
    device.send(frame(META, bytes([0, 10])))
    host_ready = False
    while True:
        channel, payload = device.next_frame()
        if channel == META and payload == bytes([0, 10]):
            host_ready = True
        elif channel == 10 and host_ready:
            device.send(frame(10, payload))
            return


def corrupt_frame(device):
    bad = bytearray(frame(4, b"hello"))
    bad[5] ^= 0x40
    device.send(bad)


def run_wrenctl(*args, timeout=30, stdin=None):
    return subprocess.run([WRENCTL, *args], capture_output=True, text=True, timeout=timeout, stdin=stdin)


def hold_the_line_once_data_flows(device):
    """Declares Cli ready; once the host's frames flow, drops CTS (its RTS
    high) and stops reading, as a device whose UART stopped taking bytes."""
    device.send(frame(META, bytes([0, 4])))
    device.take(3 * FRAME, timeout=10)
    device.modem_state(0x01)  # CTS deasserted (changed)
    device.stop.wait(30)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Wrenctl(unittest.TestCase):
    def test_missing_simulator_is_reported_clearly(self):
        port = free_port()
        result = run_wrenctl("--port", str(port), "link")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         "wrenctl: cannot reach wren-sim at 127.0.0.1:%d (connection refused) - is it running?\n" % port)

    def test_handshake_readiness_and_a_payload_echoed_on_debug(self):
        device = ScriptedDevice("cafe0123", echo_on_debug)
        device.start()
        result = run_wrenctl("--port", str(device.port), "--control-string", "cafe0123",
                             "link", "--recv", "Debug", "--send", "Debug", "01 02 ff", "--count", "1", "--wait", "20000")
        device.join(5)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(),
                         ["handshake ok: revision cafe0123", "device ready: Debug", "recv Debug: 01 02 FF"])
        self.assertTrue(device.handshake_ok)
        self.assertEqual(device.baud, 11250000)
        # RTS asserted (presence) before DTR released (reset let go).
        self.assertLess(device.controls.index(11), device.controls.index(9))
        self.assertEqual(device.frames[0], (META, bytes([0, 10])))
        self.assertEqual(device.frames[1], (10, bytes([1, 2, 0xFF])))

    def test_handshake_failure_names_both_revisions(self):
        device = ScriptedDevice("cafe9999")
        device.start()
        result = run_wrenctl("--port", str(device.port), "--control-string", "cafe0123", "link")
        device.join(5)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         'wrenctl: handshake failed: wrenctl is revision "cafe0123", the device sent "cafe9"'
                         ' - built from another source revision?\n')
        self.assertFalse(device.handshake_ok)

    def test_device_that_never_gets_ready(self):
        device = ScriptedDevice("cafe0123", get_ready=False)
        device.start()
        result = run_wrenctl("--port", str(device.port), "--control-string", "cafe0123", "--boot-timeout", "300",
                             "link")
        self.assertEqual(result.returncode, 1)
        self.assertIn("did not get ready within 300 ms", result.stderr)

    def test_corrupt_frame_breaks_the_link_with_a_dump(self):
        device = ScriptedDevice("cafe0123", corrupt_frame)
        device.start()
        result = run_wrenctl("--port", str(device.port), "--control-string", "cafe0123", "link", "--wait", "2000")
        self.assertEqual(result.returncode, 1)
        self.assertIn("handshake ok", result.stdout)
        self.assertTrue(result.stderr.startswith("wrenctl: link broken (framing): corrupt frame from the device"),
                        result.stderr)
        self.assertIn("chan : 4\nsize : 5\n", result.stderr)

    def test_payload_on_a_channel_the_device_never_declared_is_reported_unsent(self):
        device = ScriptedDevice("cafe0123")
        device.start()
        result = run_wrenctl("--port", str(device.port), "--control-string", "cafe0123",
                             "link", "--send", "Cli", "0102", "--wait", "200")
        self.assertEqual(result.returncode, 1)
        self.assertIn("the device did not declare Cli ready within 200 ms: 2 bytes not sent", result.stderr)

    def test_device_holding_the_line_is_reported_as_a_stall_instead_of_blocking_a_write(self):
        device = ScriptedDevice("cafe0123", hold_the_line_once_data_flows)
        device.start()
        self.addCleanup(device.stop.set)
        # A megabyte of keys, read at once from a file: sixteen megabytes of
        # frames, far more than the device and the sockets take.
        keys = tempfile.TemporaryFile()
        self.addCleanup(keys.close)
        keys.write(b"a" * (1 << 20))
        keys.seek(0)
        started = time.monotonic()
        result = run_wrenctl("--port", str(device.port), "--control-string", "cafe0123", "shell",
                             stdin=keys, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        # Found while keys were still being sent, or at the goodbye once they were all queued.
        self.assertIn("it may have halted (its log says why)", result.stderr)
        self.assertIn("link broken (timeout): the device has not accepted data for", result.stderr)
        self.assertLess(time.monotonic() - started, 30)

    def test_bad_channel_and_payload_are_refused_before_connecting_with_status_2(self):
        port = free_port()
        for args, text in ((["--send", "Meta", "01"], '"Meta" is not a payload channel'),
                           (["--send", "Cli", "0g"], '"0g" is not a payload in hex'),
                           (["--recv", "Nope"], '"Nope" is not a payload channel')):
            result = run_wrenctl("--port", str(port), "link", *args)
            self.assertEqual(result.returncode, 2)
            self.assertIn(text, result.stderr)

    def test_bad_options_are_refused_with_status_2(self):
        for args, named in ((["--no-such-option", "link"], "--no-such-option"),
                            (["--baud", "fast", "link"], "--baud"),
                            (["link", "--wait"], "--wait"),
                            (["wifi"], "subcommand")):
            result = run_wrenctl(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertIn(named, result.stderr + result.stdout)

    def test_default_control_string_is_the_build_revision(self):
        head = subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "--verify", "--quiet", "HEAD"],
                              capture_output=True, text=True).stdout.strip()
        revision = head[:8] if len(head) >= 8 else "00000000"
        result = run_wrenctl("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn(revision, result.stdout)


if __name__ == "__main__":
    unittest.main()
