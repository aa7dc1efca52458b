// Feeds arbitrary bytes, with pauses chosen by the input, to the Sur-Gard decoder. The decoder
// must stay within its 256-byte buffer, never raise out of ProcessChar, decode only 21-byte
// frames ending in DC4 (a link test as such, a report with its qualifier), and decode a
// well-formed frame that follows a pause or a DC4.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Clock.h"
#include "cidProtocol.h"

namespace {

class TFuzzClock : public pelmar::TClock {
 public:
  std::uint32_t Ticks() override { return FTicks; }
  pelmar::TDateTime Now() override { return 46000.0; }
  void Sleep(std::uint32_t Ms) override { FTicks += Ms; }
  std::uint32_t FTicks = 0xFFFF0000u;  // wraps during a run
};

TFuzzClock FuzzClock;

const std::string GoodFrame = std::string("5011 181234E13001003") + pelmar::DC4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  pelmar::SetClock(&FuzzClock);
  pelmar::TcspSurGardCID Protocol;
  int Decoded = 0;
  std::string Fed;  // the last 21 bytes given to the decoder
  Protocol.SetOnMessage([&](const pelmar::TciMessage& Msg) {
    ++Decoded;
    // A message is the 21 bytes before and with the DC4: a link test ("1", "@" at position 16)
    // or a report ("5") with its qualifier letter at position 12.
    if (Fed.size() != 21 || Fed.back() != pelmar::DC4)
      std::abort();
    if (Fed[0] == '1' && Fed[15] == '@') {
      if (!Msg.LinkTest || Msg.MessageType != 0 || Msg.Qualifier != 6 || Msg.Account != 0)
        std::abort();
    } else if (Fed[0] != '5' || Msg.Qualifier != pelmar::QualifierFromChar(Fed[11])) {
      std::abort();
    }
    if (Protocol.LastFrame() != Fed)
      std::abort();
  });
  auto Feed = [&](char C) {
    Fed += C;
    if (Fed.size() > 21)
      Fed.erase(0, Fed.size() - 21);
    Protocol.ProcessChar(C);
  };
  // Byte 0xFF followed by n: a pause of n * 8 ms; any other byte goes to the decoder.
  for (std::size_t I = 0; I < Size; ++I) {
    if (Data[I] == 0xFF && I + 1 < Size) {
      FuzzClock.Sleep(Data[++I] * 8u);
      continue;
    }
    Feed(static_cast<char>(Data[I]));
    if (Protocol.Frame().size() > 256)
      std::abort();
  }
  // Whatever came before, a good frame right after a DC4 must decode...
  Feed(pelmar::DC4);
  int Before = Decoded;
  for (char C : GoodFrame)
    Feed(C);
  if (Decoded != Before + 1 || !Protocol.Frame().empty())
    std::abort();
  // ...and so must one after noise and a pause of more than a second.
  for (std::size_t I = 0; I < Size && I < 300; ++I)
    if (Data[I] != pelmar::DC4)
      Feed(static_cast<char>(Data[I]));
  FuzzClock.Sleep(1001);
  for (char C : GoodFrame)
    Feed(C);
  if (Decoded != Before + 2 || !Protocol.Frame().empty())
    std::abort();
  pelmar::SetClock(nullptr);
  return 0;
}
