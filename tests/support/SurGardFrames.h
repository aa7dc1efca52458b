// Sur-Gard frames as a receiver sends them, for the tests of what reads them. A report frame is
// "5", receiver "01", line "1", a blank, message type "18", account (4 hex digits), qualifier,
// event code (3 hex digits), group (2 hex digits), zone (3 hex digits) and DC4 (0x14): 21 bytes.
#pragma once

#include <string>

namespace pelmar::test {

// The report frame of these fields. They go in as they are, unchecked, so that a test can build
// a frame the decoder must refuse; the defaults are a burglary (E130) of account 1234 in group
// 01, zone 003.
std::string ReportFrame(const std::string& Account = "1234", char Qualifier = 'E',
                        const std::string& Code = "130", const std::string& Group = "01",
                        const std::string& Zone = "003");
// A link test: "1", blanks, "@" at index 15, blanks and DC4.
std::string LinkTestFrame();

}  // namespace pelmar::test
