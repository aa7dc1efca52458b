// Feeds arbitrary bytes to the development Core service's installation file reader. Bad input
// must end in EInstallationError naming the file, never in another exception or a crash. An
// installation that loads must survive the ways the tool passes its objects on: written back as
// a file and read again, sent as records and read again, and changed by the operator with its own
// fields; an object given again as new must be refused because its ID is taken.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "BaseProtocol.h"
#include "CoreServiceInstallation.h"
#include "FuzzCheck.h"

namespace {

using pelmar::fuzz::Require;

using namespace pelmar;
using namespace pelmar::coreservice;

const char* ListName(const std::string& Type) {
  if (Type == "Channel")
    return "channels";
  if (Type == "Account")
    return "accounts";
  if (Type == "Group")
    return "groups";
  if (Type == "Zone")
    return "zones";
  return nullptr;
}

// The installation in the file's form, from its objects.
std::string FileOf(TInstallation& Installation) {
  TJson File = TJson::object();
  for (std::int32_t I = 0; I < Installation.Objects().Count(); ++I) {
    TJson Obj = ToJson(*Installation.Objects().Items(I));
    const std::string Type = Obj["type"].get<std::string>();
    Obj.erase("type");
    if (Type == "Service")
      File["service"] = Obj;
    else if (const char* List = ListName(Type))
      File[List].push_back(Obj);
  }
  return File.dump(1);
}

// Every object as the Core sends it and the tool reads it back.
void CheckRecords(TInstallation& Installation) {
  for (std::int32_t I = 0; I < Installation.Objects().Count(); ++I) {
    TCustomSysObject& Obj = *Installation.Objects().Items(I);
    TBufferProtocol Record(64);
    Obj.SaveToBuffer(Record);
    Record.SetPosition(0);
    std::unique_ptr<TCustomSysObject> Back = TInstallation::CreateFromRecord(Record);
    Require(Record.Position() == Record.Size(), "a record is read to its end");
    Require(ToJson(*Back) == ToJson(Obj), "an object comes back from its record");
    // The record's reader takes an empty description for null; after that a record is stable.
    TBufferProtocol Again(64);
    Back->SaveToBuffer(Again);
    Again.SetPosition(0);
    Require(Back->SamePropertiesAs(*TInstallation::CreateFromRecord(Again)),
            "a record read back writes the same record");
    Describe(Obj);
    PropertiesText(Obj);
    StatusText(Obj);
  }
}

// The operator's commands on every object: changed with its own fields, and given again as new.
void CheckOperatorCommands(TInstallation& Installation) {
  for (std::int32_t I = 0; I < Installation.Objects().Count(); ++I) {
    TCustomSysObject& Obj = *Installation.Objects().Items(I);
    TJson Given = ToJson(Obj);
    if (ListName(Given["type"].get<std::string>()) == nullptr)
      continue;
    try {
      Installation.NewObject(Given);
      Require(false, "an object whose ID is taken is refused");
    } catch (const EInstallationError&) {
    }
    TJson Fields = Given;
    Fields.erase("type");
    Fields.erase("id");
    std::unique_ptr<TCustomSysObject> Changed = Installation.ChangedObject(Obj.ID(), Fields);
    Require(ToJson(*Changed) == Given, "changing an object to its own fields changes nothing");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  TInstallation Installation;
  try {
    Installation.LoadFromText(Text, "fuzz.json");
  } catch (const EInstallationError& E) {
    Require(E.Message().rfind("fuzz.json", 0) == 0, "a problem names the file");
    return 0;
  }
  CheckRecords(Installation);
  const std::string Written = FileOf(Installation);
  TInstallation Again;
  try {
    Again.LoadFromText(Written, "written.json");
  } catch (const EInstallationError& E) {
    std::fprintf(stderr, "%s\n%s\n", E.Message().c_str(), Written.c_str());
    Require(false, "a written installation reads again");
  }
  Require(FileOf(Again) == Written, "a written installation reads back the same");
  CheckOperatorCommands(Installation);
  return 0;
}
