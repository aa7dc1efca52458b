// The bytes a receiver sends, through an in-memory channel and the receiver that polls it, as the
// service's channel runtime drives them: polls, pauses, device failures, reconnections, and a
// service that stores and answers reports or does not, are chosen by the input.
//
// Input: byte 0 holds the settings (bit 0 acknowledge events, bit 1 reports are not stored,
// bits 2-7 the receiver's time-out in seconds); the rest is what the receiver sends, where 0xFF
// is followed by a command:
//   00-EF  a pause of n * 8 ms, then a poll       F0  a poll
//   F1     the next read fails                    F2  the next write fails
//   F3     the channel closes                     F4  the channel reconnects
//   F5     the next report is not stored          F6  storing flips
//   F7-FE  at most (n - F6) * 13 bytes per read    FF  the byte FF itself
//
// After every poll: the receiver read at most 100 bytes, handed out only reports with fields in
// range, and wrote at most one ACK, only when the last message it decoded was a link test and
// only when it acknowledges events. Every report stored is then answered: at most one ACK, only
// with acknowledgements on, and the receiver's reads stay within a few KiB. A failure raises
// EChannelError and nothing else. At the end a report after a DC4 must still decode and be
// acknowledged when stored.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CustomChannel.h"
#include "Exception.h"
#include "FakeClock.h"
#include "FuzzCheck.h"
#include "MemoryChannel.h"
#include "Utilities.h"
#include "cidProtocol.h"
#include "cidReceiver.h"

namespace {

using pelmar::fuzz::Require;

using namespace pelmar;

// What the decoder did, seen from inside: whether the last message it decoded was a link test.
// The decoder is made through a function pointer, so this lives here.
struct TDecoded {
  bool LastWasLinkTest = false;
};
TDecoded Decoded;

// The Sur-Gard decoder with its message event watched.
class TWatchedSurGard : public TcspSurGardCID {
 public:
  static std::unique_ptr<TCentralStationProtocol> Create() {
    return std::make_unique<TWatchedSurGard>();
  }

  void ProcessChar(char C) override {
    if (!FWatching) {
      // The receiver set its handler when it made the decoder; it is wrapped once.
      FWatching = true;
      FOnMessage = [Inner = FOnMessage](const TciMessage& Msg) {
        Decoded.LastWasLinkTest = Msg.LinkTest;
        if (Inner)
          Inner(Msg);
      };
    }
    TcspSurGardCID::ProcessChar(C);
  }

 private:
  bool FWatching = false;
};

const std::string GoodFrame = std::string("5011 181234E13001003") + DC4;

class TRun {
 public:
  explicit TRun(std::uint8_t Settings) {
    Decoded = {};
    Channel.Open();
    AckEvents = (Settings & 1) != 0;
    Takes = (Settings & 2) == 0;
    Receiver.SetAckEvents(AckEvents);
    Receiver.SetTimeout(static_cast<std::uint16_t>((Settings >> 2) * 1000));
  }

  void Command(std::uint8_t C) {
    if (C < 0xF0) {
      Clock.Advance(C * 8u);
      Poll();
    } else if (C == 0xF0) {
      Poll();
    } else if (C == 0xF1) {
      Channel.FailRead = "read failed";
    } else if (C == 0xF2) {
      Channel.FailWrite = "write failed";
    } else if (C == 0xF3) {
      Channel.Close();
    } else if (C == 0xF4) {
      Reconnect();
    } else if (C == 0xF5) {
      FailNext = true;
    } else if (C == 0xF6) {
      Takes = !Takes;
    } else {
      Channel.MaxRead = (C - 0xF6) * 13;
    }
  }

  void Send(char C) { Channel.Input += C; }

  // Polls until what was sent is read, reconnecting after failures.
  void Drain() {
    for (int Rounds = 0; !Channel.Input.empty(); ++Rounds) {
      Require(Rounds < 100000, "the receiver reads what was sent");
      if (!Channel.IsOpen())
        Reconnect();
      Poll();
    }
  }

