// The bytes a receiver sends over TCP, plain or AES-CFB encrypted, through the TCP channel and
// the receiver that polls it. A loopback connection per input plays the receiver: it takes the
// channel's initial vector when encryption is on and sends the input in pieces.
//
// Input: byte 0 holds the settings: bits 0-1 no encryption, or AES with the tests' 128, 192 or
// 256-bit key; bit 2 the input is sent as it is, the cipher text itself, instead of being
// encrypted first; bit 3 acknowledge events; bits 4-7 the size of the pieces (1 + n * 17 bytes).
// The rest is what the receiver sends.
//
// The receiver must read every byte, raise nothing, hand out only reports with fields in range,
// and answer (each report as soon as it is handed out) only with ACK bytes, which the loopback
// side decrypts; at the end a report after a DC4 must still decode and be acknowledged.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "FuzzCheck.h"
#include "LoopbackPeer.h"
#include "TCPChannel.h"
#include "cidProtocol.h"
#include "cidReceiver.h"

namespace {

using pelmar::fuzz::Require;

using namespace pelmar;

// The keys of the channel's tests.
const char* const Keys[] = {
    "",
    "2B-7E-15-16-28-AE-D2-A6-AB-F7-15-88-09-CF-4F-3C",
    "8E-73-B0-F7-DA-0E-64-52-C8-10-F3-2B-80-90-79-E5-62-F8-EA-D2-52-2C-6B-7B",
    ("60-3D-EB-10-15-CA-71-BE-2B-73-AE-F0-85-7D-77-81-1F-35-2C-07-3B-61-08-D7-2D-98-10-A3-09-14-"
     "DF-F4"),
};

const std::string GoodFrame = std::string("5011 181234E13001003") + DC4;

// The receiver's side of AES-CFB-128, from OpenSSL directly.
class TPeerCipher {
 public:
  TPeerCipher(const std::vector<std::uint8_t>& Key, const std::string& IV, bool Encrypt) {
    const EVP_CIPHER* Cipher = Key.size() == 16   ? EVP_aes_128_cfb128()
                               : Key.size() == 24 ? EVP_aes_192_cfb128()
                                                  : EVP_aes_256_cfb128();
    Require(
        FContext != nullptr && EVP_CipherInit_ex(FContext, Cipher, nullptr, Key.data(),
                                                 reinterpret_cast<const unsigned char*>(IV.data()),
                                                 Encrypt ? 1 : 0) == 1,
        "the peer's cipher starts");
  }
  ~TPeerCipher() { EVP_CIPHER_CTX_free(FContext); }
  TPeerCipher(const TPeerCipher&) = delete;
  TPeerCipher& operator=(const TPeerCipher&) = delete;

  std::string Update(const std::string& In) {
    std::string Out(In.size(), '\0');
    int Length = 0;
    if (!In.empty())
      Require(EVP_CipherUpdate(FContext, reinterpret_cast<unsigned char*>(Out.data()), &Length,
                               reinterpret_cast<const unsigned char*>(In.data()),
                               static_cast<int>(In.size())) == 1,
              "the peer's cipher works");
    return Out;
  }

 private:
  EVP_CIPHER_CTX* FContext = EVP_CIPHER_CTX_new();
};

// The TCP channel with a count of the bytes it has read and written.
class TCountingChannel : public TTCPChannel {
 public:
  std::size_t BytesRead = 0;
  std::size_t BytesWritten = 0;

