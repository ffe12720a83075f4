"""What the store's client port suites share: a real unicorv binary started
once for a test class, client certificates of the store's own authority
made with openssl, and TLS contexts that present them."""
import os
import resource
import ssl
import subprocess
import tempfile
import unittest

from lib import apiproc
from lib.h2frames import split


def mint(state_certs, work, name):
    """A client certificate of the store's authority for `name`: (cert, key)."""
    key, csr, crt = (os.path.join(work, name + ext) for ext in (".key", ".csr", ".crt"))
    subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", "/CN=" + name], check=True, capture_output=True)
    ext = os.path.join(work, name + ".ext")
    with open(ext, "w") as f:
        f.write("extendedKeyUsage=clientAuth\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(state_certs, "hoard-ca.crt"),
                    "-CAkey", os.path.join(state_certs, "hoard-ca.key"), "-CAcreateserial", "-out", crt,
                    "-days", "1", "-extfile", ext], check=True, capture_output=True)
    return crt, key


def read_frames(sock, buf, chunk=1 << 20):
    """What a non-blocking TLS socket holds now, after `buf`: its whole
    HTTP/2 frames, what came of the next one, and whether the connection
    ended."""
    ended = False
    while True:
        try:
            data = sock.recv(chunk)
        except (ssl.SSLWantReadError, BlockingIOError):
            break
        except (ConnectionResetError, ssl.SSLError):
            data = b""
        if not data:
            ended = True
            break
        buf += data
    frames, rest = split(buf)
    return frames, rest, ended


class StorePortCase(unittest.TestCase):
    """One binary for the class, started with `ARGS`; `DESCRIPTORS` the open
    files its clients need."""
    DESCRIPTORS = 1024
    ARGS = ()

    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = cls.DESCRIPTORS
        if hard != resource.RLIM_INFINITY and hard < want:
            raise unittest.SkipTest("needs %d descriptors, %d may be had" % (want, hard))
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
        cls.work = tempfile.TemporaryDirectory()
        cls.u = apiproc.Unicorv()
        try:
            cls.u.start(*cls.ARGS)
        except BaseException:
            cls.u.close()
            cls.work.cleanup()
            raise
        cls.port = int(cls.u.client_url.rsplit(":", 1)[1])

    @classmethod
    def tearDownClass(cls):
        cls.u.close()
        cls.work.cleanup()

    def context(self, cert, key, h2=False):
        ctx = ssl.create_default_context(cafile=self.u.cert("hoard-ca.crt"))
        ctx.check_hostname = False
        ctx.load_cert_chain(cert, key)
        if h2:
            ctx.set_alpn_protocols(["h2"])
        return ctx

    def apiserver(self, h2=False):
        """The API server's own client certificate."""
        return self.context(self.u.cert("hoard-apiserver-client.crt"), self.u.cert("hoard-apiserver-client.key"), h2)

    def minted(self, name, h2=False, tag=""):
        """A context for a new certificate of `name` (`tag`: a folder of its own, for a second one)."""
        d = os.path.join(self.work.name, tag)
        os.makedirs(d, exist_ok=True)
        return self.context(*mint(os.path.dirname(self.u.cert("hoard-ca.crt")), d, name), h2)