  // Whatever came before, a report after a DC4 decodes, and is acknowledged when stored.
  void CheckRecovery() {
    Drain();
    Channel.FailRead.clear();
    Channel.FailWrite.clear();
    FailNext = false;
    if (!Channel.IsOpen())
      Reconnect();
    // The DC4 may complete a frame that was under way; only what follows it is counted.
    Channel.Input = std::string(1, DC4);
    Drain();
    const int Before = Reports;
    Channel.Output.clear();
    Channel.Input = GoodFrame;
    Drain();
    Require(Reports == Before + 1, "a report after a DC4 decodes");
    Require(Channel.Output == (AckEvents && Takes ? std::string(1, ACK) : std::string()),
            "the report is acknowledged when stored");
  }

 private:
  // A report handed out: checked, then stored and answered, or not.
  void Handle(const TReceivedReport& Report) {
    const TciMessage& Msg = Report.Msg;
    Require(!Msg.LinkTest, "link tests are not handed out");
    Require(Msg.Qualifier == 1 || Msg.Qualifier == 3 || Msg.Qualifier == 6, "a known qualifier");
    Require(Msg.Account <= 0xFFFF && Msg.Code <= 0xFFF && Msg.Group <= 0xFF && Msg.Zone <= 0xFFF,
            "report fields within their digits");
    ++Reports;
    if (FailNext) {
      FailNext = false;
      return;
    }
    if (!Takes)
      return;
    const std::size_t InputBefore = Channel.Input.size();
    const int WritesBefore = Channel.Writes;
    const std::size_t OutputBefore = Channel.Output.size();
    try {
      Receiver.Acknowledge(Report.Token);
    } catch (const EChannelError&) {
      // The write or a read before it failed: the channel closed itself.
    }
    Require(InputBefore - Channel.Input.size() <= 4096 + 100, "the reads before an answer stop");
    Require(Channel.Writes <= WritesBefore + 1, "one answer at most");
    Require(AckEvents || Channel.Writes == WritesBefore, "no answer without acknowledgements");
    const std::string Written = Channel.Output.substr(OutputBefore);
    Require(Written.empty() || Written == std::string(1, ACK), "the ACK byte");
  }

  void Reconnect() {
    if (!Channel.IsOpen())
      Channel.Open();
    Receiver.ConnectionStarted();
    Require(!Receiver.Heard(), "a new connection has heard nothing");
  }

  void Poll() {
    const std::size_t InputBefore = Channel.Input.size();
    const std::size_t OutputBefore = Channel.Output.size();
    const int WritesBefore = Channel.Writes;
    Decoded.LastWasLinkTest = false;
    std::vector<TReceivedReport> Read;
    bool Failed = false;
    try {
      Receiver.Poll(Read);
    } catch (const EChannelError&) {
      Failed = true;
    }
    Require(InputBefore - Channel.Input.size() <= 100, "at most 100 bytes per poll");
    const std::string Written = Channel.Output.substr(OutputBefore);
    if (Channel.Writes != WritesBefore) {
      Require(AckEvents, "nothing is written without acknowledgements");
      Require(Channel.Writes == WritesBefore + 1, "one write per poll");
      Require(Decoded.LastWasLinkTest, "at once only a link test is answered");
      Require(Written == std::string(1, ACK) || (Failed && Written.empty()), "the ACK byte");
    } else if (AckEvents && !Failed) {
      Require(!Decoded.LastWasLinkTest, "a link test is answered at once");
    }
    if (!Failed)
      Require(Receiver.Online() == (TicksSince(Receiver.LastMessageTick()) < Receiver.Timeout()),
              "online while the receiver spoke within its time-out");
    for (const TReceivedReport& Report : Read)
      Handle(Report);
  }

  test::TFakeClock Clock;
  test::TMemoryChannel Channel;
  TReceiver Receiver{TWatchedSurGard::Create, Channel};
  bool AckEvents = false;
  bool Takes = true;
  bool FailNext = false;
  int Reports = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size == 0)
    return 0;
  TRun Run(Data[0]);
  for (std::size_t I = 1; I < Size; ++I) {
    if (Data[I] != 0xFF || I + 1 == Size) {
      Run.Send(static_cast<char>(Data[I]));
    } else if (Data[++I] == 0xFF) {
      Run.Send(static_cast<char>(0xFF));
    } else {
      Run.Command(Data[I]);
    }
  }
  Run.CheckRecovery();
  return 0;
}
