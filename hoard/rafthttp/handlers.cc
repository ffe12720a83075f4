/*
 * Builds the HTTP handlers through which peers deliver Raft traffic: single messages and database
 * snapshots by POST, long-lived streams by GET. Each refuses a wrong method with 405, then
 * incompatible version or cluster headers with 412, before it acts on the request. The POST
 * handlers decode a message and pass it to Process, the snapshot one only after the database is
 * saved; the stream handler gives its connection to the sender's Peer. The registry, Raft and
 * Snapshotter are captured as raw pointers and must outlive the handlers.
 */
#include "hoard/rafthttp/handlers.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "base/http/body.h"
#include "base/http/detach.h"
#include "base/log.h"
#include "hoard/rafthttp/codec.h"
#include "hoard/rafthttp/errors.h"
#include "hoard/rafthttp/metrics.h"
#include "hoard/rafthttp/protocol.h"
#include "hoard/rafthttp/taken_conn.h"

namespace unicorv::hoard::rafthttp {
namespace {

namespace bh = base::http::bh;
using base::http::ResponseWriter;
using base::http::ServerRequest;

// A missing header and an empty one both come back as an empty string, so callers cannot tell them
// apart.
std::string Header(const ServerRequest& r, std::string_view name) {
  auto it = r.msg.find(std::string(name));
  return it == r.msg.end() ? std::string() : std::string(it->value());
}

// Puts the same headers on every answer sent through it, errors included. It only refers to the
// writer, which must outlive it.
struct Answer {
  ResponseWriter& w;
  std::vector<std::pair<std::string, std::string>> headers;

