/*
 * Builds Sur-Gard frames as strings: a report joins the prefix "5011 18", the fields and DC4, and
 * a link test sets three bytes of a blank frame.
 */
#include "SurGardFrames.h"

#include "cidProtocol.h"

namespace pelmar::test {

std::string ReportFrame(const std::string& Account, char Qualifier, const std::string& Code,
                        const std::string& Group, const std::string& Zone) {
  return "5011 18" + Account + Qualifier + Code + Group + Zone + DC4;
}

std::string LinkTestFrame() {
  std::string Frame(SurGardFrameLength, ' ');
  Frame[0] = '1';
  Frame[15] = '@';
  Frame.back() = DC4;
  return Frame;
}

}  // namespace pelmar::test
