/*
 * Takes a server's TLS 1.3 connection over from OpenSSL after the handshake and seals and opens
 * its records directly on the socket. While the library runs the session, the key log and message
 * callbacks gather secrets, key generations and the read record number in a Track, which TakeOver
 * turns into the keys of both directions. After that, received bytes go from in_ through OpenOne
 * to plain_, and written bytes through Seal to out_ and out by Flush. KeepTrafficSecrets and
 * StartTrack must both come before the handshake, or TakeOver finds too little and returns null.
 */
#include "base/http/tls_records.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/tls1.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace unicorv::base::http::internal {

namespace {

constexpr size_t kMaxPlain = 16384;                   // a record's content at most
constexpr size_t kRecordsPerSend = 4;                 // a write's records sealed for one send at most
constexpr size_t kMaxSealed = kMaxPlain + 256;        // a sealed record's body at most
constexpr size_t kHeader = 5;
constexpr size_t kTag = 16;
constexpr size_t kReadChunk = kHeader + kMaxSealed;  // as the library's read-ahead room
constexpr unsigned char kAppData = 23, kAlert = 21, kHandshake = 22;
constexpr unsigned char kKeyUpdate = 24;
// Empty application data records in a row at most, as the library allows.
constexpr unsigned kMaxEmptyRecords = 32;
// Alerts sent on a fault.
constexpr unsigned char kUnexpectedMessage = 10, kBadRecordMac = 20, kRecordOverflow = 22, kDecodeError = 50,
                        kIllegalParameter = 47;

// What a take-over needs, followed while the library runs the session.
struct Track {
  std::array<unsigned char, EVP_MAX_MD_SIZE> client{}, server{};  // generation 0 of each side's secret
  size_t client_len = 0, server_len = 0;
  bool app_read = false;  // the client's Finished was read: its application key is in use
  bool lost = false;      // something this does not follow happened
  uint64_t read_seq = 0;  // records read under the current read key
  unsigned read_gen = 0, write_gen = 0;
  ~Track() {
    OPENSSL_cleanse(client.data(), client.size());
    OPENSSL_cleanse(server.data(), server.size());
  }
};

// Runs when an SSL is freed with its Track still attached. StopTrack empties the slot first, so a
// Track is not deleted twice.
void FreeTrack(void*, void* p, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Track*>(p); }

int TrackIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeTrack);
  return index;
}

Track* TrackOf(const SSL* ssl) { return static_cast<Track*>(SSL_get_ex_data(ssl, TrackIndex())); }

