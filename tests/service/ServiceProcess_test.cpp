// The service host's process state and the scope tests take a fresh one with.
#include "ServiceProcess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmar {
namespace {

TEST(ServiceProcessTest, ScopesNestAndEachBringsThePreviousStateBack) {
  // Own is the state in effect before any scope. It is compared at the end to show that the
  // outermost scope restores it.
  TServiceProcess* Own = &ServiceProcess();
  {
    TServiceProcessScope Outer;
    EXPECT_EQ(&*Outer, &ServiceProcess());
    Outer->ConsoleLevel = 3;
    Outer->CommandLine = {"prog", "/SVC"};
    {
      // The inner scope gets a fresh state with the defaults, not a copy of Outer's changes, and
      // Outer's changes must still be there after Inner ends.
      TServiceProcessScope Inner;
      EXPECT_EQ(&*Inner, &ServiceProcess());
      EXPECT_EQ(1, ServiceProcess().ConsoleLevel) << "a fresh state has the defaults";
      EXPECT_TRUE(ServiceProcess().CommandLine.empty());
    }
    EXPECT_EQ(&*Outer, &ServiceProcess());
    EXPECT_EQ(3, ServiceProcess().ConsoleLevel);
    EXPECT_EQ((std::vector<std::string>{"prog", "/SVC"}), ServiceProcess().CommandLine);
  }
  EXPECT_EQ(Own, &ServiceProcess());
}

}  // namespace
}  // namespace pelmar
