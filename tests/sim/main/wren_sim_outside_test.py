"""wren-sim's outside interfaces, end to end, in real time: USART0 opened by
pyserial's RFC 2217 client, the board control protocol, the log file, and
the chip's reset line in the host's hands.

Runs the program with the serial echo test image (wren-sim-echo), which
echoes every byte on USART0 with RTS/CTS flow control, logs its CTS input's
changes and logs a line from the OK button's interrupt.
"""
import socket
import subprocess
import sys
import time
import unittest
import warnings

import serial
from wren_sim import WrenSim

WREN_SIM_ECHO = sys.argv.pop(1)

LINK_BAUD = 11250000
# Every wait below has this bound; a healthy run needs a fraction of it.
DEADLINE_S = 10.0


class Sim(WrenSim):
    """A running wren-sim-echo on ports the kernel picks, its log in a file."""

    def __init__(self, *args):
        super().__init__(WREN_SIM_ECHO, *args, ready_timeout=DEADLINE_S)
        self.start()

    def wait_stderr(self, pattern):
        return super().wait_stderr(pattern, timeout_s=DEADLINE_S)

    def log_lines_with(self, text):
        return [line for line in self.log().split("\r\n") if text in line]

    def wait_log(self, text, count=1):
        """Waits until `text` is in `count` lines of the log."""
        wait_until(lambda: len(self.log_lines_with(text)) >= count,
                   "%d log lines with %r in:\n%s" % (count, text, self.log()))

    def open_serial(self, dtr=True):
        """pyserial's RFC 2217 client with its default settings (DTR and RTS asserted) unless told."""
        port = serial.serial_for_url("rfc2217://127.0.0.1:%d" % self.port, do_not_open=True, timeout=DEADLINE_S)
        port.dtr = dtr
        with warnings.catch_warnings():
            # pyserial's RFC 2217 client uses threading calls that newer
            # Pythons warn about.
            warnings.simplefilter("ignore", DeprecationWarning)
            port.open()
        port.baudrate = LINK_BAUD
        return port

    def board(self):
        return Board(self.board_port)


