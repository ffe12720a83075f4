// A server's TLS 1.3 session carried on without the library's session
// object: once a connection only waits (a watch between its events), the
// library's state of it (some 18 KB: the session object, its record layer,
// the key exchange's keys, the handshake's remains) is freed, and its
// records are sealed and opened here with the session's traffic keys. A
// connection asked for a large write is taken over too: a record is sealed
// here straight from the bytes given, where the library first copies them
// into its record buffer, and a write's records leave in one send.
//
// What that needs is followed from the library's callbacks while the
// session runs (SessionTrack): the traffic secrets the key log gives, the
// key updates each way, and how many records were read under the current
// read key. The sending side starts afresh: the take-over first sends a key
// update, after which the library's next record would have been the first
// under a new key, so no record number is ever guessed for what is sealed.
//
// Internal to base/http.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/beast/core/error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace unicorv::base::http::internal {

namespace beast = boost::beast;

// On a server context: its sessions' traffic secrets reach their tracks.
void KeepTrafficSecrets(SSL_CTX* ctx);
// Follows `ssl` (a server session before its handshake) for a take-over.
void StartTrack(SSL* ssl);
// No take-over of `ssl`: its track is dropped.
void StopTrack(SSL* ssl);

class TlsRecords {
 public:
  // From `ssl`, a tracked server session on descriptor `fd` that has nothing
  // read ahead or left to send: sends its key update and takes it over; the
  // caller then frees `ssl`. Null (and `ssl` untouched but for a key update
  // that may still be on its way) when it cannot be taken over now.
  static std::unique_ptr<TlsRecords> TakeOver(SSL* ssl, int fd);
  ~TlsRecords();
  TlsRecords(const TlsRecords&) = delete;
  TlsRecords& operator=(const TlsRecords&) = delete;

  // As SSL_read and SSL_write on a non-blocking socket: bytes moved, or 0
  // with `want` set (POLLIN/POLLOUT) while waiting for the socket, or 0 with
  // `ec` set (eof on the peer's close_notify). A write left waiting is
  // called again with the same bytes. A write takes up to four records'
  // bytes at once.
  size_t TryRead(void* p, size_t n, short& want, beast::error_code& ec);
  size_t TryWrite(const void* p, size_t n, short& want, beast::error_code& ec);
  // Whether a read would return without waiting for the socket.
  bool ReadableNow();
  // Sends close_notify (best effort, without waiting).
  void CloseNotify();
  // Gives back the room kept between reads and writes (made again by the
  // next one); what is not yet read or sent stays.
  void GiveBackIdle();

 private:
  struct Direction {
    std::array<unsigned char, EVP_MAX_MD_SIZE> secret{};
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 12> iv{};
    uint64_t seq = 0;
    EVP_CIPHER_CTX* ctx = nullptr;  // made by its first record, freed while idle
  };
  TlsRecords(int fd, const EVP_CIPHER* cipher, const EVP_MD* md, size_t key_len);
  bool SetSecret(Direction& d, const unsigned char* secret);
  bool NextSecret(Direction& d);
  bool Seal(unsigned char type, const unsigned char* p, size_t n);
  // One whole record from in_ opened into plain_ (or acted on); false when
  // none is whole yet. Sets failed_/ended_.
  bool OpenOne();
  bool Flush(short& want, beast::error_code& ec);
  // Seals the key update the peer asked for and moves to the next key.
  bool SendOwedUpdate();
  void Fail(unsigned char alert);

  const int fd_;
  const EVP_CIPHER* cipher_;
  const EVP_MD* md_;
  const size_t key_len_;
  Direction read_, write_;
  std::string in_;         // sealed bytes read, not yet opened
  size_t in_off_ = 0;
  std::string plain_;      // opened application data not yet taken
  size_t plain_off_ = 0;
  std::string handshake_;  // a post-handshake message's bytes so far
  // Sealed bytes not yet sent: room grown without the zero fill a string's
  // growth writes, since every byte is sealed into at once.
  struct Sealed {
    std::unique_ptr<unsigned char[]> bytes;
    size_t len = 0, room = 0;
    size_t size() const { return len; }
    const unsigned char* data() const { return bytes.get(); }
    // `n` more bytes at the end, to be written by the caller.
    unsigned char* Extend(size_t n);
    void clear() { len = 0; }
    void resize_down(size_t n) { len = n; }
    void Free() { *this = Sealed(); }
  };
  Sealed out_;
  size_t out_off_ = 0;
  size_t owed_ = 0;        // the plain bytes of a write left waiting
  unsigned empty_records_ = 0;  // empty application data records in a row
  bool update_owed_ = false;  // the peer asked for a key update not yet sealed
  bool ended_ = false;     // close_notify read
  bool failed_ = false;
  beast::error_code error_;

};

}  // namespace unicorv::base::http::internal
