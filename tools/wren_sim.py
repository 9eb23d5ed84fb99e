#!/usr/bin/env python3
"""One way to start wren-sim (or one of its images) from tests and tools.

wren-sim writes its ports to the file given with --ready-file once it
listens; this starts it on ports the kernel picks, waits for that file and
stops the program on every way out.

As a module (tests):

    with WrenSim(program, "--boot-now") as sim:
        sim.port, sim.board_port            # USART0's RFC 2217 port, board control
        sim.board_view_port                 # the board view's, with --board-http (else None)
        sim.wait_for_log("Watching")        # the firmware's log (a file, or standard output)
        sim.wait_stderr(r"halted at (\\S+)") # wren-sim's own messages

As a program (tools/run, the link benchmark):

    tools/wren_sim.py [--program PATH] [--log-file PATH] [--stderr PATH] [wren-sim options] -- COMMAND...

runs COMMAND once wren-sim listens (on its default ports unless the options
say otherwise, `--port 0 --board-port 0` for free ones), with WREN_SIM_PORT,
WREN_SIM_BOARD_PORT, WREN_SIM_BOARD_VIEW_PORT (with --board-http) and
WREN_SIM_PID in its environment, stops wren-sim when COMMAND ends and exits
with COMMAND's status (1 with a message when wren-sim does not start). What
wren-sim said and the tail of the firmware's log are shown when COMMAND
fails.
"""
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The log's header is coloured: an escape sequence before the level and tag, and one after.
ANSI = re.compile(r"\x1b\[[0-9;]*m")

DEFAULT_PROGRAM = os.path.join("build", "default", "sim", "main", "wren-sim")


class WrenSimError(RuntimeError):
    """wren-sim did not start, or what was waited for did not come."""


