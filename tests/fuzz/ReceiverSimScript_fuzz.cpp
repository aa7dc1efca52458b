// Feeds arbitrary bytes to the receiver simulator's script reader. Bad input must end in
// std::invalid_argument naming the script and the line, never in another exception or a crash.
// What it reads must be what the simulator can send: report and link-test frames of 21 bytes
// ending in DC4, report frames that come back the same from their text, raw bytes that come back
// the same from their hex.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "ReceiverSimScript.h"

namespace {

using pelmar::fuzz::Require;

using namespace pelmar::receiversim;

void CheckFrame(const TFrame& Frame, const TOrigin& Origin) {
  switch (Frame.Kind) {
    case TFrameKind::Report:
      Require(Frame.Bytes.size() == FrameLength, "a report frame has 21 bytes");
      Require(Frame.Bytes[0] == '5' && Frame.Bytes.back() == DC4, "a report frame is 5...DC4");
      // The text separates fields with ':', so a qualifier ':' cannot be read back from it.
      if (Frame.Bytes[11] != ':')
        Require(ReportFrameOf(Frame.Text, Origin).Bytes == Frame.Bytes,
                "a report frame comes back from its text");
      break;
    case TFrameKind::LinkTest:
      Require(Frame.Bytes == LinkTestFrame(Origin).Bytes, "a link test is the link-test frame");
      break;
    case TFrameKind::Raw:
      Require(!Frame.Bytes.empty(), "raw bytes are not empty");
      Require(Frame.Text == "raw:" + HexOf(Frame.Bytes), "raw bytes are named by their hex");
      Require(BytesOfHex(HexOf(Frame.Bytes)) == Frame.Bytes, "raw bytes come back from their hex");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  // The first byte picks where the frames say they come from.
  const TOrigin Origin{Size > 0 ? Data[0] % 100 : 1, Size > 0 ? Data[0] % 10 : 1};
  std::istringstream In(std::string(reinterpret_cast<const char*>(Data), Size));
  std::vector<TStep> Steps;
  try {
    // Smaller limits than the simulator's: a script of a million copied steps is valid but takes
    // half a minute to build and free under the fuzzer's allocation tracking, which would end
    // the run as a time-out.
    Steps = ParseScript(In, "fuzz.txt", Origin, TScriptLimits{10000, std::size_t{1} << 20});
  } catch (const std::invalid_argument& E) {
    Require(std::string(E.what()).rfind("fuzz.txt:", 0) == 0, "a problem names the script");
    return 0;
  }
  const TFrame* Checked = nullptr;
  for (const TStep& Step : Steps) {
    switch (Step.Kind) {
      case TStep::Send:
        // A repeated frame is checked once: a script may hold a million of them.
        if (Checked == nullptr || Checked->Bytes != Step.Frame.Bytes)
          CheckFrame(Step.Frame, Origin);
        Checked = &Step.Frame;
        break;
      case TStep::Noise:
        Require(!Step.Bytes.empty(), "noise has bytes");
        break;
      case TStep::Garbage:
        Require(Step.Count >= 0 && Step.Count <= 65536, "garbage within its limit");
        break;
      case TStep::Wait:
        Require(Step.Ms <= 86400000, "a pause within a day");
        break;
      case TStep::Await:
        Require(!Step.Bytes.empty(), "await names a file");
        break;
      case TStep::Cut:
        break;
    }
  }
  return 0;
}
