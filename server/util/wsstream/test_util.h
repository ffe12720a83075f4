// A WebSocket client written over Python's socket module, for tests: it
// upgrades with the given sub-protocols and runs a list of steps, printing
// what it receives.
//
//   steps: bin:<hex>   send a binary message
//          text:<s>    send a text message
//          recv        print the next message: "bin <hex>", "text <s>",
//                      "close <code>"
//          recvall     print messages until the server closes
// The first line printed is "status <code> <protocol or ->".
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "base/file.h"

namespace unicorv::server::util::wsstream::testing {

inline constexpr std::string_view kClientScript = R"PY(
import base64, os, socket, struct, sys
port, protocols, origin = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", port), timeout=20)
buf = b""
def recv_exact(n):
    global buf
    while len(buf) < n:
        d = s.recv(65536)
        if not d: raise EOFError
        buf += d
    out, buf = buf[:n], buf[n:]
    return out
def send(op, data):
    n = len(data)
    head = struct.pack("!BB", 0x80 | op, 0x80 | n) if n < 126 else struct.pack("!BBH", 0x80 | op, 0x80 | 126, n)
    key = os.urandom(4)
    s.sendall(head + key + bytes(c ^ key[i % 4] for i, c in enumerate(data)))
def read_msg():
    b0, b1 = recv_exact(2)
    n = b1 & 0x7f
    if n == 126: n, = struct.unpack("!H", recv_exact(2))
    elif n == 127: n, = struct.unpack("!Q", recv_exact(8))
    data = recv_exact(n)
    op = b0 & 0x0f
    if op == 8: return "close %d" % struct.unpack("!H", data[:2])[0]
    if op == 1: return "text " + data.decode()
    return "bin " + data.hex()
headers = ["Host: 127.0.0.1:%d" % port, "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
           "Sec-WebSocket-Key: " + base64.b64encode(os.urandom(16)).decode()]
if protocols != "-": headers.append("Sec-WebSocket-Protocol: " + protocols)
if origin == "same": headers.append("Origin: http://127.0.0.1:%d" % port)
elif origin != "-": headers.append("Origin: " + origin)
s.sendall(("GET /ws HTTP/1.1\r\n" + "\r\n".join(headers) + "\r\n\r\n").encode())
head = b""
while b"\r\n\r\n" not in head:
    d = s.recv(1)
    if not d: break
    head += d
lines = head.decode().split("\r\n")
fields = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
status = lines[0].split(" ")[1]
print("status", status, fields.get("sec-websocket-protocol", "-"))
if status != "101": sys.exit(0)
for step in sys.argv[4:]:
    if step.startswith("bin:"): send(2, bytes.fromhex(step[4:]))
    elif step.startswith("text:"): send(1, step[5:].encode())
    elif step == "recv": print(read_msg())
    elif step == "recvall":
        try:
            while True:
                m = read_msg()
                print(m)
                if m.startswith("close"): break
        except EOFError:
            print("eof")
)PY";

// Runs the client against 127.0.0.1:`port`; `origin` is "same", "-" (none)
// or an origin.
inline std::string RunClient(const std::string& port, const std::string& protocols, const std::string& origin,
                             const std::string& steps) {
  static int n = 0;
  auto script = std::filesystem::temp_directory_path() /
                ("wsstream-client-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".py");
  if (!base::WriteFileAtomic(script.string(), kClientScript, 0644).ok()) return "cannot write the client";
  std::string out;
  FILE* p = ::popen(("python3 " + script.string() + " " + port + " '" + protocols + "' '" + origin + "' " + steps +
                     " 2>&1")
                        .c_str(),
                    "r");
  if (p) {
    char buf[4096];
    size_t k;
    while ((k = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, k);
    ::pclose(p);
  }
  std::filesystem::remove(script);
  return out;
}

}  // namespace unicorv::server::util::wsstream::testing