class WrenSim:
    """A wren-sim process, on ports the kernel picks (free_ports, unless the options name ports) or on
    wren-sim's own defaults.

    log_file: a path for the firmware's log, True for a file in a fresh
    directory (the default), or None to keep it on standard output, which is
    then collected. stderr_file: an open file that receives wren-sim's
    standard error instead of the collector (wait_stderr() then reads it
    back). prefix: a command that runs wren-sim (`ip netns exec NS`). Stopped on
    every path out of a `with` block.
    """

    def __init__(self, program, *args, log_file=True, stderr_file=None, ready_timeout=10.0, free_ports=True,
                 prefix=()):
        self.program = program
        self.args = list(args)
        self.prefix = list(prefix)
        self.free_ports = free_ports
        self.ready_timeout = ready_timeout
        self._log_file_option = log_file
        self._stderr_file = stderr_file
        self._lock = threading.Lock()
        self._stderr = []
        self._stdout = b""
        self._readers = []
        self.process = None
        self.port = None
        self.board_port = None
        self.board_view_port = None
        self.directory = None
        self.log_path = None

    # --- starting and stopping -------------------------------------------------------------
    def start(self):
        self.directory = tempfile.TemporaryDirectory(prefix="wren-sim-")
        ready_path = os.path.join(self.directory.name, "ready.json")
        command = self.prefix + [self.program]
        if self.free_ports and not _has_option(self.args, "--port"):
            command += ["--port", "0"]
        if self.free_ports and not _has_option(self.args, "--board-port"):
            command += ["--board-port", "0"]
        if self._log_file_option is True:
            self.log_path = os.path.join(self.directory.name, "log.txt")
        elif self._log_file_option:
            self.log_path = self._log_file_option
        if self.log_path and not _has_option(self.args, "--log-file"):
            command += ["--log-file", self.log_path]
        command += ["--ready-file", ready_path] + self.args

        stdout = subprocess.PIPE if self.log_path is None else subprocess.DEVNULL
        stderr = self._stderr_file if self._stderr_file is not None else subprocess.PIPE
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
        if self.process.stderr is not None:
            self._readers.append(threading.Thread(target=self._read_stderr, daemon=True))
        if self.process.stdout is not None:
            self._readers.append(threading.Thread(target=self._read_stdout, daemon=True))
        for reader in self._readers:
            reader.start()
        try:
            ready = self._await_ready(ready_path)
        except BaseException:
            self.stop()
            raise
        self.port = ready["usart0"]
        self.board_port = ready["board"]
        self.board_view_port = ready.get("board_view") or None
        return self

    def _await_ready(self, path):
        end = time.monotonic() + self.ready_timeout
        while True:
            try:
                with open(path) as ready:
                    return json.load(ready)
            except FileNotFoundError:
                pass
            if self.process.poll() is not None:
                self._join_readers()
                raise WrenSimError("%s ended (status %d) before it listened:\n%s"
                                   % (os.path.basename(self.program), self.process.returncode, self.stderr_text()))
            if time.monotonic() >= end:
                raise WrenSimError("%s did not listen within %.0f s:\n%s"
                                   % (os.path.basename(self.program), self.ready_timeout, self.stderr_text()))
            time.sleep(0.01)

    def stop(self):
        """Ends wren-sim (SIGTERM, then SIGKILL after 10 s) and returns its status."""
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self._join_readers()
        for stream in (self.process.stdout, self.process.stderr) if self.process else ():
            if stream is not None:
                stream.close()
        if self.directory is not None:
            self.directory.cleanup()
            self.directory = None
        return self.process.returncode if self.process else None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def pid(self):
        return self.process.pid

    def board(self, line, timeout_s=5.0):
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

    # --- what it says ----------------------------------------------------------------------
    def _read_stderr(self):
        for line in self.process.stderr:
            with self._lock:
                self._stderr.append(line.decode(errors="replace").rstrip("\n"))

    def _read_stdout(self):
        for chunk in iter(lambda: self.process.stdout.read1(65536), b""):
            with self._lock:
                self._stdout += chunk

    def _join_readers(self):
        for reader in self._readers:
            reader.join(timeout=10)

    def stderr_lines(self):
        if self._stderr_file is not None:
            self._stderr_file.flush()
            self._stderr_file.seek(0)
            return self._stderr_file.read().splitlines()
        with self._lock:
            return list(self._stderr)

    def stderr_text(self):
        return "\n".join(self.stderr_lines())

    def wait_stderr(self, pattern, timeout_s=10.0):
        """The match of `pattern` in a line of wren-sim's standard error; WrenSimError after the bound."""
        end = time.monotonic() + timeout_s
        while True:
            for line in self.stderr_lines():
                match = re.search(pattern, line)
                if match:
                    return match
            if time.monotonic() >= end:
                raise WrenSimError("no line like %r on wren-sim's standard error:\n%s" % (pattern, self.stderr_text()))
            time.sleep(0.01)

    def log_bytes(self):
        """The firmware's log so far, as the log UART sent it."""
        if self.log_path is None:
            with self._lock:
                return self._stdout
        try:
            with open(self.log_path, "rb") as log:
                return log.read()
        except FileNotFoundError:
            return b""

    def log(self):
        """The firmware's log so far, colour sequences removed."""
        return ANSI.sub("", self.log_bytes().decode("utf-8", "replace"))

    def wait_for_log(self, pattern, timeout_s=10.0, count=1):
        """The log once `pattern` (a regular expression) matches `count` of its lines; WrenSimError after
        the bound."""
        end = time.monotonic() + timeout_s
        while True:
            text = self.log()
            if len(re.findall(pattern, text, re.MULTILINE)) >= count:
                return text
            if time.monotonic() >= end:
                raise WrenSimError("%d log lines like %r expected in:\n%s" % (count, pattern, text))
            time.sleep(0.01)