  void Send(base::http::Response res) {
    // Set last, so these replace headers of the same name already in the response.
    for (const auto& [k, v] : headers) res.set(k, v);
    base::Status st = w.Send(std::move(res));
    if (!st.ok()) {
      UNICORV_V(4)("rafthttp: answer not sent: {}", st.message());
    }
  }
  void Error(int status, std::string_view text) { Send(base::http::PlainError(status, text)); }
  void NoContent() { Send(base::http::Response{bh::status::no_content, 11}); }
};

void MethodNotAllowed(ResponseWriter& w, std::string_view allow) {
  auto res = base::http::PlainError(405, "Method Not Allowed");
  res.set(bh::field::allow, std::string(allow));
  (void)w.Send(std::move(res));
}

base::Status CheckHeaders(const ServerRequest& r, types::ID cid) {
  return CheckClusterCompatibilityFromHeader(
      {Header(r, kHeaderFrom), Header(r, kHeaderServerVersion), Header(r, kHeaderMinClusterVersion),
       Header(r, kHeaderClusterID)},
      cid);
}

// Registers the sender as a remote when it is a known member and names its
// peer URLs. Errors: the URLs do not parse as peer URLs.
base::Status RegisterRemote(PeerRegistry* tr, types::ID from, const std::string& header) {
  // Neither a missing URL list nor an unknown sender is an error here; the request goes on without
  // a registration.
  if (header.empty() || !tr->IsMember(from)) return base::OkStatus();
  std::vector<std::string> urls;
  size_t start = 0;
  while (true) {
    size_t comma = header.find(',', start);
    // Empty pieces are kept: "a,b" gives two URLs, and "a," gives "a" and an empty string for
    // AddRemote to judge.
    urls.push_back(header.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return tr->AddRemote(from, urls);
}

void AnswerRemovedMember(Answer& a) {
  base::http::Response res{bh::status::forbidden, 11};
  res.set(bh::field::content_type, "application/json");
  res.body() = "{\"message\":\"cannot process message from removed member\"}";
  a.Send(std::move(res));
}

class StringViewReader final : public ioutil::Reader {
 public:
  explicit StringViewReader(std::string_view d) : d_(d) {}
  base::Result<size_t> Read(void* p, size_t n) override {
    // At the end this yields 0 bytes, which ReadFull takes as the end of the stream.
    n = std::min(n, d_.size());
    std::memcpy(p, d_.data(), n);
    d_.remove_prefix(n);
    return n;
  }
  size_t Remaining() const { return d_.size(); }

 private:
  std::string_view d_;
};

// Takes the answer a server gives a body it could not read (its 400, 413
// or 429), so that the handler answers in its own words; the rest goes to
// the writer underneath.
class BodyRefusal final : public ResponseWriter {
 public:
  explicit BodyRefusal(ResponseWriter& w) : w_(w) {}
  base::Status Send(base::http::Response res) override {
    // Only held back, with OK returned as if it had been sent; the handler must still answer the
    // request itself.
    refused_ = std::move(res);
    return base::OkStatus();
  }
  base::Status StartStream(int status, bh::fields headers) override {
    return w_.StartStream(status, std::move(headers));
  }
  base::Status WriteChunk(std::string_view data) override { return w_.WriteChunk(data); }
  bool Started() const override { return w_.Started(); }
  std::optional<base::http::Response>& refused() { return refused_; }

 private:
  ResponseWriter& w_;
  std::optional<base::http::Response> refused_;
};

// Lexical clean-up of an absolute path: repeated slashes, "." and ".." go.
std::string CleanPath(std::string_view p) {
  // Works as a stack of segments: "/a//./b/../c" pushes a, pushes b, pops it and pushes c, giving
  // "/a/c". A ".." at the root is dropped, and a path with nothing left becomes "/".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) out += "/" + std::string(s);
  return out.empty() ? "/" : out;
}

// "/a/b/7" gives "/a/b", while "/a/b/7/" gives "/a/b/7", since everything up to the last slash
// counts as the directory.
std::string PathDir(std::string_view p) {
  size_t slash = p.rfind('/');
  return CleanPath(slash == std::string_view::npos ? "" : p.substr(0, slash + 1));
}

// Trailing slashes are ignored, so "/a/b/7" and "/a/b/7/" both give "7"; "/" gives an empty
// string.
std::string PathBase(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

}  // namespace

base::http::Handler NewPipelineHandler(PeerRegistry* tr, Raft* r, types::ID cid) {
  return [tr, r, cid](ServerRequest& req, ResponseWriter& w) {
    if (req.msg.method() != bh::verb::post) return MethodNotAllowed(w, "POST");
    Answer a{w, {{std::string(kHeaderClusterID), cid.String()}}};
    if (base::Status st = CheckHeaders(req, cid); !st.ok()) return a.Error(412, st.message());
    // A sender ID that does not parse only skips the registration; the message is still read and
    // processed.
    if (auto from = types::IDFromString(Header(req, kHeaderFrom)); from.ok()) {
      if (!RegisterRemote(tr, *from, Header(req, kHeaderPeerURLs)).ok()) return a.Error(400, "invalid peer URLs");
    }
    // The body is read only now, after the checks above.
    BodyRefusal reading(w);
    if (!base::http::ReadBody(req, reading)) {
      auto& refused = reading.refused();
      // Zero means that reading failed without an answer being produced. Any other code implies
      // that refused holds a response, which the move below depends on.
      const int code = refused ? static_cast<int>(refused->result_int()) : 0;
      base::LogError("failed to read raft message ({})",
                     code == 0 ? std::string("the connection ended before the body was whole")
                               : fmt::format("the body was refused with status {}", code));
      IncReceivedFailures(req.conn.remote_addr);
      // A body past the server's bounds keeps its answer (413, 429 with
      // its Retry-After); a broken or cut one gets the message's own, when
      // the connection can still take it.
      if (code != 0 && code != 400) return a.Send(std::move(*refused));
      return a.Error(400, "error reading raft message");
    }
    const std::string& body = req.msg.body();
    raftpb::Message m;
    if (base::Status st = m.Unmarshal(body); !st.ok()) {
      base::LogError("failed to unmarshal raft message ({})", st.message());
      IncReceivedFailures(req.conn.remote_addr);
      return a.Error(400, "error unmarshaling raft message");
    }
    // Counted before Process runs, so messages that Raft then refuses are included.
    AddReceivedBytes(types::ID(m.From).String(), static_cast<double>(body.size()));
    if (base::Status st = r->Process(std::stop_token(), m); !st.ok()) {
      if (base::Is(st, kErrProcessFromRemovedMember)) return AnswerRemovedMember(a);
      base::LogWarning("failed to process raft message ({})", st.message());
      // Close the connection rather than keep it for further requests.
      a.headers.emplace_back("Connection", "close");
      return a.Error(500, "error processing raft message");
    }
    a.NoContent();
  };
}

base::http::Handler NewSnapshotHandler(PeerRegistry* tr, Raft* r, snap::Snapshotter* snapshotter, types::ID cid,
                                       int64_t max_bytes, snap::Snapshotter::DBCheck check,
                                       std::chrono::milliseconds read_timeout) {
  return [tr, r, snapshotter, cid, max_bytes, check, read_timeout](ServerRequest& req, ResponseWriter& w) {
    if (req.msg.method() != bh::verb::post) return MethodNotAllowed(w, "POST");
    Answer a{w, {{std::string(kHeaderClusterID), cid.String()}}};
    if (base::Status st = CheckHeaders(req, cid); !st.ok()) return a.Error(412, st.message());
    const bool chunked = req.msg.chunked();
    // The size is that of a body already read, or else the Content-Length. A chunked body with
    // nothing read stays at 0 and passes this check; its limit is the max_bytes given to
    // SaveDBFrom.
    uint64_t announced = req.msg.body().size();
    if (req.msg.body().empty() && !chunked) {
      auto length = req.msg.find(bh::field::content_length);
      if (length != req.msg.end()) announced = std::strtoull(std::string(length->value()).c_str(), nullptr, 10);
    }
    if (announced > static_cast<uint64_t>(max_bytes)) {
      std::string text =
          fmt::format("database snapshot of {} bytes exceeds the limit of {} bytes", announced, max_bytes);
      base::LogError("{}", text);
      IncReceivedFailures(req.conn.remote_addr);
      return a.Error(413, text);
    }
    if (auto from = types::IDFromString(Header(req, kHeaderFrom)); from.ok()) {
      if (!RegisterRemote(tr, *from, Header(req, kHeaderPeerURLs)).ok()) return a.Error(400, "invalid peer URLs");
    }

    // A body the server left unread is copied from the connection straight
    // into the snapshot file; one it read (or a connection that cannot be
    // taken over) is read from memory.
    std::unique_ptr<base::http::HijackedConn> conn;
    // With no body announced there is nothing to take over; the empty body then fails to decode
    // and is answered with 400.
    if (req.msg.body().empty() && (chunked || announced > 0)) {
      if (auto taken = w.Hijack(); taken.ok()) {
        conn = std::move(*taken);
      } else if (!base::http::ReadBody(req, w)) {
        return;
      }
    }
    std::optional<std::stop_callback<std::function<void()>>> on_gone;
    std::unique_ptr<ioutil::Reader> body;
    std::unique_ptr<TakenConnWriter> taken_w;
    if (conn) {
      // A peer that stops sending gives its connection up after one read
      // time-out, however long the whole upload takes.
      conn->SetReadTimeout(read_timeout);
      conn->SetWriteTimeout(read_timeout);
      // Closes the connection once req.gone is stopped, or at once if it already was. on_gone is
      // declared after conn and so is destroyed first, and its destructor waits for a callback
      // running on another thread, so c cannot dangle.
      on_gone.emplace(req.gone, std::function<void()>([c = conn.get()] { c->Close(); }));
      // A client that sent this header may hold its body back until told to continue. As the
      // connection is now in the handler's hands, the interim answer has to be written here,
      // before the first read.
      auto expect = req.msg.find(bh::field::expect);
      if (expect != req.msg.end() && boost::beast::iequals(expect->value(), "100-continue")) {
        (void)conn->Write("HTTP/1.1 100 Continue\r\n\r\n");
      }
      // A chunked body has no length known in advance, so the reader is given none.
      body = std::make_unique<TakenBodyReader>(*conn, chunked ? std::nullopt : std::optional<uint64_t>(announced));
      taken_w = std::make_unique<TakenConnWriter>(*conn);
    } else {
      body = std::make_unique<StringViewReader>(req.msg.body());
    }
    // From here on answers go through ans: once the connection is taken over, they have to be
    // written to it and not to w.
    Answer ans{taken_w ? static_cast<ResponseWriter&>(*taken_w) : w, a.headers};
    MessageDecoder dec(*body);
    // The decoder reads just the length and that many bytes. What is left in body then starts at
    // the first byte of the database, which SaveDBFrom reads below.
    auto m = dec.Decode();
    if (!m.ok()) {
      std::string text = fmt::format("failed to decode raft message ({})", m.status().message());
      base::LogError("{}", text);
      IncReceivedFailures(req.conn.remote_addr);
      return ans.Error(400, text);
    }
    const std::string from = types::ID(m->From).String();
    AddReceivedBytes(from, static_cast<double>(m->Size()));
    if (m->Type != raftpb::MsgSnap) {
      base::LogError("unexpected raft message type {} on snapshot path", raftpb::ToString(m->Type));
      return ans.Error(400, "wrong raft message type");
    }
    const uint64_t index = m->Snapshot.Metadata.Index;
    if (snapshotter == nullptr) {
      base::LogError("failed to save KV snapshot (no snapshot directory)");
      return ans.Error(500, "failed to save KV snapshot (no snapshot directory)");
    }
    base::LogInfo("receiving database snapshot [index:{}, from {}] ...", index, from);
    // Reads on from where the decoder stopped, and files the database under the index named in the
    // message.
    auto saved = snapshotter->SaveDBFrom(*body, index, max_bytes, check);
    if (!saved.status.ok()) {
      std::string text = fmt::format("failed to save KV snapshot ({})", saved.status.message());
      base::LogError("{}", text);
      return ans.Error(500, text);
    }
    AddReceivedBytes(from, static_cast<double>(saved.bytes));
    base::LogInfo("received and saved database snapshot [index: {}, from: {}] successfully", index, from);
    // Must come after the save: Raft may act on the snapshot as soon as it has the message, and by
    // then the database has to be in place.
    if (base::Status st = r->Process(std::stop_token(), *m); !st.ok()) {
      if (base::Is(st, kErrProcessFromRemovedMember)) return AnswerRemovedMember(ans);
      std::string text = fmt::format("failed to process raft message ({})", st.message());
      base::LogWarning("{}", text);
      return ans.Error(500, text);
    }
    ans.NoContent();
  };
}

base::http::Handler WithStreamedSnapshots(base::http::Handler peer) {
  base::http::Handler h = [peer = std::move(peer)](ServerRequest& r, ResponseWriter& w) {
    // The snapshot handler streams its body and the pipeline handler reads
    // its own once its checks passed.
    if (r.path != kRaftSnapshotPrefix && r.path != kRaftPrefix && !base::http::ReadBody(r, w)) return;
    peer(r, w);
  };
  // The deferral covers every path behind this handler, which is why the wrapper reads the body
  // itself for the paths whose handlers expect it in memory.
  return base::http::WithBodyPolicy(std::move(h), {.defer = true});
}

base::http::Handler NewStreamHandler(PeerRegistry* tr, Raft* r, types::ID id, types::ID cid) {
  return [tr, r, id, cid](ServerRequest& req, ResponseWriter& w) {
    if (req.msg.method() != bh::verb::get) return MethodNotAllowed(w, "GET");
    // Both headers go on every answer from here on, refusals included, so the peer can see this
    // server's version and cluster.
    Answer a{w,
             {{std::string(kHeaderServerVersion), std::string(version::kServerVersion)},
              {std::string(kHeaderClusterID), cid.String()}}};
    if (base::Status st = CheckHeaders(req, cid); !st.ok()) return a.Error(412, st.message());

    std::string dir = PathDir(req.path);
    StreamType t;
    if (dir == StreamEndpoint(StreamType::kMsgAppV2)) {
      t = StreamType::kMsgAppV2;
    } else if (dir == StreamEndpoint(StreamType::kMessage)) {
      t = StreamType::kMessage;
    } else {
      UNICORV_V(4)("ignored unexpected streaming request path {}", types::Quote(req.path));
      return a.Error(404, "invalid path");
    }
    std::string from_text = PathBase(req.path);
    auto from = types::IDFromString(from_text);
    if (!from.ok()) {
      base::LogError("failed to parse from {} into ID ({})", types::Quote(from_text), from.status().message());
      return a.Error(404, "invalid from");
    }
    // Checked before the peer lookup, so a removed member gets 410 and not the 404 of an unknown
    // sender.
    if (r->IsIDRemoved(from->value)) {
      base::LogWarning("rejected the stream from peer {} since it was removed", from->String());
      return a.Error(410, "removed member");
    }
    std::shared_ptr<Peer> p = tr->Get(*from);
    // Even when the registration succeeds, this request ends with 404; the sender has to ask again
    // to get a stream.
    if (!p) {
      if (!RegisterRemote(tr, *from, Header(req, kHeaderPeerURLs)).ok()) return a.Error(400, "invalid peer URLs");
      base::LogError("failed to find member {} in cluster {}", from->String(), cid.String());
      return a.Error(404, "error sender not found");
    }
    std::string to = Header(req, kHeaderRaftTo);
    // The sender must have meant this very member. A missing header reads as an empty string and
    // is refused like a wrong ID.
    if (to != id.String()) {
      base::LogError("streaming request ignored (ID mismatch got {} want {})", types::Quote(to), id.String());
      return a.Error(412, "to field mismatch");
    }
    bh::fields headers;
    // StartStream does not pass through Answer::Send, so the common headers are copied over by
    // hand.
    for (const auto& [k, v] : a.headers) headers.set(k, v);
    if (base::Status st = w.StartStream(200, std::move(headers)); !st.ok()) return;
    // Detached, the stream holds no handler thread and its writes never
    // block the writer.
    if (auto stream = base::http::DetachStream(w)) {
      return p->AttachOutgoingConn({t, ConnSink::Over(std::move(stream), req.gone)});
    }
    // The sink points at w, which is usable only while this handler runs. The handler therefore
    // stays until the stream is over instead of returning after the hand-over.
    auto sink = std::make_shared<ConnSink>(&w);
    p->AttachOutgoingConn({t, sink});
    // The writer ends the stream by closing the sink; a client that leaves or
    // a server that shuts down ends the wait too.
    sink->WaitClosed(req.gone);
    // The peer may still hold its reference to the sink after this handler returns, so the link to
    // w has to be cut first.
    sink->Detach();
  };
}

}  // namespace unicorv::hoard::rafthttp
