/*
 * Tests the channel key store, where keys written per channel under one registry path are loaded
 * into a TChannelKeys. The loaded store names each key it cannot read, keeps keys that already
 * worked through read failures, and moves its generation only when the loaded content changes.
 * Store checks key text and account names before it writes, and Remove reports whether anything
 * was there. Each fixture test works on a temporary settings directory behind a TRegistry.
 */
#include "ChannelKeys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "Failure.h"
#include "Registry.h"
#include "ToolProcess.h"

namespace pelmar {
namespace {

using ::testing::HasSubstr;

// The root path that every Store, Remove and Load here shares; channel keys live under its
// Channels subkey.
const std::string Path = "Software\\PelMar\\ContactID";
const std::string Key128 = "2B-7E-15-16-28-AE-D2-A6-AB-F7-15-88-09-CF-4F-3C";
const std::string Key256 =
    "60-3D-EB-10-15-CA-71-BE-2B-73-AE-F0-85-7D-77-81-1F-35-2C-07-3B-61-08-D7-2D-98-10-A3-09-14-DF-"
    "F4";

class ChannelKeysTest : public ::testing::Test {
 protected:
  // Writes Text as the whole values file of the key of channel subkey Name.
  void WriteValues(const std::string& Name, const std::string& Text) {
    // Passing true lets OpenKey create the subkey, so a test can plant values for a channel that
    // Store never touched.
    ASSERT_TRUE(Reg.OpenKey(Path + "\\Channels\\" + Name, true));
    // Overwriting the values file directly bypasses Store's checks, which is how broken lines and
    // values of the wrong type are planted.
    std::ofstream(Reg.ValuesFileName()) << Text;
    Reg.CloseKey();
  }

