"""The board watch in real time: how closely a watcher (the board view's page, or any board control
client that sent "watch") follows the LED, and what watching costs wren-sim.

Runs wren-sim paced to the wall clock and starts the rainbow (a new colour every 16 ms of chip
time): the CPU time of wren-sim's processes (supervisor, chip, board view) with and without a board
view; the LED events a watcher receives during a white fade (a change every 10 ms), against the 50
a second that the 20 ms sampling allows;
and the wall time from the end of `wrenctl lights static` to the watcher's red LED.

Usage: board_watch_bench.py <wren-sim> <wrenctl> <source dir>"""
import os
import socket
import subprocess
import sys
import time

WREN_SIM, WRENCTL, SOURCE_DIR = sys.argv[1:4]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
from wren_sim import WrenSim  # noqa: E402

SECONDS = 5
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def family(pid):
    pids = [pid]
    for child in open("/proc/%d/task/%d/children" % (pid, pid)).read().split():
        pids += family(int(child))
    return pids


def cpu_of(pids):
    return sum(cpu_seconds(pid) for pid in pids)


class Watcher:
    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""
        self.socket.sendall(b"watch\n")

    def lines_for(self, seconds):
        end = time.monotonic() + seconds
        lines = []
        while time.monotonic() < end:
            self.socket.settimeout(max(0.001, end - time.monotonic()))
            try:
                data = self.socket.recv(65536)
            except socket.timeout:
                break
            self.buffer += data
            *complete, self.buffer = self.buffer.split(b"\n")
            lines += [(time.monotonic(), line.decode()) for line in complete]
        return lines


def rainbow_cpu(*options):
    """wren-sim's CPU over SECONDS while the rainbow runs, as a share of one core."""
    with WrenSim(WREN_SIM, *options) as sim:
        subprocess.run([WRENCTL, "--port", str(sim.port), "lights", "rainbow"], check=True, capture_output=True)
        time.sleep(0.5)
        pids = family(sim.process.pid)
        before = cpu_of(pids)
        time.sleep(SECONDS)
        return (cpu_of(pids) - before) / SECONDS


def main():
    print("wren-sim's CPU (all its processes) while the rainbow runs: %.1f %% of a core without a board view, "
          "%.1f %% with one (a watcher sampling the LED)" % (100 * rainbow_cpu(), 100 * rainbow_cpu("--board-http", "0")))
    with WrenSim(WREN_SIM) as sim:
        watcher = Watcher(sim.board_port)
        # A white fade changes the LED at every 10 ms step, faster than the sampling.
        subprocess.run([WRENCTL, "--port", str(sim.port), "lights", "fade", "ffffff"], check=True,
                       capture_output=True)
        watcher.lines_for(0.5)
        leds = [line for _, line in watcher.lines_for(SECONDS) if line.startswith("event led")]
        print("LED events a watcher gets while a white fade runs: %.1f a second (the sampling allows 50: %.0f %%)"
              % (len(leds) / SECONDS, 100 * len(leds) / SECONDS / 50))

        latencies = []
        for _ in range(5):
            subprocess.run([WRENCTL, "--port", str(sim.port), "lights", "off"], check=True, capture_output=True)
            watcher.lines_for(0.3)
            subprocess.run([WRENCTL, "--port", str(sim.port), "lights", "static", "ff0000"], check=True,
                           capture_output=True)
            done = time.monotonic()
            for at, line in watcher.lines_for(2):
                if line.startswith("event led 255 0 0"):
                    latencies.append(at - done)
                    break
        latencies.sort()
        print("from wrenctl's exit to the watcher's red LED: median %.1f ms, worst %.1f ms of %d "
              "(one sampling period is 20 ms)" % (1000 * latencies[len(latencies) // 2], 1000 * latencies[-1],
                                                   len(latencies)))


if __name__ == "__main__":
    main()
