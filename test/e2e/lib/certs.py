"""Client and server pairs signed by a CA of the test's choice (the
launcher's, under <state>/certs), made with the openssl tool."""
import os
import ssl
import subprocess


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def sign(workdir, name, subj, ca_crt, ca_key, ext=None):
    """A new key and a certificate for `subj` signed by the CA, in
    `workdir`; `ext` is an extension file's text. Gives (crt, key)."""
    key, csr, crt = (os.path.join(workdir, name + s) for s in (".key", ".csr", ".crt"))
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", subj)
    args = ["x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
            "-CAserial", os.path.join(workdir, name + ".srl"), "-days", "1", "-out", crt]
    if ext:
        path = os.path.join(workdir, name + ".ext")
        with open(path, "w") as f:
            f.write(ext)
        args += ["-extfile", path]
    openssl(*args)
    return crt, key


def user_context(workdir, cn, ca_crt, ca_key, org=None, tls12=False):
    """A client TLS context for the user `cn` (of group `org`), its pair
    signed by the cluster's CA. `tls12` keeps the connection at TLS 1.2:
    no session tickets follow the handshake, so a socket is readable only
    once its answer has begun."""
    subj = "/CN=%s" % cn if org is None else "/O=%s/CN=%s" % (org, cn)
    crt, key = sign(workdir, cn, subj, ca_crt, ca_key)
    ctx = ssl.create_default_context(cafile=ca_crt)
    ctx.load_cert_chain(crt, key)
    if tls12:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    return ctx
