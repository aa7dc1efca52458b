// The development Core service's installation reader, linked in (the program itself is tested
// in CoreService_test).
#include "CoreServiceInstallation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BaseProtocol.h"
#include "Failure.h"
#include "Installations.h"

namespace pelmar::coreservice {
namespace {

using test::Failure;
using test::FullInstallation;

// What the file says reaches the service: every object comes back the same from the record the
// tool sends.
TEST(InstallationRecordTest, EveryFieldOfTheFileTravelsInTheObjectRecord) {
  TInstallation Installation;
  Installation.LoadFromText(FullInstallation, "full.json");
  ASSERT_EQ(5, Installation.Objects().Count());
  for (std::int32_t I = 0; I < Installation.Objects().Count(); ++I) {
    TCustomSysObject& Obj = *Installation.Objects().Items(I);
    TBufferProtocol Record(64);
    Obj.SaveToBuffer(Record);
    Record.SetPosition(0);
    std::unique_ptr<TCustomSysObject> Back = TInstallation::CreateFromRecord(Record);
    EXPECT_EQ(ToJson(Obj).dump(), ToJson(*Back).dump()) << Describe(Obj);
  }
}

// Found by the fuzzer: a channel took a "link", which its record does not carry, so the service
// never saw it. The file and the operator's commands now refuse it.
TEST(InstallationRecordTest, ChannelLinkIsRefusedAsAnUnknownField) {
  const std::string Fields =
      "unknown field; the fields of channel objects are id, name, enabled, description, "
      "comType, comAddress, ackEvents, receiverTimeout, attrFlag, attrByte1, attrByte2";
  TInstallation Installation;
  EXPECT_EQ("channel.json:1: channels[0].link: " + Fields, Failure([&] {
              Installation.LoadFromText(R"({ "channels": [ { "id": 101, "link": 7 } ] })",
                                        "channel.json");
            }));
  Installation.LoadFromText(R"({ "channels": [ { "id": 101 } ] })", "channel.json");
  EXPECT_EQ("link: " + Fields, Failure([&] {
              Installation.NewObject(TJson::parse(R"({"type": "Channel", "id": 102,
                                                                   "link": 7})"));
            }));
  EXPECT_EQ("link: " + Fields,
            Failure([&] { Installation.ChangedObject(101, TJson::parse(R"({"link": 7})")); }));
}

// The kinds of channel by name, and back; another name is refused, naming the three.
TEST(InstallationRecordTest, ChannelKindsByName) {
  TInstallation Installation;
  Installation.LoadFromText(R"({ "channels": [ { "id": 101, "comType": "serial" },
      { "id": 102, "comType": "tcp" }, { "id": 103, "comType": "dc09" } ] })",
                            "channels.json");
  for (std::int32_t ID : {101, 102, 103}) {
    TCustomSysObject* Obj = nullptr;
    ASSERT_TRUE(Installation.Objects().FindById(ID, Obj));
    EXPECT_EQ(ID - 101, static_cast<TCIDChannel*>(Obj)->ComType());
    const char* const Names[] = {"serial", "tcp", "dc09"};
    EXPECT_EQ(Names[ID - 101], ToJson(*Obj)["comType"]);
  }
  EXPECT_NE(std::string::npos, Failure([&] {
                                 Installation.LoadFromText(
                                     R"({ "channels": [ { "id": 104, "comType": "x25" } ] })",
                                     "channels.json");
                               }).find("must be \"serial\", \"tcp\" or \"dc09\""));
}

}  // namespace
}  // namespace pelmar::coreservice