def shell_command(wrenctl, port, command, timeout_s=30, env=None, end=r"RET: \d\r\n"):
    """One command in the device's shell through `wrenctl shell`: its output from after its echo up
    to the end of its answer (`end`, a pattern: by default its RET line). The input stays open
    until the command has answered, since the shell ends when its input ends (a slow machine could
    otherwise lose the answer)."""
    process = subprocess.Popen([wrenctl, "--port", str(port), "shell"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    text = ""
    done = re.compile(re.escape(command) + r"\r\n(.*?" + end + ")", re.S)
    try:
        process.stdin.write((command + "\r").encode())
        process.stdin.flush()
        deadline = time.monotonic() + timeout_s
        while not done.search(text) and time.monotonic() < deadline:
            ready, _, _ = select.select([process.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(process.stdout.fileno(), 4096)
                if not chunk:
                    break
                text += chunk.decode("utf-8", "replace")
        process.stdin.write(b"exit\r")
        process.stdin.close()
        process.wait(30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdout.close()
        process.stderr.close()
    match = done.search(text)
    if match is None:
        raise WrenSimError("no answer to %r in the shell: %r" % (command, text))
    return match.group(1)


def _has_option(args, name):
    return any(arg == name or arg.startswith(name + "=") for arg in args)


def main(argv):
    usage = ("usage: wren_sim.py [--program PATH] [--log-file PATH] [--stderr PATH] [wren-sim options] "
             "-- COMMAND...")
    if "--" not in argv:
        print(usage, file=sys.stderr)
        return 2
    split = argv.index("--")
    options, command = argv[:split], argv[split + 1:]
    if not command:
        print(usage, file=sys.stderr)
        return 2
    program = DEFAULT_PROGRAM
    log_file = True
    stderr_path = None
    sim_args = []
    i = 0
    while i < len(options):
        name, _, value = options[i].partition("=")
        if name in ("--program", "--log-file", "--stderr") and not value:
            if i + 1 >= len(options):
                print(usage, file=sys.stderr)
                return 2
            value = options[i + 1]
            i += 1
        if name == "--program":
            program = value
        elif name == "--log-file":
            log_file = value
        elif name == "--stderr":
            stderr_path = value
        else:
            sim_args.append(options[i])
        i += 1

    # wren-sim's messages go to a file when asked (tools/run keeps them beside the log), else they
    # are collected and shown if the command fails.
    stderr_file = open(stderr_path, "a+") if stderr_path else None
    sim = WrenSim(program, *sim_args, log_file=log_file, stderr_file=stderr_file, free_ports=False)
    child = None
    # A signal that ends us ends wren-sim and the command too: the `finally` below runs.
    for number in (signal.SIGHUP, signal.SIGTERM):
        signal.signal(number, lambda n, _frame: sys.exit(128 + n))
    try:
        try:
            sim.start()
        except (WrenSimError, OSError) as error:
            print("wren_sim.py: %s" % error, file=sys.stderr)
            return 1
        environment = dict(os.environ, WREN_SIM_PORT=str(sim.port), WREN_SIM_BOARD_PORT=str(sim.board_port),
                           WREN_SIM_PID=str(sim.pid))
        if sim.board_view_port:
            environment["WREN_SIM_BOARD_VIEW_PORT"] = str(sim.board_view_port)
        try:
            child = subprocess.Popen(command, env=environment)
        except OSError as error:
            print("wren_sim.py: cannot run %s: %s" % (command[0], error), file=sys.stderr)
            return 1
        # Ctrl-C is the command's to handle (it may be a terminal program that reads it as a key).
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        status = child.wait()
        if status < 0:
            status = 128 - status
        if status != 0 and stderr_file is None:
            print("wren_sim.py: %s ended with status %d. wren-sim's messages:\n%s\nthe firmware's log (tail):\n%s"
                  % (command[0], status, sim.stderr_text(), sim.log()[-4000:]), file=sys.stderr)
        return status
    except KeyboardInterrupt:
        return 130
    finally:
        if child is not None and child.poll() is None:
            child.terminate()
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
        sim.stop()
        if stderr_file is not None:
            stderr_file.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
