"""The device's keys end to end, in real time: wren-sim paced to the wall clock, its shell's `crypto`
command and `wrenctl keys` and `wrenctl tls` over the link, and OpenSSL as the independent peer: a
test CA signs the device's certificate request, `openssl dgst` checks the device's signatures, and
`openssl s_server -Verify 1` accepts the device's certificate in a mutual TLS 1.3 handshake whose
client signature the device made. The flash lives in the wren-sim process, so keys outlive the chip
reset every wrenctl connection makes."""
import base64
import os
import re
import select
import subprocess
import sys
import tempfile
import time
import unittest

from wren_sim import WrenSim, shell_command

WRENCTL = sys.argv.pop(1)
WREN_SIM = sys.argv.pop(1)

# SubjectPublicKeyInfo of a P-256 key, up to the point: the point follows.
P256_SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")


def run(*args, stdin=None, timeout=60):
    return subprocess.run(list(args), input=stdin, capture_output=True, timeout=timeout)


def openssl(*args, cwd):
    result = subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=30, cwd=cwd)
    return result


class Device:
    """wrenctl against one wren-sim."""

    def __init__(self, sim):
        self.sim = sim

    def wrenctl(self, *args, stdin=None):
        return run(WRENCTL, "--port", str(self.sim.port), *args, stdin=stdin)

    def shell(self, command, timeout_s=30):
        """One shell command's output, from after its echo up to its RET line."""
        return shell_command(WRENCTL, self.sim.port, command, timeout_s)

    def key_data(self, partition, key_type, key_id):
        output = self.shell("crypto read %d %d %s" % (partition, key_type, key_id))
        assert "read SUCCESS" in output, output
        data = bytearray()
        for line in output.split("key_data:\r\n", 1)[1].splitlines():
            match = re.match(r"^[0-9a-f]{8}: ((?:[0-9a-f]{2} )+)$", line.rstrip("\r"))
            if not match:
                break
            data += bytes.fromhex(match.group(1))
        return bytes(data)


def image_starts_the_nwp():
    """Whether the image has the Wi-Fi service, which starts the NWP that holds the key store."""
    boot = subprocess.run([WREN_SIM, "--virtual", "--boot-now", "--stop-after", "50", "--port", "0",
                           "--board-port", "0"], capture_output=True, timeout=30)
    return b"Starting service WifiSrv" in boot.stdout