// "LABEL <client random> <secret>", both in hex.
void OnKeyLog(const SSL* ssl, const char* line) {
  Track* t = TrackOf(ssl);
  // The callback belongs to the context, so it also sees connections that StartTrack was not
  // called for.
  if (!t) return;
  std::string_view l(line);
  std::array<unsigned char, EVP_MAX_MD_SIZE>* to = nullptr;
  size_t* len = nullptr;
  if (l.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) {
    to = &t->client;
    len = &t->client_len;
  } else if (l.starts_with("SERVER_TRAFFIC_SECRET_0 ")) {
    to = &t->server;
    len = &t->server_len;
  } else {
    return;
  }
  const size_t sp = l.rfind(' ');
  std::string_view hex = l.substr(sp + 1);
  // The secret is two hex digits a byte: 96 digits make a 48-byte SHA-384 secret. An odd count or
  // one too long for the array marks the session as lost, which makes TakeOver refuse it.
  if (hex.size() % 2 != 0 || hex.size() / 2 > to->size()) {
    t->lost = true;
    return;
  }
  for (size_t i = 0; i < hex.size() / 2; ++i) {
    int hi = OPENSSL_hexchar2int(static_cast<unsigned char>(hex[2 * i]));
    int lo = OPENSSL_hexchar2int(static_cast<unsigned char>(hex[2 * i + 1]));
    if (hi < 0 || lo < 0) {
      t->lost = true;
      return;
    }
    (*to)[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  *len = hex.size() / 2;
}

void OnMessage(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  auto* t = static_cast<Track*>(arg);
  const auto* b = static_cast<const unsigned char*>(buf);
  if (content_type == SSL3_RT_INNER_CONTENT_TYPE) {
    // One per record opened; those after the client's Finished are under
    // its application key.
    if (!write_p && t->app_read) ++t->read_seq;
    return;
  }
  if (content_type != SSL3_RT_HANDSHAKE || len < 1) return;
  if (write_p) {
    if (b[0] == kKeyUpdate) ++t->write_gen;  // reported once the message went out whole
    return;
  }
  if (!t->app_read) {
    // The record carrying Finished is counted before this flag is set, so it stays out of read_seq
    // and the first application record is number 0.
    if (b[0] == SSL3_MT_FINISHED) t->app_read = true;
    return;
  }
  if (b[0] == kKeyUpdate) {
    ++t->read_gen;
    // The record carrying the update was still under the old key; numbering starts again at 0 for
    // the new one.
    t->read_seq = 0;
  } else {
    t->lost = true;  // no other message after the handshake is followed
  }
}

// HKDF-Expand-Label with an empty context, for lengths up to the hash's.
bool ExpandLabel(const EVP_MD* md, const unsigned char* secret, size_t secret_len, std::string_view label,
                 unsigned char* out, size_t out_len) {
  // Two length bytes, the label's length, the label with its prefix, an empty context and the
  // block number. For "key" and 16 bytes this is 00 10 09, "tls13 key", 00 01: 14 bytes. One HMAC
  // gives one block, so an output longer than the hash is refused below.
  unsigned char info[2 + 1 + 255 + 1 + 1];
  size_t n = 0;
  info[n++] = static_cast<unsigned char>(out_len >> 8);
  info[n++] = static_cast<unsigned char>(out_len);
  info[n++] = static_cast<unsigned char>(6 + label.size());
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;     // context
  info[n++] = 0x01;  // the first (and only) block
  unsigned char t[EVP_MAX_MD_SIZE];
  unsigned int t_len = 0;
  if (!HMAC(md, secret, static_cast<int>(secret_len), info, n, t, &t_len) || t_len < out_len) return false;
  std::memcpy(out, t, out_len);
  OPENSSL_cleanse(t, sizeof(t));
  return true;
}

beast::error_code ProtocolError() { return boost::system::errc::make_error_code(boost::system::errc::protocol_error); }

}  // namespace

void KeepTrafficSecrets(SSL_CTX* ctx) { SSL_CTX_set_keylog_callback(ctx, OnKeyLog); }

void StartTrack(SSL* ssl) {
  auto* t = new Track;
  if (SSL_set_ex_data(ssl, TrackIndex(), t) != 1) {
    delete t;
    return;
  }
  // The callback holds a raw pointer to the Track, so StopTrack must unhook it before deleting the
  // Track.
  SSL_set_msg_callback(ssl, OnMessage);
  SSL_set_msg_callback_arg(ssl, t);
}

void StopTrack(SSL* ssl) {
  Track* t = TrackOf(ssl);
  if (!t) return;
  SSL_set_msg_callback(ssl, nullptr);
  SSL_set_msg_callback_arg(ssl, nullptr);
  SSL_set_ex_data(ssl, TrackIndex(), nullptr);
  delete t;
}

TlsRecords::TlsRecords(int fd, const EVP_CIPHER* cipher, const EVP_MD* md, size_t key_len)
    : fd_(fd), cipher_(cipher), md_(md), key_len_(key_len) {}

TlsRecords::~TlsRecords() {
  for (Direction* d : {&read_, &write_}) {
    EVP_CIPHER_CTX_free(d->ctx);
    OPENSSL_cleanse(d->secret.data(), d->secret.size());
    OPENSSL_cleanse(d->key.data(), d->key.size());
  }
}

// Null means the library has to go on running the session. The read side is built from the
// client's secret and the write side from the server's, so this fits only the accepting end of a
// connection.
std::unique_ptr<TlsRecords> TlsRecords::TakeOver(SSL* ssl, int fd) {
  Track* t = TrackOf(ssl);
  if (!t || t->lost || !t->app_read || t->client_len == 0 || t->server_len == 0) return nullptr;
  // At rest means no handshake or shutdown under way, no bytes held inside the library, and its
  // record reader waiting for a new header ("RH"). Bytes it had already taken from the socket
  // would be missing from the stream read here.
  auto at_rest = [ssl] {
    return SSL_is_init_finished(ssl) && SSL_get_shutdown(ssl) == 0 && SSL_has_pending(ssl) == 0 &&
           std::strcmp(SSL_rstate_string(ssl), "RH") == 0;
  };
  if (SSL_version(ssl) != TLS1_3_VERSION || !at_rest()) return nullptr;
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
  if (!c) return nullptr;
  const EVP_CIPHER* cipher = nullptr;
  const EVP_MD* md = nullptr;
  size_t key_len = 0;
  switch (SSL_CIPHER_get_protocol_id(c)) {
    case 0x1301:
      cipher = EVP_aes_128_gcm(), md = EVP_sha256(), key_len = 16;
      break;
    case 0x1302:
      cipher = EVP_aes_256_gcm(), md = EVP_sha384(), key_len = 32;
      break;
    case 0x1303:
      cipher = EVP_chacha20_poly1305(), md = EVP_sha256(), key_len = 32;
      break;
    default:
      return nullptr;
  }
  const size_t hash_len = static_cast<size_t>(EVP_MD_get_size(md));
  // SetSecret copies as many bytes as the suite's hash has, so both captured secrets must be
  // exactly that long: 48 for 0x1302, 32 for the other two.
  if (t->client_len != hash_len || t->server_len != hash_len) return nullptr;
  // Our key update: the library's next record would be the first under the
  // new key, so what is sealed here starts at record 0. An update the peer
  // asked for and not yet sent is the same.
  ERR_clear_error();
  if (SSL_get_key_update_type(ssl) == SSL_KEY_UPDATE_NONE && SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  // The handshake call sends the update, and OnMessage counts it in write_gen. The state is
  // checked again because that call may also have read from the socket.
  if (SSL_do_handshake(ssl) != 1 || SSL_get_key_update_type(ssl) != SSL_KEY_UPDATE_NONE || !at_rest() ||
      t->lost || SSL_free_buffers(ssl) != 1) {
    // Not sent whole yet (it goes with the next write), or something arrived.
    ERR_clear_error();
    return nullptr;
  }
  std::unique_ptr<TlsRecords> r(new TlsRecords(fd, cipher, md, key_len));
  if (!r->SetSecret(r->read_, t->client.data()) || !r->SetSecret(r->write_, t->server.data())) return nullptr;
  // The key log gave only generation 0, so each counted update is replayed: with read_gen 2 the
  // read secret moves on twice.
  for (unsigned i = 0; i < t->read_gen; ++i) {
    if (!r->NextSecret(r->read_)) return nullptr;
  }
  for (unsigned i = 0; i < t->write_gen; ++i) {
    if (!r->NextSecret(r->write_)) return nullptr;
  }
  // Set after the loops, because every SetSecret puts the number back to 0.
  r->read_.seq = t->read_seq;
  r->write_.seq = 0;
  return r;
}

// Drops the cipher context along with the old key; Seal and OpenOne make a new one from d.key when
// they next need it.
bool TlsRecords::SetSecret(Direction& d, const unsigned char* secret) {
  const size_t hash_len = static_cast<size_t>(EVP_MD_get_size(md_));
  std::memcpy(d.secret.data(), secret, hash_len);
  d.seq = 0;
  EVP_CIPHER_CTX_free(d.ctx);  // its key is the old one
  d.ctx = nullptr;
  return ExpandLabel(md_, d.secret.data(), hash_len, "key", d.key.data(), key_len_) &&
         ExpandLabel(md_, d.secret.data(), hash_len, "iv", d.iv.data(), d.iv.size());
}

bool TlsRecords::NextSecret(Direction& d) {
  const size_t hash_len = static_cast<size_t>(EVP_MD_get_size(md_));
  unsigned char next[EVP_MAX_MD_SIZE];
  // Each generation is derived from the one before and overwrites it, so a direction can only move
  // forward.
  bool ok = ExpandLabel(md_, d.secret.data(), hash_len, "traffic upd", next, hash_len) && SetSecret(d, next);
  OPENSSL_cleanse(next, sizeof(next));
  return ok;
}

namespace {
void Nonce(const std::array<unsigned char, 12>& iv, uint64_t seq, unsigned char* out) {
  std::memcpy(out, iv.data(), 12);
  // The record number is XORed big-endian into the last eight bytes, the first four staying as
  // they are. For record 258 (0x0102), out[11] is XORed with 2 and out[10] with 1. Different
  // numbers give different nonces under one key.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<unsigned char>(seq >> (8 * i));
}
}  // namespace

unsigned char* TlsRecords::Sealed::Extend(size_t n) {
  // Grows to at least double: with room 100, len 90 and n 20 the new room is 200. The added bytes
  // are uninitialised and the caller must fill them; growing also invalidates pointers returned
  // earlier.
  if (n > room - len) {
    const size_t grown = std::max(len + n, 2 * room);
    auto more = std::make_unique_for_overwrite<unsigned char[]>(grown);
    if (len > 0) std::memcpy(more.get(), bytes.get(), len);
    bytes = std::move(more);
    room = grown;
  }
  len += n;
  return bytes.get() + len - n;
}

// Appends one record to out_ without sending it. It refuses at the last record number, since
// wrapping round would repeat a nonce under the same key.
bool TlsRecords::Seal(unsigned char type, const unsigned char* p, size_t n) {
  Direction& d = write_;
  if (d.seq == UINT64_MAX) return false;
  if (!d.ctx) {
    d.ctx = EVP_CIPHER_CTX_new();
    if (!d.ctx || EVP_EncryptInit_ex(d.ctx, cipher_, nullptr, d.key.data(), nullptr) != 1) return false;
  }
  // Content, one type byte and the tag. A full record has 16384 + 1 + 16 = 16401 bytes (0x4011),
  // so its header ends in 40 11.
  const size_t body = n + 1 + kTag;
  unsigned char header[kHeader] = {kAppData, 0x03, 0x03, static_cast<unsigned char>(body >> 8),
                                   static_cast<unsigned char>(body)};
  unsigned char nonce[12];
  Nonce(d.iv, d.seq, nonce);
  if (out_off_ == out_.size()) {
    out_.clear();
    out_off_ = 0;
  }
  const size_t at = out_.size();
  unsigned char* o = out_.Extend(kHeader + body);
  std::memcpy(o, header, kHeader);
  int len = 0;
  // The key stays in the context and only the nonce is new. The header goes in without an output
  // buffer, so it is authenticated but not encrypted; the real type follows the content,
  // encrypted.
  bool ok = EVP_EncryptInit_ex(d.ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
            EVP_EncryptUpdate(d.ctx, nullptr, &len, header, kHeader) == 1 &&
            (n == 0 || EVP_EncryptUpdate(d.ctx, o + kHeader, &len, p, static_cast<int>(n)) == 1) &&
            EVP_EncryptUpdate(d.ctx, o + kHeader + n, &len, &type, 1) == 1 &&
            EVP_EncryptFinal_ex(d.ctx, o + kHeader + n + 1, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(d.ctx, EVP_CTRL_AEAD_GET_TAG, kTag, o + kHeader + n + 1) == 1;
  if (!ok) {
    // Removes the half-made record and leaves the number unused, so out_ holds whole records only,
    // apart from what was already sent.
    out_.resize_down(at);
    ERR_clear_error();
    return false;
  }
  ++d.seq;
  return true;
}

void TlsRecords::Fail(unsigned char alert) {
  // The first fault is the one reported; later ones neither replace error_ nor send a second
  // alert.
  if (failed_) return;
  failed_ = true;
  error_ = ProtocolError();
  // Best effort, as the library does: the peer learns why.
  const unsigned char a[2] = {2, alert};
  if (Seal(kAlert, a, 2)) {
    short want = 0;
    beast::error_code ec;
    (void)Flush(want, ec);
  }
}

// Opens at most one record from in_. False means either that more bytes are needed or that the
// connection failed, so callers have to look at failed_ as well.
bool TlsRecords::OpenOne() {
  const size_t have = in_.size() - in_off_;
  if (have < kHeader) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(in_.data()) + in_off_;
  const size_t body = static_cast<size_t>(h[3]) << 8 | h[4];
  // The header is judged before the body has arrived, so a wrong type or an excessive length fails
  // at once instead of waiting for more bytes.
  if (h[0] != kAppData || h[1] != 0x03) {
    Fail(kUnexpectedMessage);
    return false;
  }
  if (body > kMaxSealed) {
    Fail(kRecordOverflow);
    return false;
  }
  if (body < kTag + 1) {
    Fail(kBadRecordMac);
    return false;
  }
  if (have < kHeader + body) return false;
  Direction& d = read_;
  if (d.seq == UINT64_MAX) {
    Fail(kUnexpectedMessage);
    return false;
  }
  if (!d.ctx) {
    d.ctx = EVP_CIPHER_CTX_new();
    if (!d.ctx || EVP_DecryptInit_ex(d.ctx, cipher_, nullptr, d.key.data(), nullptr) != 1) {
      Fail(kBadRecordMac);
      return false;
    }
  }
  unsigned char nonce[12];
  Nonce(d.iv, d.seq, nonce);
  const size_t sealed = body - kTag;
  // Opened in place at the end of plain_, trimmed to the content after.
  if (plain_off_ == plain_.size()) {
    plain_.clear();
    plain_off_ = 0;
  }
  // Where this record starts in plain_. Each rejection below cuts back to it, so content that did
  // not pass its check is not delivered, while earlier unread content stays.
  const size_t at = plain_.size();
  plain_.resize(at + sealed);
  auto* o = reinterpret_cast<unsigned char*>(plain_.data()) + at;
  int len = 0;
  unsigned char tag[kTag];
  std::memcpy(tag, h + kHeader + sealed, kTag);
  bool ok = EVP_DecryptInit_ex(d.ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
            EVP_DecryptUpdate(d.ctx, nullptr, &len, h, kHeader) == 1 &&
            EVP_DecryptUpdate(d.ctx, o, &len, h + kHeader, static_cast<int>(sealed)) == 1 &&
            EVP_CIPHER_CTX_ctrl(d.ctx, EVP_CTRL_AEAD_SET_TAG, kTag, tag) == 1 &&
            EVP_DecryptFinal_ex(d.ctx, tag, &len) == 1;  // an AEAD's end writes nothing
  in_off_ += kHeader + body;
  if (!ok) {
    plain_.resize(at);
    ERR_clear_error();
    Fail(kBadRecordMac);
    return false;
  }
  // Counted before the content is looked at: a key update below sets the number to 0, and counting
  // afterwards would make the new key start at 1.
  ++d.seq;
  // The content's type is its last byte that is not padding.
  size_t n = sealed;
  while (n > 0 && o[n - 1] == 0) --n;
  if (n == 0) {
    plain_.resize(at);
    Fail(kUnexpectedMessage);
    return false;
  }
  // For "hi", type 23 and two zeros, sealed is 5; the loop stops at n = 3, the type is o[2] and
  // the content length becomes 2.
  const unsigned char type = o[n - 1];
  --n;
  if (n > kMaxPlain) {
    plain_.resize(at);
    Fail(kRecordOverflow);
    return false;
  }
  if (type == kAppData) {
    // A record with content restarts the count, so only the 33rd empty one in a row fails the
    // connection.
    if (n > 0) {
      empty_records_ = 0;
    } else if (++empty_records_ > kMaxEmptyRecords) {
      plain_.resize(at);
      Fail(kUnexpectedMessage);
      return false;
    }
    // Data after the peer's close_notify is opened, to keep the numbering right, but dropped.
    plain_.resize(ended_ ? at : at + n);
    return true;
  }
  std::string content(reinterpret_cast<const char*>(o), n);
  plain_.resize(at);
  if (type == kAlert) {
    if (n != 2) {
      Fail(kDecodeError);
      return false;
    }
    const auto desc = static_cast<unsigned char>(content[1]);
    if (desc == 0) {
      ended_ = true;  // close_notify
    } else if (desc != 90) {  // user_canceled is followed by close_notify
      // The peer has already given up the connection, so this sets the failure directly instead of
      // calling Fail, which would send an alert back.
      failed_ = true;
      error_ = ProtocolError();
      return false;
    }
    return true;
  }
  if (type != kHandshake || n == 0) {
    Fail(kUnexpectedMessage);
    return false;
  }
  // A message may be spread over several records, so its pieces collect here until the four header
  // bytes and the one-byte body are complete.
  handshake_ += content;
  while (handshake_.size() >= 4) {
    const auto* m = reinterpret_cast<const unsigned char*>(handshake_.data());
    const size_t mlen = static_cast<size_t>(m[1]) << 16 | static_cast<size_t>(m[2]) << 8 | m[3];
    if (m[0] != kKeyUpdate) {
      Fail(kUnexpectedMessage);
      return false;
    }
    if (mlen != 1) {
      Fail(kDecodeError);
      return false;
    }
    if (handshake_.size() < 5) break;
    const unsigned char request = m[4];
    // A key change ends its record.
    if (handshake_.size() != 5) {
      Fail(kUnexpectedMessage);
      return false;
    }
    if (request > 1) {
      Fail(kIllegalParameter);
      return false;
    }
    handshake_.clear();
    if (!NextSecret(read_)) {
      Fail(kUnexpectedMessage);
      return false;
    }
    // A flag, not a count: several requests arriving before the answer goes out get a single
    // update.
    if (request == 1) update_owed_ = true;
  }
  return true;
}

// True once out_ is empty. Otherwise either want is POLLOUT and the unsent rest stays for the next
// call, or ec holds the error. MSG_NOSIGNAL turns a closed peer into an error instead of a
// SIGPIPE.
bool TlsRecords::Flush(short& want, beast::error_code& ec) {
  while (out_off_ < out_.size()) {
    ssize_t n = ::send(fd_, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL);
    if (n > 0) {
      out_off_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (errno == EINTR) continue;
      want = POLLOUT;
      return false;
    }
    ec = beast::error_code(n < 0 ? errno : EPIPE, boost::asio::error::get_system_category());
    return false;
  }
  out_.clear();
  out_off_ = 0;
  return true;
}

bool TlsRecords::SendOwedUpdate() {
  if (!update_owed_) return true;
  // Before the next application data, as the peer asked.
  static constexpr unsigned char kNotRequested[5] = {kKeyUpdate, 0, 0, 1, 0};
  // The order matters: the update message is sealed under the old write key, and only what follows
  // uses the next one. This only queues the record in out_; the callers flush it.
  if (!Seal(kHandshake, kNotRequested, sizeof(kNotRequested)) || !NextSecret(write_)) {
    failed_ = true;
    error_ = ProtocolError();
    return false;
  }
  update_owed_ = false;
  return true;
}

size_t TlsRecords::TryRead(void* p, size_t n, short& want, beast::error_code& ec) {
  want = 0;
  ec = {};
  for (;;) {
    // Opened content comes before failure and end, so bytes that arrived ahead of a fault or a
    // close_notify still reach the caller. A return of 0 comes with want set to POLLIN or with ec
    // set.
    if (plain_off_ < plain_.size()) {
      const size_t k = std::min(n, plain_.size() - plain_off_);
      std::memcpy(p, plain_.data() + plain_off_, k);
      plain_off_ += k;
      return k;
    }
    if (failed_) {
      ec = error_;
      return 0;
    }
    if (ended_) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (update_owed_ && out_off_ == out_.size()) {
      // Sent now when the socket takes it; otherwise before the next write.
      if (!SendOwedUpdate()) continue;
      short w = 0;
      beast::error_code e;
      // A full socket is no error for a read: the update stays in out_ and goes out ahead of the
      // next write.
      if (!Flush(w, e) && e) {
        ec = e;
        return 0;
      }
    }
    if (OpenOne() || failed_) continue;
    // Consumed records are removed once per receive, not once per record, which moves at most the
    // start of an unfinished record to the front.
    if (in_off_ > 0) {
      in_.erase(0, in_off_);
      in_off_ = 0;
    }
    // Read into the stack and appended: growing in_ by the whole chunk would
    // zero it first, for every read (one finding the socket empty too).
    char chunk[kReadChunk];
    ssize_t r = ::recv(fd_, chunk, kReadChunk, 0);
    if (r > 0) {
      in_.append(chunk, static_cast<size_t>(r));
      continue;
    }
    if (r == 0) {
      ec = boost::asio::ssl::error::stream_truncated;  // the end without close_notify
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      want = POLLIN;
      return 0;
    }
    ec = beast::error_code(errno, boost::asio::error::get_system_category());
    return 0;
  }
}

size_t TlsRecords::TryWrite(const void* p, size_t n, short& want, beast::error_code& ec) {
  want = 0;
  ec = {};
  if (failed_) {
    ec = error_;
    return 0;
  }
  // These bytes were sealed by the earlier call, so p and n are not looked at; sealing them again
  // would send them twice. The caller must repeat the same data until it gets the count.
  if (owed_ > 0) {
    // The caller's retry of a write whose record is partly sent.
    if (!Flush(want, ec)) return 0;
    return std::exchange(owed_, 0);
  }
  if (!Flush(want, ec)) return 0;
  if (n == 0) return 0;
  if (!SendOwedUpdate()) {
    ec = error_;
    return 0;
  }
  // A few records to a send: each sealed straight from the caller's bytes.
  const size_t k = std::min(n, kMaxPlain * kRecordsPerSend);
  for (size_t done = 0; done < k;) {
    const size_t part = std::min(k - done, kMaxPlain);
    if (!Seal(kAppData, static_cast<const unsigned char*>(p) + done, part)) {
      failed_ = true;
      ec = error_ = ProtocolError();
      return 0;
    }
    done += part;
  }
  if (Flush(want, ec)) return k;
  if (!ec) owed_ = k;
  return 0;
}

bool TlsRecords::ReadableNow() {
  // Opens what in_ already holds without receiving more, passing over records that yield no
  // content, such as key updates. Failure and end count as readable because TryRead reports them
  // without waiting.
  while (plain_off_ == plain_.size() && !failed_ && !ended_ && OpenOne()) {
  }
  return plain_off_ < plain_.size() || failed_ || ended_;
}

void TlsRecords::CloseNotify() {
  if (failed_) return;
  short want = 0;
  beast::error_code ec;
  // The alert must follow everything sealed before it, so it is given up when the socket does not
  // take the earlier bytes now. Nothing here waits or closes the socket.
  if (!Flush(want, ec) || !SendOwedUpdate()) return;
  static constexpr unsigned char kCloseNotify[2] = {1, 0};
  if (Seal(kAlert, kCloseNotify, 2)) (void)Flush(want, ec);
}

// Frees only buffers with nothing left in them; swapping with an empty string releases the
// capacity that clear would keep. The cipher contexts can go at any point between records, since
// key, iv and record number remain and the next record builds a new context from them.
void TlsRecords::GiveBackIdle() {
  if (in_off_ == in_.size()) {
    std::string().swap(in_);
    in_off_ = 0;
  }
  if (plain_off_ == plain_.size()) {
    std::string().swap(plain_);
    plain_off_ = 0;
  }
  if (out_off_ == out_.size()) {
    out_.Free();
    out_off_ = 0;
  }
  if (handshake_.empty()) std::string().swap(handshake_);
  for (Direction* d : {&read_, &write_}) {
    EVP_CIPHER_CTX_free(d->ctx);
    d->ctx = nullptr;
  }
}

}  // namespace unicorv::base::http::internal
