"""A tiny DNS responder on a loopback UDP port: it answers SRV questions
from a table of its own and every other question with "no such name"."""
import socket
import struct
import threading

SRV = 33


def _name(labels):
    out = b""
    for label in labels:
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def _read_name(msg, at):
    labels = []
    while msg[at]:
        n = msg[at]
        labels.append(msg[at + 1:at + 1 + n].decode())
        at += 1 + n
    return labels, at + 1


class DNSServer:
    def __init__(self, records):
        """`records`: lower-case name without the final dot -> list of
        (priority, weight, port, target)."""
        self.records = records
        self.questions = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                msg, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            try:
                answer = self._answer(msg)
            except (IndexError, struct.error, UnicodeDecodeError):
                continue
            self.sock.sendto(answer, peer)

    def _answer(self, msg):
        qid, _, qdcount = struct.unpack("!HHH", msg[:6])
        labels, at = _read_name(msg, 12)
        qtype, qclass = struct.unpack("!HH", msg[at:at + 4])
        question = msg[12:at + 4]
        name = ".".join(labels).lower()
        self.questions.append((name, qtype))
        recs = self.records.get(name) if qtype == SRV else None
        if not recs:
            # Authoritative "no such name".
            return struct.pack("!HHHHHH", qid, 0x8583, 1, 0, 0, 0) + question
        body = b""
        for prio, weight, port, target in recs:
            rdata = struct.pack("!HHH", prio, weight, port) + _name(target.rstrip(".").split("."))
            body += struct.pack("!HHHIH", 0xC00C, SRV, 1, 60, len(rdata)) + rdata
        return struct.pack("!HHHHHH", qid, 0x8580, 1, len(recs), 0, 0) + question + body

    def close(self):
        self.sock.close()