@unittest.skipUnless(image_starts_the_nwp(), "the image has no Wi-Fi service to start the NWP")
class KeysAndTlsEndToEnd(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="wren-keys-")
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def make_ca_and_server(self):
        d = self.dir.name
        self.assertEqual(openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ca.key", cwd=d)
                         .returncode, 0)
        self.assertEqual(openssl("req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=Wren Test CA", "-days",
                                 "1", "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign", cwd=d).returncode, 0)
        self.assertEqual(openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "server.key",
                                 cwd=d).returncode, 0)
        self.assertEqual(openssl("req", "-new", "-key", "server.key", "-subj", "/CN=localhost", "-out",
                                 "server.csr", cwd=d).returncode, 0)
        self.write("server.ext", b"subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        self.assertEqual(openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                                 "-CAcreateserial", "-days", "1", "-extfile", "server.ext", "-out", "server.pem",
                                 cwd=d).returncode, 0)

    def test_device_certificate_signatures_and_mutual_tls(self):
        with WrenSim(WREN_SIM) as sim:
            device = Device(sim)
            # The device makes its key pair and a request; the private key is stored wrapped.
            output = device.shell("crypto gen_csr 0 11 0 CN=wren-device,O=Wren Test")
            self.assertIn("Generated CSR successfully", output)
            self.assertIn("Key 0:8:11 write SUCCESS", output)
            self.write("device.csr", device.key_data(0, 11, "11"))
            verified = openssl("req", "-inform", "DER", "-in", "device.csr", "-verify", "-noout", "-subject",
                               cwd=self.dir.name)
            self.assertEqual(verified.returncode, 0, verified.stderr)
            self.assertIn("verify OK", verified.stdout + verified.stderr)
            self.assertIn("subject=CN = wren-device, O = Wren Test", verified.stdout)

            # A test CA signs it; the certificate goes into the device's key store.
            self.make_ca_and_server()
            signed = openssl("x509", "-req", "-inform", "DER", "-in", "device.csr", "-CA", "ca.pem", "-CAkey",
                             "ca.key", "-CAcreateserial", "-days", "1", "-outform", "DER", "-out", "device.der",
                             cwd=self.dir.name)
            self.assertEqual(signed.returncode, 0, signed.stderr)
            with open(self.path("device.der"), "rb") as f:
                certificate = f.read()
            stored = device.shell("crypto write 0 12 11 0 %d %s" % (len(certificate), certificate.hex()))
            self.assertEqual(stored, "Key 0:12:11 write SUCCESS\r\nRET: 0\r\n")

            # wrenctl tls cert hands it back.
            result = device.wrenctl("tls", "cert", "--format", "der", "--out", self.path("back.der"))
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(self.path("back.der"), "rb") as f:
                self.assertEqual(f.read(), certificate)

            # A signature by the device holds for the stored public key, and not for another message.
            point = device.key_data(0, 10, "11")
            self.assertEqual(len(point), 65)
            self.write("device_pub.pem", b"-----BEGIN PUBLIC KEY-----\n" +
                       base64.encodebytes(P256_SPKI_PREFIX + point) + b"-----END PUBLIC KEY-----\n")
            self.write("message.txt", b"the message the device signs")
            self.write("other.txt", b"the message the device did not sign")
            result = device.wrenctl("tls", "sign", "--in", self.path("message.txt"), "--out",
                                    self.path("message.sig"))
            self.assertEqual(result.returncode, 0, result.stderr)
            good = openssl("dgst", "-sha256", "-verify", "device_pub.pem", "-signature", "message.sig",
                           "message.txt", cwd=self.dir.name)
            self.assertEqual(good.stdout.strip(), "Verified OK", good.stderr)
            bad = openssl("dgst", "-sha256", "-verify", "device_pub.pem", "-signature", "message.sig",
                          "other.txt", cwd=self.dir.name)
            self.assertNotEqual(bad.returncode, 0)
            self.assertEqual(bad.stdout.strip(), "Verification failure")

            # Mutual TLS: the server demands a client certificate signed by the test CA.
            server = subprocess.Popen(
                ["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", "server.pem", "-key", "server.key",
                 "-CAfile", "ca.pem", "-Verify", "1", "-verify_return_error", "-tls1_3", "-naccept", "1", "-rev"],
                cwd=self.dir.name, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                text=True)
            try:
                port = None
                server_lines = []
                end = time.monotonic() + 10
                while port is None and time.monotonic() < end:
                    line = server.stdout.readline()
                    if not line:
                        break
                    server_lines.append(line)
                    match = re.match(r"^ACCEPT .*:(\d+)$", line.strip())
                    if match:
                        port = int(match.group(1))
                self.assertIsNotNone(port, "".join(server_lines))
                client = device.wrenctl("tls", "connect", "127.0.0.1:%d" % port, "--ca", self.path("ca.pem"),
                                        "--send", "hello device", "--wait", "1000")
                server.wait(20)
                server_output = "".join(server_lines) + server.stdout.read()
            finally:
                if server.poll() is None:
                    server.kill()
                    server.wait()
                server.stdout.close()
            self.assertEqual(client.returncode, 0, client.stderr.decode())
            self.assertIn("ecived olleh", client.stdout.decode())
            self.assertIn("with TLSv1.3", client.stderr.decode())
            self.assertIn("1 signature made by the device", client.stderr.decode())
            self.assertIn("Peer certificate: CN = wren-device, O = Wren Test", server_output)
            self.assertIn("Verification: OK", server_output)
            self.assertIn("Signature type: ECDSA", server_output)

    def test_backup_wipe_restore(self):
        with WrenSim(WREN_SIM) as sim:
            device = Device(sim)
            empty = self.path("empty.bin")
            result = device.wrenctl("keys", "backup", empty)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(empty, "rb") as f:
                self.assertEqual(f.read(), b"\xff" * 0x5000)
            self.assertEqual(os.stat(empty).st_mode & 0o777, 0o600)

            self.assertIn("Key 0:8:11 write SUCCESS", device.shell("crypto gen 0 8 11 1"))
            self.assertIn("Key 1:4:5 write SUCCESS", device.shell("crypto gen 1 4 5 1"))
            keys = device.shell("crypto list 0") + device.shell("crypto list 1")
            backup = self.path("keys.bin")
            result = device.wrenctl("keys", "backup", backup)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(b"backed up the key area (20480 bytes)", result.stdout)

            result = device.wrenctl("keys", "wipe")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(device.shell("crypto list 0"), "\t<part>\t<type>\t<id>\r\nRET: 0\r\n")

            result = device.wrenctl("keys", "restore", backup)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(b"read back equal", result.stdout)
            self.assertEqual(device.shell("crypto list 0") + device.shell("crypto list 1"), keys)
            for partition, key_type, key_id in ((0, 10, "11"), (0, 8, "11"), (1, 4, "5")):
                self.assertIn("read SUCCESS", device.shell("crypto read %d %d %s" % (partition, key_type, key_id)))

            # A file that is no backup is refused before the device is touched.
            self.write("short.bin", b"\xff" * 100)
            result = device.wrenctl("keys", "restore", self.path("short.bin"))
            self.assertEqual(result.returncode, 1)
            self.assertIn(b"is not a key store backup", result.stderr)


if __name__ == "__main__":
    unittest.main()
