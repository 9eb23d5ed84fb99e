"""matter-node commissioned by a real controller (matter.js, run as a program), over IPv6 between two
network namespaces that the test creates, with strict attestation on a test chain made by OpenSSL.

Usage: matter_e2e_test.py <matter-node> <source dir> <matter.js dir>

The story, in order: a node whose attestation chains to an untrusted PAA is refused; the node with the
trusted chain is commissioned, reports its Basic Information, is switched on and off by invoke with
each change seen through a subscription; after a restart the controller reaches it again over CASE
with the stored fabric; RemoveFabric empties its fabric table.

Each namespace and interface gets a name of its own (pid and random suffix); every process started
here is stopped and every namespace deleted on every path; every wait has a bound.
"""
import json
import os
import queue
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

MATTER_NODE = os.path.abspath(sys.argv.pop(1))
SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
MATTERJS_DIR = os.path.abspath(sys.argv.pop(1))
CONTROLLER = os.path.join(SOURCE_DIR, "tests", "host", "matter_node", "controller.mjs")
TEST_CHAIN = os.path.join(SOURCE_DIR, "tools", "matter-test-chain")


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Node:
    """A matter-node process in a namespace, its output lines collected by a reader thread."""

    def __init__(self, netns, storage, chain, log):
        self.lines = queue.Queue()
        self.seen = []
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", netns, MATTER_NODE, "--storage", storage,
             "--dac", os.path.join(chain, "dac.der"), "--pai", os.path.join(chain, "pai.der"),
             "--dac-key", os.path.join(chain, "dac.key"), "--cd", os.path.join(chain, "cd.der")],
            stdout=subprocess.PIPE, stderr=log, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, text, timeout=30):
        """Waits for an output line equal to `text` (or starting with it, when it ends in '*')."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.seen:
                if line == text or (text.endswith("*") and line.startswith(text[:-1])):
                    self.seen.remove(line)
                    return line
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("matter-node never said %r; it said %r" % (text, self.seen))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("matter-node ended before saying %r; it said %r" % (text, self.seen))
            self.seen.append(line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class MatterEndToEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        suffix = "%d%04x" % (os.getpid() % 100000, random.randrange(0x10000))
        cls.node_ns = "wmn" + suffix
        cls.ctl_ns = "wmc" + suffix
        cls.tmp = tempfile.mkdtemp(prefix="matter-e2e-")
        cls.namespaces = []
        try:
            for ns in (cls.node_ns, cls.ctl_ns):
                run("ip", "netns", "add", ns)
                cls.namespaces.append(ns)
                # No duplicate address detection: addresses are usable at once.
                run("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0",
                    "net.ipv6.conf.default.accept_dad=0")
                run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", cls.node_ns, "link", "add", "mn0", "type", "veth", "peer", "name", "mc0",
                "netns", cls.ctl_ns)
            run("ip", "-n", cls.node_ns, "addr", "add", "fd77::1/64", "dev", "mn0", "nodad")
            run("ip", "-n", cls.ctl_ns, "addr", "add", "fd77::2/64", "dev", "mc0", "nodad")
            run("ip", "-n", cls.node_ns, "link", "set", "mn0", "up")
            run("ip", "-n", cls.ctl_ns, "link", "set", "mc0", "up")
            for name in ("trusted", "untrusted"):
                run(TEST_CHAIN, os.path.join(cls.tmp, name))
            # The controller script beside the installed matter.js.
            cls.script_dir = os.path.join(cls.tmp, "controller")
            os.makedirs(cls.script_dir)
            shutil.copy(CONTROLLER, cls.script_dir)
            os.symlink(os.path.join(MATTERJS_DIR, "node_modules"), os.path.join(cls.script_dir, "node_modules"))
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for ns in cls.namespaces:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.nodes = []
        self.log = open(os.path.join(self.tmp, "matter-node.log"), "a")

    def tearDown(self):
        for node in self.nodes:
            node.stop()
        self.log.close()
        if sys.exc_info()[0] is not None or not self._outcome.success:
            with open(os.path.join(self.tmp, "matter-node.log")) as f:
                print("--- matter-node log\n" + f.read()[-6000:])

    def start_node(self, storage, chain):
        node = Node(self.node_ns, os.path.join(self.tmp, storage), os.path.join(self.tmp, chain), self.log)
        self.nodes.append(node)
        node.wait_for("Port: 5540")
        return node

    def controller(self, step, storage, expect_status=0):
        chain = os.path.join(self.tmp, "trusted")
        env = dict(os.environ, MATTER_STORAGE_PATH=os.path.join(self.tmp, storage))
        proc = subprocess.run(
            ["ip", "netns", "exec", self.ctl_ns, "node", os.path.join(self.script_dir, "controller.mjs"), step,
             "--paa", os.path.join(chain, "paa.der"), "--cd-signer", os.path.join(chain, "cd-signer.der")],
            env=env, cwd=self.script_dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            timeout=120)
        results = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
        if proc.returncode != expect_status:
            self.fail("controller %s ended with %d (expected %d):\n%s" %
                      (step, proc.returncode, expect_status, proc.stdout[-8000:]))
        return results

    def test_untrusted_attestation_is_refused(self):
        self.start_node("untrusted-node", "untrusted")
        results = self.controller("commission", "untrusted-controller", expect_status=3)
        self.assertEqual(results[-1].get("finding"), "PaaNotTrusted")

    def test_commission_control_restart_and_remove(self):
        node = self.start_node("node", "trusted")
        node.wait_for("Manual: 34970112332")

        results = self.controller("commission", "controller")
        self.assertIn({"step": "commission", "commissioned": True, "nodeId": "1", "attestation": "verified"},
                      results)
        info = next(r["basicInformation"] for r in results if "basicInformation" in r)
        self.assertEqual((info["vendorName"], info["vendorId"], info["productName"], info["productId"]),
                         ("Wren", 0xFFF1, "Wren Light", 0x8000))
        self.assertEqual(results[-1], {"step": "commission", "ok": True, "reports": [True, False]})
        node.wait_for("Commissioning complete")
        node.wait_for("Fabrics: 1")
        node.wait_for("OnOff: on")
        node.wait_for("OnOff: off")

        node.stop()
        node.wait_for("Memory: *")
        node = self.start_node("node", "trusted")
        node.wait_for("Fabrics: 1")
        results = self.controller("reconnect", "controller")
        self.assertEqual(results[-1], {"step": "reconnect", "ok": True, "onOff": False, "vendorName": "Wren"})
        node.wait_for("Session: CASE")

        results = self.controller("remove", "controller")
        self.assertEqual(results[-1], {"step": "remove", "ok": True})
        node.wait_for("Fabrics: 0")

        # Nothing of the fabric survives: a restart finds the table empty and
        # opens the commissioning window again.
        node.stop()
        node = self.start_node("node", "trusted")
        node.wait_for("Fabrics: 0")
        node.wait_for("Manual: 34970112332")


if __name__ == "__main__":
    unittest.main(verbosity=2)