class Board:
    """A board control connection: one command, one answer line."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE_S)
        self.buffer = b""

    def ask(self, line):
        self.socket.sendall(line.encode() + b"\n")
        return self.answer()

    def answer(self):
        while b"\n" not in self.buffer:
            chunk = self.socket.recv(4096)
            if not chunk:
                raise AssertionError("board control closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def close(self):
        self.socket.close()


def wait_until(condition, what):
    deadline = time.monotonic() + DEADLINE_S
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


class OutsideInterfaces(unittest.TestCase):
    def start(self, *args):
        sim = Sim(*args)
        self.addCleanup(sim.stop)
        return sim

    def open_serial(self, sim):
        port = sim.open_serial()
        self.addCleanup(port.close)
        return port

    def board(self, sim):
        board = sim.board()
        self.addCleanup(board.close)
        return board

    def test_pyserial_exchanges_bytes_and_each_side_sees_the_others_rts(self):
        sim = self.start()
        port = self.open_serial(sim)
        sim.wait_log("USART0 at 11250000 baud with RTS/CTS, echoing")
        # pyserial asserts RTS on open: the firmware's CTS input goes low.
        sim.wait_log("CTS low: host ready")
        wait_until(lambda: port.cts, "CTS asserted by the firmware's RTS")

        # Every byte value, the telnet escape (0xFF) and NUL included.
        data = bytes(range(256)) * 4
        port.write(data)
        self.assertEqual(port.read(len(data)), data)

        # RTS deasserted: the firmware's CTS input goes high and its
        # transmitter holds the echo until RTS comes back.
        port.rts = False
        sim.wait_log("CTS high: host holds off")
        port.write(b"held")
        port.timeout = 0.3
        self.assertEqual(port.read(4), b"", "echo while the host held RTS off")
        port.timeout = DEADLINE_S
        port.rts = True
        sim.wait_log("CTS low: host ready", count=2)
        self.assertEqual(port.read(4), b"held")
        self.assertTrue(port.cts)

    def test_pyserial_with_its_default_settings_gets_a_chip_that_boots(self):
        sim = self.start()
        port = serial.serial_for_url("rfc2217://127.0.0.1:%d" % sim.port, timeout=DEADLINE_S)
        self.addCleanup(port.close)
        port.baudrate = LINK_BAUD
        sim.wait_log("USART0 at 11250000 baud")
        port.write(b"booted")
        self.assertEqual(port.read(6), b"booted")

    def test_asserting_dtr_resets_the_chip_once_and_it_runs_while_dtr_stays_asserted(self):
        sim = self.start()
        port = self.open_serial(sim)
        sim.wait_log("USART0 at 11250000 baud")
        port.dtr = False
        port.write(b"one")
        self.assertEqual(port.read(3), b"one", "releasing DTR changes nothing")

        port.dtr = True
        sim.wait_stderr(r"stopped at .* reset by the host \(DTR\)")
        sim.wait_log("USART0 at 11250000 baud", count=2)
        wait_until(lambda: port.cts, "CTS asserted by the fresh chip")
        port.write(b"two")
        self.assertEqual(port.read(3), b"two", "the connection outlives the reset")

    def test_board_control_holds_the_chip_in_reset_until_released(self):
        sim = self.start()
        port = self.open_serial(sim)
        board = self.board(sim)
        sim.wait_log("USART0 at 11250000 baud")
        self.assertEqual(board.ask("reset hold"), "ok")
        sim.wait_stderr(r"stopped at .* held in reset by board control")
        wait_until(lambda: not port.cts, "CTS released while the chip is held in reset")
        self.assertEqual(board.ask("reset"), "error: the chip is held in reset (reset release lets it boot)")
        port.write(b"lost in reset")

        # A new host connection does not let it go either.
        port.close()
        port = self.open_serial(sim)  # served by then: the new chip process exists, held
        self.assertEqual(board.ask("press ok"), "error: the chip is not running (reset it)")

        self.assertEqual(board.ask("reset release"), "ok")
        sim.wait_log("USART0 at 11250000 baud", count=2)
        wait_until(lambda: port.cts, "CTS asserted by the fresh chip")
        port.write(b"two")
        self.assertEqual(port.read(3), b"two")
        port.timeout = 0.3
        self.assertEqual(port.read(100), b"", "bytes sent while held in reset reached the chip")

    def test_board_press_reaches_the_firmware_interrupt_handler(self):
        sim = self.start("--boot-now")
        board = self.board(sim)
        sim.wait_log("Watching the OK button")

        self.assertEqual(board.ask("press ok"), "ok")
        sim.wait_log("OK button interrupt")
        self.assertEqual(board.ask("release ok"), "ok")
        self.assertEqual(board.ask("click OK"), "ok")
        sim.wait_log("OK button interrupt", count=2)

        led = board.ask("led")
        self.assertRegex(led, r"^ok \d{1,3} \d{1,3} \d{1,3} \d\.\d{3} [01]$")
        self.assertEqual(board.ask("press menu"), 'error: unknown button "menu" (ok, back, start_pause)')
        self.assertEqual(board.ask("switch apps"), "ok", "the connection stays open after an error")
        self.assertTrue(board.ask("help").startswith("ok commands: "))

    def test_board_commands_are_answered_in_order_even_when_sent_at_once(self):
        sim = self.start("--boot-now")
        board = self.board(sim)
        sim.wait_log("Watching the OK button")
        board.socket.sendall(b"click back\r\nbogus\n\nturn 2\nled 1\nhelp\n")
        answers = [board.answer() for _ in range(5)]
        self.assertEqual(answers[0], "ok")
        self.assertTrue(answers[1].startswith("error: unknown command"))
        self.assertEqual(answers[2], "ok")
        self.assertEqual(answers[3], "error: led takes nothing")
        self.assertTrue(answers[4].startswith("ok commands: "))

    def test_chip_waits_for_a_host_and_each_new_host_resets_it(self):
        sim = self.start()
        board = self.board(sim)
        self.assertEqual(board.ask("press ok"),
                         "error: the chip is held in reset until a host connects to USART0")
        self.assertEqual(sim.log(), "", "the chip ran before a host connected")

        first = sim.open_serial()
        sim.wait_log("USART0 at 11250000 baud")
        first.close()
        sim.wait_stderr("the host left USART0")
        self.assertEqual(board.ask("press ok"), "ok", "the chip keeps running without a host")
        sim.wait_log("OK button interrupt")

        second = self.open_serial(sim)
        sim.wait_log("USART0 at 11250000 baud", count=2)
        second.write(b"again")
        self.assertEqual(second.read(5), b"again")

    def test_board_reset_restarts_the_chip_and_the_host_keeps_its_connection(self):
        sim = self.start()
        port = self.open_serial(sim)
        board = self.board(sim)
        sim.wait_log("USART0 at 11250000 baud")
        self.assertEqual(board.ask("reset"), "ok")
        sim.wait_stderr("stopped at .* reset from board control")
        sim.wait_log("USART0 at 11250000 baud", count=2)
        port.write(b"still here")
        self.assertEqual(port.read(10), b"still here")
        self.assertEqual(board.ask("press ok"), "ok", "board control works with the new chip")
        sim.wait_log("OK button interrupt")

    def test_halted_chip_stays_halted_until_the_host_resets_it(self):
        sim = self.start("--inject-halt-at", "300")
        port = self.open_serial(sim)
        board = self.board(sim)
        sim.wait_stderr(r"the chip halted at 0\.300 s of simulated time: halt injected by --inject-halt-at")
        self.assertIsNone(sim.process.poll(), "wren-sim exited on a halt without --exit-on-halt")
        self.assertEqual(board.ask("press ok"), "error: the chip is not running (reset it)")
        self.assertRegex(board.ask("led"), r"^ok ")

        port.dtr = False
        port.dtr = True
        sim.wait_log("USART0 at 11250000 baud", count=2)
        port.write(b"alive")
        self.assertEqual(port.read(5), b"alive")

    def test_halted_chip_stops_draining_its_uart_and_its_rts_holds_the_host_off(self):
        sim = self.start("--inject-halt-at", "300")
        port = self.open_serial(sim)
        sim.wait_stderr(r"the chip halted at 0\.300 s")
        wait_until(lambda: port.cts, "CTS still asserted: the receive FIFO has room")
        # More than the FIFO holds: once it is full, RTS rises for good.
        port.write(bytes(4096))
        wait_until(lambda: not port.cts, "the halted chip's RTS rising once its receive FIFO is full")

    def test_exit_on_halt_ends_the_program_with_status_1(self):
        sim = self.start("--boot-now", "--exit-on-halt", "--inject-halt-at", "100")
        self.assertEqual(sim.process.wait(timeout=DEADLINE_S), 1)
        sim.wait_stderr(r"the chip halted at 0\.100 s")

    def test_log_goes_to_standard_output_without_log_file(self):
        process = subprocess.run([WREN_SIM_ECHO, "--port", "0", "--board-port", "0", "--boot-now", "--virtual",
                                  "--stop-after", "50"], capture_output=True, timeout=DEADLINE_S * 3)
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertIn(b"Watching the OK button", process.stdout)

    def test_ports_in_use_are_refused(self):
        sim = self.start()
        result = subprocess.run([WREN_SIM_ECHO, "--port", str(sim.port), "--board-port", "0"],
                                capture_output=True, timeout=DEADLINE_S, text=True)
        self.assertEqual(result.returncode, 2)
        self.assertIn("cannot serve USART0 on 127.0.0.1:%d" % sim.port, result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