  // Declaration order matters: Temp must exist before Root names a file in it, and Root before Reg
  // is built on it.
  test::TTempDir Temp;
  std::string Root = Temp.File("settings");
  TRegistry Reg{Root};
  TChannelKeys Keys;
};

TEST(ChannelKeyIDTest, OnlyPositiveDecimalNumbersNameAChannel) {
  // Only canonical decimal text from 1 to 2147483647 names a channel, and 0 means none: leading
  // zeros, signs, spaces, trailing letters, empty text and values past the int32 maximum all give
  // 0.
  const std::pair<const char*, std::int32_t> Cases[] = {
      {"101", 101}, {"1", 1},    {"2147483647", 2147483647},
      {"0", 0},     {"0101", 0}, {"2147483648", 0},
      {"-5", 0},    {"+5", 0},   {"10a", 0},
      {"", 0},      {" 101", 0}, {"99999999999", 0},
  };
  for (const auto& [Text, Want] : Cases)
    EXPECT_EQ(Want, TChannelKeys::ChannelIDOf(Text)) << Text;
}

TEST_F(ChannelKeysTest, LoadTakesEveryChannelsKeyAndNamesTheOnesThatCannotBeRead) {
  TChannelKeys::Store(Reg, Path, 101, Key128);
  TChannelKeys::Store(Reg, Path, 102, Key256);
  WriteValues("103", "Other = string \"x\"\n");                              // no key
  WriteValues("Receivers", "Encryption key = string \"" + Key128 + "\"\n");  // no channel
  WriteValues("104", "Encryption key = string \"" + Key128 + "\n");          // broken line
  WriteValues("105", "Encryption key = dword 7\n");
  Keys.Load(Reg, Path);

  // Four channels are counted: 101, 102 and the unreadable 104 and 105. Channel 103 has no key and
  // Receivers names no channel, so neither counts.
  EXPECT_EQ(4, Keys.Count());
  EXPECT_TRUE(Keys.ReadFailed());
  ASSERT_NE(nullptr, Keys.Find(101));
  EXPECT_EQ(Key128, Keys.Find(101)->Text);
  EXPECT_EQ("", Keys.Find(101)->Error);
  EXPECT_EQ(Key256, Keys.Find(102)->Text);
  EXPECT_EQ(nullptr, Keys.Find(103));
  EXPECT_EQ(nullptr, Keys.Find(999));
  for (std::int32_t ID : {104, 105}) {
    ASSERT_NE(nullptr, Keys.Find(ID));
    EXPECT_EQ("", Keys.Find(ID)->Text);
    EXPECT_THAT(Keys.Find(ID)->Error,
                HasSubstr("Encryption key of channel " + std::to_string(ID) + " cannot be read: "));
  }
  // The three problems are the two unreadable keys and the Receivers subkey, with the Receivers
  // subkey last.
  ASSERT_EQ(3u, Keys.Problems().size());
  EXPECT_THAT(Keys.Problems().back(), HasSubstr("Channels\\Receivers names no channel"));
  // Problem texts must never echo a key's text, checked here by its first bytes.
  for (const std::string& Problem : Keys.Problems())
    EXPECT_THAT(Problem, ::testing::Not(HasSubstr("2B-7E"))) << "no key's text";

  // Reloading an unchanged store keeps the generation, so comparing generations tells a caller
  // whether the keys changed.
  const std::uint32_t Before = Keys.Generation();
  Keys.Load(Reg, Path);
  EXPECT_EQ(Before, Keys.Generation()) << "nothing changed";
  ASSERT_TRUE(TChannelKeys::Remove(Reg, Path, 101));
  // A second Remove of the same channel, or a Remove of a channel never stored, returns false.
  EXPECT_FALSE(TChannelKeys::Remove(Reg, Path, 101));
  EXPECT_FALSE(TChannelKeys::Remove(Reg, Path, 777));
  Keys.Load(Reg, Path);
  EXPECT_NE(Before, Keys.Generation());
  EXPECT_EQ(nullptr, Keys.Find(101));
}

// What cannot be read never takes a working key away: neither a key whose file broke nor all of
// them when the store cannot be listed. Once it can be read again, nothing is amiss.
TEST_F(ChannelKeysTest, ReadFailuresKeepTheKeysThatWorked) {
  TChannelKeys::Store(Reg, Path, 101, Key128);
  Keys.Load(Reg, Path);
  EXPECT_FALSE(Keys.ReadFailed());
  const std::uint32_t Loaded = Keys.Generation();

  // The missing closing quote breaks the line: ReadFailed is set, yet channel 101 keeps Key128 and
  // the generation stays the same.
  WriteValues("101", "Encryption key = string \"" + Key256 + "\n");
  Keys.Load(Reg, Path);
  EXPECT_TRUE(Keys.ReadFailed());
  ASSERT_NE(nullptr, Keys.Find(101));
  EXPECT_EQ(Key128, Keys.Find(101)->Text);
  EXPECT_EQ(Loaded, Keys.Generation());

  // The root is a plain file, so the store cannot be listed. One problem is reported, the earlier
  // keys are kept, and no key is added.
  TRegistry NotADirectory(Temp.File("plain-file", "x"));
  Keys.Load(NotADirectory, Path);
  EXPECT_TRUE(Keys.ReadFailed());
  ASSERT_EQ(1u, Keys.Problems().size());
  EXPECT_THAT(Keys.Problems()[0], HasSubstr("Encryption keys cannot be read from "));
  EXPECT_EQ(Key128, Keys.Find(101)->Text);
  EXPECT_EQ(nullptr, Keys.Find(102));

  // Once the line is readable again, its new text replaces the old key, the problems clear and the
  // generation moves.
  WriteValues("101", "Encryption key = string \"" + Key256 + "\"\n");
  Keys.Load(Reg, Path);
  EXPECT_FALSE(Keys.ReadFailed());
  EXPECT_TRUE(Keys.Problems().empty());
  EXPECT_EQ(Key256, Keys.Find(101)->Text);
  EXPECT_NE(Loaded, Keys.Generation());

  // A path that does not exist counts as an empty store, not as a failure.
  TChannelKeys Fresh;
  Fresh.Load(Reg, "Software\\Elsewhere");
  EXPECT_EQ(0, Fresh.Count());
  EXPECT_FALSE(Fresh.ReadFailed()) << "no store is no failure";
}

TEST_F(ChannelKeysTest, StoreTakesOnlyKeysTheChannelCanUseAndKeepsThemFromOthers) {
  const std::string InvalidKey =
      "Invalid encryption key! Valid format is: 01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10";
  const std::string InvalidLength =
      "Invalid key length! Supported sizes are: 128, 192 and 256 bits.";
  // Text with a bad digit or no key form gives InvalidKey; text that parses but has a length that
  // is not accepted gives InvalidLength.
  const std::pair<std::string, std::string> Refused[] = {
      {"2B-7E-15-16-28-AE-D2-A6-AB-F7-15-88-09-CF-4F", InvalidLength},  // 15 bytes
      {"1", InvalidLength},                                             // no bytes
      {"2B-7E-15-16-28-AE-D2-A6-AB-F7-15-88-09-CF-4F-3G", InvalidKey},
      {"hunter2", InvalidKey},
  };
  for (const auto& [Text, Want] : Refused)
    EXPECT_EQ(Want, test::Failure([&] { TChannelKeys::Store(Reg, Path, 101, Text); })) << Text;
  // A refused Store writes nothing, not even an empty key.
  EXPECT_FALSE(Reg.KeyExists(TChannelKeys::KeyPath(Path, 101))) << "nothing written";

  // Colon separators and lower-case digits are accepted.
  TChannelKeys::Store(Reg, Path, 101, "2b:7e:15:16:28:ae:d2:a6:ab:f7:15:88:09:cf:4f:3c");
  ASSERT_TRUE(Reg.OpenKeyReadOnly("Software\\PelMar\\ContactID\\Channels\\101"));
  struct stat St;
  ASSERT_EQ(0, stat(Reg.ValuesFileName().c_str(), &St));
  // The values file holding a key is readable and writable by its owner only; the mask drops the
  // file-type bits.
  EXPECT_EQ(0600u, St.st_mode & 07777);
}

// An IP panel channel's account keys override its own, are found in either letter case, and
// change the generation as the channel's do; its time window is read, and a bad one reported and
// replaced by the default.
TEST_F(ChannelKeysTest, AccountKeysAndTheTimeWindowOfAnIpChannel) {
  TChannelKeys::Store(Reg, Path, 201, Key128);
  // Storing with an account adds an account key beside the channel's own key, which stays Key128.
  TChannelKeys::Store(Reg, Path, 201, Key256, "12ab");
  TChannelKeys::Store(Reg, Path, 201, Key128, "FOC7688");
  // An account with punctuation is refused.
  EXPECT_EQ("\"12-34\" is no account: 1 to 16 letters and digits",
            test::Failure([&] { TChannelKeys::Store(Reg, Path, 201, Key128, "12-34"); }));
  ASSERT_TRUE(Reg.OpenKey(Path + "\\Channels\\201", false));
  // "120/5" parses to an enabled window of 120 and 5. A channel with a bad window or no window
  // gets the default, and a bad window is also reported as a problem.
  Reg.WriteString(TChannelKeys::WindowValueName, "120/5");
  Reg.CloseKey();
  WriteValues("202", "Time window = string \"soon\"\n");
  Keys.Load(Reg, Path);

  // Account lookups ignore letter case; an account never stored, or a channel without accounts,
  // gives null.
  ASSERT_NE(nullptr, Keys.FindAccount(201, "12AB"));
  EXPECT_EQ(Key256, Keys.FindAccount(201, "12ab")->Text);
  EXPECT_EQ(Key128, Keys.FindAccount(201, "foc7688")->Text);
  EXPECT_EQ(nullptr, Keys.FindAccount(201, "1234"));
  EXPECT_EQ(nullptr, Keys.FindAccount(202, "12AB"));
  EXPECT_EQ(Key128, Keys.Find(201)->Text);
  EXPECT_EQ((TTimeWindow{true, 120, 5}), Keys.Window(201));
  EXPECT_EQ(TTimeWindow{}, Keys.Window(202));
  EXPECT_EQ(TTimeWindow{}, Keys.Window(203));
  EXPECT_THAT(Keys.Problems(),
              ::testing::Contains(HasSubstr("Channel 202: Invalid time window \"soon\"")));

  const std::uint32_t Generation = Keys.Generation();
  EXPECT_TRUE(TChannelKeys::Remove(Reg, Path, 201, "12AB"));
  EXPECT_FALSE(TChannelKeys::Remove(Reg, Path, 201, "12AB"));
  Keys.Load(Reg, Path);
  EXPECT_EQ(nullptr, Keys.FindAccount(201, "12ab"));
  EXPECT_NE(Generation, Keys.Generation());

  // Parse and Text round-trip each accepted form exactly: "off", or two non-negative numbers split
  // by one slash.
  const std::pair<const char*, TTimeWindow> Windows[] = {
      {"off", {false, 0, 0}}, {"40/20", {true, 40, 20}}, {"0/0", {true, 0, 0}}};
  for (const auto& [Text, Want] : Windows) {
    EXPECT_EQ(Want, TTimeWindow::Parse(Text)) << Text;
    EXPECT_EQ(Text, TTimeWindow::Parse(Text).Text()) << Text;
  }
  // Every malformed form throws, including a number out of range such as 999999.
  for (const char* Bad : {"", "40", "/20", "40/", "-40/20", "40/20/1", "on", "999999/1"})
    EXPECT_NE("", test::Failure([&] { TTimeWindow::Parse(Bad); })) << Bad;
}

}  // namespace
}  // namespace pelmar
