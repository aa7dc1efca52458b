// The receiver simulator's script reader, linked in (the program itself is tested in
// ReceiverSim_test).
#include "ReceiverSimScript.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace pelmar::receiversim {
namespace {

std::string Problem(const std::string& Script) {
  std::istringstream In(Script);
  try {
    ParseScript(In, "script.txt", TOrigin{});
  } catch (const std::invalid_argument& E) {
    return E.what();
  }
  return "";
}

std::string Lines(int Count, const std::string& Line) {
  std::string Text;
  for (int I = 0; I < Count; ++I)
    Text += Line + "\n";
  return Text;
}

// Found by the fuzzer as an out-of-memory: three lines of "repeat 1000000 raw" with 200 bytes
// each made the reader hold gigabytes. A repeat that would pass a limit is refused before it is
// expanded, on the line that passes it.
TEST(ReceiverSimScriptTest, RepeatsPastTheScriptLimitsAreRefusedBeforeTheyExpand) {
  const struct {
    std::string Script;
    std::string Want;
  } Cases[] = {
      {Lines(3, "repeat 1000000 raw " + std::string(400, '4')),
       "script.txt:1: the script holds more than 67108864 bytes"},
      {"repeat 1000000 linktest\nlinktest\n",
       "script.txt:2: the script holds more than 1000000 steps"},
      {"repeat 600000 linktest\n# the next one passes the limit\nrepeat 400001 linktest\n",
       "script.txt:3: the script holds more than 1000000 steps"},
      {"repeat 0 raw " + std::string(400, '4') + "\nrepeat 3 linktest\n", ""},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(C.Want, Problem(C.Script)) << C.Script.substr(0, 80);
}

}  // namespace
}  // namespace pelmar::receiversim
