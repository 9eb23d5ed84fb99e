"""Runs a real-time end-to-end test, and once more if it fails.

These tests run wren-sim paced to the wall clock against real sockets,
terminals and processes, so a machine busy with other work can starve them
past a bound now and then. A second failure is a failure; the first one's
output is printed in full either way, so a retry never hides what went
wrong.

Usage: retry_once.py <command> [args...]
"""
import subprocess
import sys


def main():
    command = sys.argv[1:]
    first = subprocess.run(command)
    if first.returncode == 0:
        return 0
    print("\n=== retry_once: the run above failed (status %d); running it once more\n" % first.returncode,
          flush=True)
    return subprocess.run(command).returncode


if __name__ == "__main__":
    sys.exit(main())
