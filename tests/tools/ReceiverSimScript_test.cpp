// The receiver simulator's script reader, linked in (the program itself is tested in
// ReceiverSim_test).
#include "ReceiverSimScript.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

  // Found by the fuzzer as a time-out: a million copies of one raw step are within the limits
  // but take half a minute to build under its allocation tracking, so it reads with smaller
  // ones, which hold the same way.
  std::istringstream Million("repeat 1000000 raw 41414141\n");
  std::string Refused;
  try {
    ParseScript(Million, "fuzz.txt", TOrigin{}, TScriptLimits{10000, std::size_t{1} << 20});
  } catch (const std::invalid_argument& E) {
    Refused = E.what();
  }
  EXPECT_EQ("fuzz.txt:1: the script holds more than 10000 steps", Refused);
}

// A repeated step with a "#" field is numbered 1..N in that field; any other is sent N times as
// it is.
TEST(ReceiverSimScriptTest, RepeatNumbersOnlyStepsWithAHashField) {
  const struct {
    std::string Script;
    std::vector<std::string> Texts;
  } Cases[] = {
      {"repeat 3 report 1234 E 130 01 #\n",
       {"1234:E130:01:001", "1234:E130:01:002", "1234:E130:01:003"}},
      {"repeat 2 report # R 602 # 015\n", {"0001:R602:01:015", "0002:R602:02:015"}},
      {"repeat 3 raw 01 02\n", {"raw:0102", "raw:0102", "raw:0102"}},
      {"repeat 2 linktest\nrepeat 2 report 1234 S 401 0A 0FF\n",
       {"linktest", "linktest", "1234:S401:0A:0FF", "1234:S401:0A:0FF"}},
  };
  for (const auto& C : Cases) {
    std::istringstream In(C.Script);
    std::vector<std::string> Texts;
    for (const TStep& Step : ParseScript(In, "script.txt", TOrigin{}))
      Texts.push_back(Step.Frame.Text);
    EXPECT_EQ(C.Texts, Texts) << C.Script;
  }
}

}  // namespace
}  // namespace pelmar::receiversim
