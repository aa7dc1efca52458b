/*
 * Runs the /SETKEY command against a temporary settings store with a stubbed line reader. It
 * checks exit codes, messages, and what ends up stored for channel 101 or one of its accounts.
 * SetKey resets Out, Err and the read count before each call, so every assertion sees only that
 * run. Stored reloads the keys from the store each time rather than trusting the command's output.
 * Exit code 0 means the key was stored or removed, 1 a bad or missing key line, and 2 a command
 * refused before any read.
 */
#include "KeySetup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "ChannelKeys.h"
#include "Registry.h"
#include "TestSetup.h"
#include "ToolProcess.h"

namespace pelmar {
namespace {

using ::testing::HasSubstr;

// A 16-byte key in the dash-separated hex form the command accepts.
const std::string Key128 = "2B-7E-15-16-28-AE-D2-A6-AB-F7-15-88-09-CF-4F-3C";

class KeySetupTest : public ::testing::Test {
 protected:
  // /SETKEY ChannelID with Line typed; the exit code, with what was said kept in Out and Err.
  // The input ends without a line when Line is nullopt.
  int SetKey(const std::string& ChannelID, const std::optional<std::string>& Line,
             bool Admin = true, const std::string& Account = "") {
    Out.str("");
    Err.str("");
    Reads = 0;
    return RunSetKey(
        Setup, ChannelID, Admin,
        [&](std::int32_t) {
          ++Reads;
          return Line;
        },
        Out, Err, Account);
  }
  // The key channel 101 has in the store; "" without one.
  std::string Stored() {
    TRegistry Registry(Root);
    TChannelKeys Keys;
    Keys.Load(Registry, Setup.RegistryPath());
    const TChannelKey* Key = Keys.Find(101);
    return Key != nullptr ? Key->Text : "";
  }

  test::TTempDir Temp;
  std::string Root = Temp.File("settings");
  test::TTestSetup Setup{Root};
  std::ostringstream Out, Err;
  int Reads = 0;
};

TEST_F(KeySetupTest, StoresReplacesAndRemovesAKeyWithoutEverSayingIt) {
  // The trailing space and carriage return are trimmed before the key is stored.
  EXPECT_EQ(0, SetKey("101", Key128 + " \r"));
  EXPECT_EQ(Key128, Stored());
  EXPECT_THAT(Out.str(), HasSubstr("Encryption key of channel 101 stored"));
  EXPECT_THAT(Out.str(), ::testing::Not(HasSubstr("2B-7E")));

  const std::string Key192 =
      "00-01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10-11-12-13-14-15-16-17";
  EXPECT_EQ(0, SetKey("101", Key192));
  EXPECT_EQ(Key192, Stored());

  // An input that ends without a line (a closed pipe, Ctrl+D) removes nothing.
  EXPECT_EQ(1, SetKey("101", std::nullopt));
  EXPECT_EQ("No key read: the input ended before a line; nothing changed\n", Err.str());
  EXPECT_EQ(Key192, Stored());

  // An empty line removes the key. A second empty line reports there was none and still exits with
  // 0.
  EXPECT_EQ(0, SetKey("101", ""));
  EXPECT_EQ("Encryption key of channel 101 removed\n", Out.str());
  EXPECT_EQ("", Stored());
  EXPECT_EQ(0, SetKey("101", ""));
  EXPECT_EQ("Channel 101 had no encryption key\n", Out.str());
}

// An IP panel channel's account gets a key of its own, in the channel's key's Accounts.
TEST_F(KeySetupTest, StoresAndRemovesTheKeyOfAnAccount) {
  EXPECT_EQ(0, SetKey("101", Key128, true, "12ab"));
  EXPECT_THAT(Out.str(), HasSubstr("Encryption key of account 12AB of channel 101 stored in "
                                   "Software\\PelMar\\ContactID\\Channels\\101\\Accounts\\12AB"));
  TRegistry Registry(Root);
  TChannelKeys Keys;
  Keys.Load(Registry, Setup.RegistryPath());
  ASSERT_NE(nullptr, Keys.FindAccount(101, "12AB"));
  EXPECT_EQ("", Stored()) << "the channel's own key is untouched";
  EXPECT_EQ(0, SetKey("101", "", true, "12AB"));
  EXPECT_EQ("Encryption key of account 12AB of channel 101 removed\n", Out.str());
  // The account is checked before any read, so Reads stays 0. A lower-case account is stored
  // upper-cased, as "12ab" became "12AB".
  EXPECT_EQ(2, SetKey("101", Key128, true, "12-AB"));
  EXPECT_EQ("/SETKEY takes an account of 1 to 16 letters and digits, not \"12-AB\"\n", Err.str());
  EXPECT_EQ(0, Reads);
}

TEST_F(KeySetupTest, RefusesWithoutRootABadChannelIDAndABadKey) {
  struct TCase {
    std::string ChannelID, Line;
    bool Admin;
    int WantCode;
    std::string WantErr;
    int WantReads;
  };
  // Rights and the channel ID are checked before reading, giving 0 reads and code 2. The key's
  // length and format are checked only after one line is read, giving code 1. "2B-7E" is 2 bytes,
  // not 16, 24 or 32.
  const TCase Cases[] = {
      {"101", Key128, false, 2, "Need administrator privileges to change an encryption key!\n", 0},
      {"", Key128, true, 2,
       "/SETKEY needs the ID of a channel object (a number from 1 to 2147483647), not \"\"\n", 0},
      {"12x", Key128, true, 2,
       "/SETKEY needs the ID of a channel object (a number from 1 to 2147483647), not \"12x\"\n",
       0},
      {"101", "2B-7E", true, 1, "Invalid key length! Supported sizes are: 128, 192 and 256 bits.\n",
       1},
      {"101", "secret-text-not-hex", true, 1,
       "Invalid encryption key! Valid format is: 01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10\n",
       1},
  };
  for (const TCase& C : Cases) {
    EXPECT_EQ(C.WantCode, SetKey(C.ChannelID, C.Line, C.Admin)) << C.ChannelID << " " << C.Line;
    EXPECT_EQ(C.WantErr, Err.str());
    EXPECT_EQ("", Out.str());
    EXPECT_EQ(C.WantReads, Reads) << "the key is read only once the command may use it";
    EXPECT_EQ("", Stored());
  }
}

}  // namespace
}  // namespace pelmar
