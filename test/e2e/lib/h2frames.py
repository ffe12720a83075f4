"""HTTP/2 frames written by hand, for clients that must do what no
ordinary client does (never give back a window, never read)."""
import struct

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS = 0x0, 0x1, 0x3, 0x4
END_STREAM, ACK = 0x1, 0x1
INITIAL_WINDOW_SIZE = 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings(**values):
    """A SETTINGS frame of (identifier, value) pairs given by name."""
    ids = {"initial_window_size": INITIAL_WINDOW_SIZE}
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", ids[k], v) for k, v in values.items()))


def get_headers(stream, path):
    # :method GET, :scheme https (indexed), :path and :authority as literals
    # without indexing; END_STREAM | END_HEADERS.
    p = path.encode()
    assert len(p) < 127, path
    block = b"\x82\x87\x04" + bytes([len(p)]) + p + b"\x01\x09localhost"
    return frame(HEADERS, 0x5, stream, block)


def split(buf):
    """The whole frames at the start of `buf` as (kind, flags, stream,
    payload), and what is left of it."""
    out = []
    while len(buf) >= 9:
        n = int.from_bytes(buf[:3], "big")
        if len(buf) < 9 + n:
            break
        out.append((buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF, buf[9:9 + n]))
        buf = buf[9 + n:]
    return out, buf