 protected:
  int DoRead(void* Buffer, int Count) override {
    const int N = TTCPChannel::DoRead(Buffer, Count);
    BytesRead += static_cast<std::size_t>(N);
    return N;
  }
  void DoWrite(const void* Buffer, int Count) override {
    TTCPChannel::DoWrite(Buffer, Count);
    BytesWritten += static_cast<std::size_t>(Count);
  }
};

// One listener for the whole run: every input connects anew.
test::TLoopbackListener& Listener() {
  static test::TLoopbackListener L;
  return L;
}

class TRun {
 public:
  explicit TRun(std::uint8_t Settings) : FKeyIndex(Settings & 3), FAsItIs((Settings & 4) != 0) {
    Receiver.SetAckEvents((Settings & 8) != 0);
    Receiver.SetTimeout(30000);
    Piece = 1 + (Settings >> 4) * 17u;
    Channel.SetBlocking(true);
    Channel.SetAddress(Listener().Address());
    Channel.SetEncryption(FKeyIndex != 0);
    Channel.SetEncryptionKey(Keys[FKeyIndex]);
    Channel.Open();
    Require(Channel.IsOpen(), "the channel connects");
    Peer = Listener().Accept();
    Require(Peer.Valid(), "the connection is accepted");
    // Small pieces leave at once instead of waiting for the acknowledgement of the last one.
    const int One = 1;
    setsockopt(Peer.Fd(), IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    Receiver.ConnectionStarted();
    if (FKeyIndex != 0) {
      const std::string IV = Peer.Receive(16);
      Require(IV.size() == 16, "the initial vector comes first");
      const std::vector<std::uint8_t> Key = TTCPChannel::ParseKey(Keys[FKeyIndex]);
      Encrypt = std::make_unique<TPeerCipher>(Key, IV, true);
      Decrypt = std::make_unique<TPeerCipher>(Key, IV, false);
    }
    Taken = Channel.BytesWritten;
  }

  ~TRun() {
    // A reset leaves no connection waiting out its time on either side.
    Peer.Reset();
  }

  // Sends Bytes in pieces and polls until the channel has read each piece.
  void Send(const std::string& Bytes, bool AsItIs) {
    for (std::size_t At = 0; At < Bytes.size(); At += Piece) {
      std::string Chunk = Bytes.substr(At, Piece);
      Peer.Send(Encrypt && !AsItIs ? Encrypt->Update(Chunk) : Chunk);
      Sent += Chunk.size();
      while (Channel.BytesRead < Sent) {
        WaitReadable();
        Poll();
      }
    }
  }

  void Check(const std::string& Input) {
    Send(Input, FAsItIs);
    Received();
    // Whatever came before, a report after a DC4 decodes and is acknowledged. Cipher text sent
    // as it is has moved the peer's key stream out of step, so the report can follow only
    // without encryption then.
    if (FAsItIs && Encrypt)
      return;
    // The DC4 may complete a frame that was under way; only what follows it is counted.
    Send(std::string(1, DC4), false);
    Received();
    const int Before = Reports;
    Send(GoodFrame, false);
    Require(Reports == Before + 1, "a report after a DC4 decodes");
    Require(Received() == (Receiver.AckEvents() ? std::string(1, ACK) : std::string()),
            "the report is acknowledged when acknowledgements are on");
  }

 private:
  // One poll; every report it gave is answered, as the service answers it once stored.
  void Poll() {
    std::vector<TReceivedReport> Read;
    Receiver.Poll(Read);
    for (const TReceivedReport& R : Read) {
      const TciMessage& Msg = R.Msg;
      Require(!Msg.LinkTest, "link tests are not passed on");
      Require(Msg.Account <= 0xFFFF && Msg.Code <= 0xFFF && Msg.Group <= 0xFF && Msg.Zone <= 0xFFF,
              "report fields within their digits");
      ++Reports;
      Receiver.Acknowledge(R.Token);
    }
  }

  // Until the channel's socket has bytes to read; libFuzzer's timer signal may cut a poll short.
  void WaitReadable() {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      pollfd P{Channel.WaitHandle(), POLLIN, 0};
      const int R = poll(&P, 1, 100);
      if (R == 1)
        return;
      Require(R == 0 || errno == EINTR, "poll works");
      Require(std::chrono::steady_clock::now() < Deadline, "the sent bytes arrive");
    }
  }

  // What the channel wrote since the last call, decrypted: only ACK bytes.
  std::string Received() {
    const std::size_t Count = Channel.BytesWritten - Taken;
    std::string Bytes = Peer.Receive(Count, 10000);
    Require(Bytes.size() == Count, "what the channel wrote arrives");
    Taken = Channel.BytesWritten;
    if (Decrypt)
      Bytes = Decrypt->Update(Bytes);
    Require(Bytes.find_first_not_of(ACK) == std::string::npos, "only ACK bytes are written");
    Require(Receiver.AckEvents() || Bytes.empty(), "nothing is written without acknowledgements");
    return Bytes;
  }

  test::TFakeClock Clock;
  TCountingChannel Channel;
  TReceiver Receiver{TcspSurGardCID::Create, Channel};
  test::TLoopbackPeer Peer;
  std::unique_ptr<TPeerCipher> Encrypt, Decrypt;
  int FKeyIndex;
  bool FAsItIs;
  std::size_t Piece = 1;
  std::size_t Sent = 0;
  std::size_t Taken = 0;  // of the bytes the channel wrote, those the peer has read
  int Reports = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size == 0)
    return 0;
  TRun Run(Data[0]);
  Run.Check(std::string(reinterpret_cast<const char*>(Data + 1), Size - 1));
  return 0;
}
