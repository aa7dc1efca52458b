// Writes the seed inputs of every fuzz target from real inputs: the demo installation and reports
// of tools/, the receiver simulator's frames, the installation files and scripts the tests give
// the tools, the records and status sections the system objects write, the settings files the
// settings store writes, and the Core messages as the tests' fake Core service builds them.
// tests/fuzz/make-corpora.sh runs it and merges the seeds into the committed corpora.
//   fuzz_seeds SOURCE-DIR OUT-DIR          writes OUT-DIR/<target>/<name>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "BaseProtocol.h"
#include "CIDCommon.h"
#include "CIDServer.h"
#include "CoreServiceInstallation.h"
#include "DC09Protocol.h"
#include "FakeCore.h"
#include "Installations.h"
#include "ReceiverSimScript.h"
#include "Registry.h"
#include "TestSetup.h"
#include "UtilityStream.h"

namespace {

using namespace pelmar;
namespace fs = std::filesystem;
using test::TFakeCore;

fs::path Source, Out;

std::string ReadFile(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In)
    throw std::runtime_error("cannot read " + Path.string());
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

void Seed(const std::string& Target, const std::string& Name, const std::string& Bytes) {
  fs::create_directories(Out / Target);
  std::ofstream(Out / Target / Name, std::ios::binary) << Bytes;
}

std::string Content(const TBufferProtocol& B) {
  return std::string(reinterpret_cast<const char*>(B.Data()), static_cast<std::size_t>(B.Size()));
}

std::string Byte(int Value) {
  return std::string(1, static_cast<char>(Value));
}

// ---------------------------------------------------------------------------------------------
// Receiver bytes

// The scripts the tests and the demo give the receiver simulator.
const char* const TestScripts[] = {
    "# comment lines and blank lines are skipped\n"
    "\n"
    "report 0042 S 401 0A 0FF\n"
    "wait 300\n"
    "  repeat 3   report 1234 E 130 01 #  \n",
    "repeat 5 report 1234 E 130 01 #\n"
    "wait 2000\n"
    "repeat 10 report 1234 E 131 02 #\n",
    "raw 35 30 31 31 20 31 38 31 32 33 34 45 31 33 30 30 31 30 31 35 14\n",
    "report 1234 E 130 01 001\nawait /tmp/go\nreport 1234 E 130 01 002\n",
    "linktest\ncut\nreport 12b4 R 602 02 003\nnoise 35 30 14\ngarbage 40\n",
    "report 1234 X 130 01 001\nreport 1234 e 130 01 001\n",
};

std::vector<receiversim::TStep> DemoSteps() {
  std::istringstream In(ReadFile(Source / "tools/demo-reports.txt"));
  return receiversim::ParseScript(In, "demo-reports.txt", receiversim::TOrigin{});
}

// The frames of the demo reports and of the tests' scripts, one string each.
std::vector<std::string> Frames() {
  std::vector<std::string> Result;
  std::vector<receiversim::TStep> Steps = DemoSteps();
  for (const char* Script : TestScripts) {
    std::istringstream In(Script);
    for (receiversim::TStep& S : receiversim::ParseScript(In, "test.txt", {}))
      Steps.push_back(std::move(S));
  }
  for (const receiversim::TStep& S : Steps)
    if (S.Kind == receiversim::TStep::Send)
      Result.push_back(S.Frame.Bytes);
    else if (S.Kind == receiversim::TStep::Noise)
      Result.push_back(S.Bytes);
  return Result;
}

void ReceiverSeeds() {
  const std::vector<std::string> All = Frames();
  std::string Stream;
  for (const std::string& F : All)
    Stream += F;
  const std::string Report = All.front();
  const std::string LinkTest = receiversim::LinkTestFrame({}).Bytes;

  // The decoder alone: single frames, the demo stream, and the line troubles of the channel
  // tests: a pause in a frame (0xFF n), a broken frame before a good one, a long run of noise.
  for (std::size_t I = 0; I < All.size(); ++I)
    Seed("SurGard_fuzz", "frame-" + std::to_string(I), All[I]);
  Seed("SurGard_fuzz", "demo-stream", Stream);
  Seed("SurGard_fuzz", "pause-in-frame", Report.substr(0, 9) + "\xFF\x80" + Report.substr(9));
  Seed("SurGard_fuzz", "broken-then-good", Report.substr(0, 12) + std::string(1, DC4) + Report);
  Seed("SurGard_fuzz", "noise-run", std::string(300, 'x') + Report);

  // Through the receiver: acknowledging with a 30 s time-out, declining, and with the device
  // troubles and reconnections of the channel tests.
  const std::string Ack30 = Byte(1 | (30 << 2));
  Seed("ReceiverStream_fuzz", "demo-stream", Ack30 + Stream);
  Seed("ReceiverStream_fuzz", "link-test-and-report", Ack30 + LinkTest + "\xFF\xF0" + Report);
  Seed("ReceiverStream_fuzz", "declined", Byte(3 | (30 << 2)) + Report + Report);
  Seed("ReceiverStream_fuzz", "no-ack", Byte(30 << 2) + Report + LinkTest);
  Seed("ReceiverStream_fuzz", "read-fails", Ack30 + Report + "\xFF\xF1" + Report);
  Seed("ReceiverStream_fuzz", "write-fails", Ack30 + "\xFF\xF2" + Report + "\xFF\xF0" + Report);
  Seed("ReceiverStream_fuzz", "closed-and-reconnected",
       Ack30 + Report.substr(0, 10) + "\xFF\xF3\xFF\xF4" + Report);
  Seed("ReceiverStream_fuzz", "handler-fails", Ack30 + "\xFF\xF5" + Report + Report);
  Seed("ReceiverStream_fuzz", "small-reads-and-pause",
       Ack30 + "\xFF\xF8" + Report + Report.substr(0, 5) + "\xFF\x7F" + Report);

  // Over TCP: plain, and each AES key with the stream encrypted or sent as it is.
  for (int Key = 0; Key < 4; ++Key) {
    Seed("ReceiverTcpStream_fuzz", "key" + std::to_string(Key) + "-demo",
         Byte(Key | 8 | (5 << 4)) + Stream);
    Seed("ReceiverTcpStream_fuzz", "key" + std::to_string(Key) + "-bytewise-no-ack",
         Byte(Key) + Report + LinkTest);
  }
  Seed("ReceiverTcpStream_fuzz", "cipher-as-it-is", Byte(1 | 4 | 8 | (15 << 4)) + Stream);
}

void ScriptSeeds() {
  Seed("ReceiverSimScript_fuzz", "demo-reports.txt", ReadFile(Source / "tools/demo-reports.txt"));
  for (std::size_t I = 0; I < std::size(TestScripts); ++I)
    Seed("ReceiverSimScript_fuzz", "test-script-" + std::to_string(I), TestScripts[I]);
}

// ---------------------------------------------------------------------------------------------
// Installation, records and statuses

// Problems the tool's tests expect it to name.
const char* const BadInstallations[] = {
    R"({ "zones": [ { "id": 220, "account": 200, "number": "001" } ] })",
    R"({ "accounts": [ { "id": 1, "number": "1234" }, { "id": 2, "number": "1234" } ] })",
    R"({ "service": { "id": 6 }, "channels": {} })",
    R"({ "accounts": [ { "id": 1, "number": "1234", "testReport": "24:00" } ], "x": 1 })",
    "{ \"service\": { \"name\": \"a\", \"name\": \"b\" } }",
    "[ 1, 2 ",
};

void InstallationSeeds(coreservice::TInstallation& Demo) {
  const std::string Target = "CoreServiceInstallation_fuzz";
  Seed(Target, "demo-installation.json", ReadFile(Source / "tools/demo-installation.json"));
  Seed(Target, "small-installation.json", test::SmallInstallation);
  Seed(Target, "full-installation.json", test::FullInstallation);
  for (std::size_t I = 0; I < std::size(BadInstallations); ++I)
    Seed(Target, "bad-" + std::to_string(I) + ".json", BadInstallations[I]);
  // A zone of the demo as the tool shows it (with its type, which the file does not take).
  for (std::int32_t I = 0; I < Demo.Objects().Count(); ++I)
    if (auto* Zone = dynamic_cast<TCIDZone*>(Demo.Objects().Items(I))) {
      Seed(Target, "shown-zone.json",
           "{ \"zones\": [ " + coreservice::ToJson(*Zone).dump() + " ] }");
      break;
    }
}

// The objects' records as the Core service sends them, and list actions built from them.
void RecordSeeds(coreservice::TInstallation& Demo) {
  TSysObjectList& Objects = Demo.Objects();
  for (std::int32_t I = 0; I < Objects.Count(); ++I) {
    TCustomSysObject& Obj = *Objects.Items(I);
    TBufferProtocol Record(64);
    Record.WriteByte(olaAdded);
    Obj.SaveToBuffer(Record);
    const std::string Bytes = Content(Record);
    const std::string Name = Obj.TypeName() + "-" + std::to_string(Obj.ID());
    // A raw action (op 3), and a changed copy of the same record.
    if (Bytes.size() < 256) {
      Seed("SysObjectList_fuzz", "action-" + Name, Byte(3) + Byte(int(Bytes.size())) + Bytes);
      std::string Changed = Bytes;
      Changed[0] = static_cast<char>(oaChanged);
      Seed("SysObjectList_fuzz", "changed-" + Name, Byte(3) + Byte(int(Changed.size())) + Changed);
    }
    // The record read field by field: ID, length, name, type, service, enabled, flag,
    // description, two bytes, caption, then the properties block and the status block.
    const std::string Script = {0, 0, 5, 5, 2, 4, 4, 8, 2, 2, 5, 9, 9};
    Seed("BufferProtocol_fuzz", "record-" + Name,
         Byte(int(Script.size())) + Script + Bytes.substr(1));
  }
  // A counted sequence (op 4) of a deletion and the first records.
  TBufferProtocol Multi(64);
  Multi.WriteInteger(3);
  Multi.WriteByte(olaDeleted);
  Multi.WriteInteger(101);
  for (std::int32_t I = 0; I < 2; ++I) {
    Multi.WriteByte(olaAdded);
    Objects.Items(I)->SaveToBuffer(Multi);
  }
  const std::string M = Content(Multi);
  if (M.size() < 256)
    Seed("SysObjectList_fuzz", "multi", Byte(4) + Byte(int(M.size())) + M);
  // Structured steps of each kind, a counted sequence and local changes.
  std::string Steps;
  // Op, action (changed, added, deleted), kind, ID and account ID (picks), number (2 bytes),
  // flags, count of byte edits.
  for (int Kind = 0; Kind < 6; ++Kind)
    Steps += std::string{0, 1, static_cast<char>(Kind), 3, 3, 1, 0, 1, 0};
  Seed("SysObjectList_fuzz", "structured", Steps);
  Seed("SysObjectList_fuzz", "counted",
       std::string{2, 2, 1, 2, 7, 3, 1, 0, 1, 0, 2, 0, 8, 0, 0, 0, 0, 0, 1});
  // Op, object index, account ID (pick), delete when 0 (low 2 bits).
  Seed("SysObjectList_fuzz", "local-changes", std::string{5, 4, 7, 1, 5, 6, 5, 1, 5, 0, 0, 0});
}

// Status sections as the service saves them into LAST_STATUS, and values of other column types.
void BlobSeeds() {
  auto Account = TCustomSysObject::CreateOwn<TServerAccount>();
  auto Group = TCustomSysObject::CreateOwn<TServerGroup>();
  auto Zone = TCustomSysObject::CreateOwn<TServerZone>();
  Account->SetState(1);
  Group->SetState(0x19, 0x02);
  Zone->SetState(1);
  const struct {
    const char* Name;
    TCustomSysObject* Obj;
  } Objects[] = {{"account", Account.get()}, {"group", Group.get()}, {"zone", Zone.get()}};
  for (const auto& O : Objects) {
    TBufferProtocol Status(32);
    O.Obj->WriteStatus(Status);
    Seed("BlobToBuffer_fuzz", std::string("status-") + O.Name, Byte(0) + Byte(0) + Content(Status));
    // Into a buffer that already holds bytes, from the middle.
    Seed("BlobToBuffer_fuzz", std::string("status-into-held-") + O.Name,
         Byte(0) + Byte(100) + Content(Status));
  }
  const double Now = 45352.5;
  std::string Double(sizeof Now, '\0');
  std::memcpy(Double.data(), &Now, sizeof Now);
  for (int Kind = 4; Kind < 10; ++Kind)
    Seed("BlobToBuffer_fuzz", "kind-" + std::to_string(Kind), Byte(Kind) + Byte(7) + Double);
}

// ---------------------------------------------------------------------------------------------
// Buffers and Core messages

void BufferSeeds() {
  const std::string Target = "BufferProtocol_fuzz";
  const struct {
    const char* Name;
    std::function<void(TBufferProtocol&)> Write;
    std::string Script;
  } Cases[] = {
      {"integer", [](TBufferProtocol& B) { B.WriteInteger(-123456); }, {0, 14}},
      {"int64", [](TBufferProtocol& B) { B.WriteInt64(INT64_MIN); }, {1}},
      {"byte-word-boolean",
       [](TBufferProtocol& B) {
         B.WriteByte(200);
         B.WriteWord(0xBEEF);
         B.WriteBoolean(true);
       },
       {2, 3, 4}},
      {"string", [](TBufferProtocol& B) { B.WriteString("Пожарная тревога"); }, {5}},
      {"datetime-double",
       [](TBufferProtocol& B) {
         B.WriteDateTime(45352.75);
         B.WriteDouble(-0.5);
       },
       {6, 7}},
      {"block",
       [](TBufferProtocol& B) {
         TBufferProtocol Inner(32);
         Inner.WriteString("inner");
         B.WriteBlock(Inner, true);
       },
       {9, 10, 11, 12}},
      {"stream",
       [](TBufferProtocol& B) {
         TPelmarMemoryStream Stream;
         Stream.Write("stream bytes", 12);
         Stream.Seek(0, TSeekOrigin::soBeginning);
         B.WriteStream(Stream, true);
       },
       {13, 1, 16, 1, 17, 1}},
      {"positions", [](TBufferProtocol& B) { B.WriteInteger(4); }, {15, 100, 0, 15, 127, 0}},
  };
  for (const auto& C : Cases) {
    TBufferProtocol B(32);
    C.Write(B);
    Seed(Target, C.Name, Byte(int(C.Script.size())) + C.Script + Content(B));
  }
  // Each kind of variant the protocol writes.
  const TVariant Variants[] = {TVariant::Null(),
                               TVariant(std::int32_t{-7}),
                               TVariant(std::int64_t{1} << 40),
                               TVariant(std::uint8_t{255}),
                               TVariant(std::uint16_t{65535}),
                               TVariant(std::uint32_t{4000000000u}),
                               TVariant(2.5),
                               TVariant(true),
                               TVariant("текст"),
                               TVariant::DateTime(45352.25)};
  for (std::size_t I = 0; I < std::size(Variants); ++I) {
    TBufferProtocol B(32);
    B.WriteVariant(Variants[I]);
    Seed(Target, "variant-" + std::to_string(I), Byte(1) + Byte(8) + Content(B));
  }
}

void CoreSeeds(coreservice::TInstallation& Demo) {
  const std::string Target = "CoreMessages_fuzz";
  // The parameters the handlers read: a text, an integer, a variant and a block.
  TBufferProtocol Variant(32);
  Variant.WriteVariant(TVariant("x"));
  const std::string Params = TFakeCore::Str("reason") + TFakeCore::Int(5) + Content(Variant) +
                             TFakeCore::Str(TFakeCore::Int(1));
  auto Push = [](const std::vector<std::string>& Messages) {
    std::string Block{'\0', '\x02'};
    Block += TFakeCore::Int(static_cast<std::int32_t>(Messages.size()));
    for (const std::string& M : Messages)
      Block += M;
    return Block;
  };
  const std::string CoreQuit =
      Push({TFakeCore::PushedEvent(0, "CoreQuit", TFakeCore::Str("shutdown") + Byte(1))});
  const std::string Pushed =
      Push({TFakeCore::PushedEvent(1, "E", Params), TFakeCore::PushedCommand(0, 7, "C", Params)});
  Seed(Target, "core-quit", Byte(0) + CoreQuit);
  Seed(Target, "event-and-command", Byte(0) + Pushed);
  Seed(Target, "unknown-event", Byte(0) + Push({TFakeCore::PushedEvent(2, "Other", Params)}));
  // What the development Core service sends in a session: the installation as the answer to
  // GetSysObjects, and the operator's changes as SetSysObject commands.
  TSysObjectList& Objects = Demo.Objects();
  TBufferProtocol List(64);
  Objects.ObjectsSaveToBufferFilter(List, [](TCustomSysObject&) { return true; });
  TBufferProtocol Answer(64);
  Answer.WriteBlock(List, true);
  Seed(Target, "reply-installation", Byte(1) + Byte(1) + Byte(1) + Content(Answer));
  TCustomSysObject& Zone = *Objects.Items(Objects.Count() - 1);
  for (const std::uint8_t Action : {oaChanged, olaAdded, olaDeleted}) {
    TBufferProtocol Params(64);
    Objects.WriteListAction(Zone, static_cast<TObjectAction>(Action), Params);
    Seed(Target, "set-sys-object-" + std::to_string(Action),
         Byte(0) + Push({TFakeCore::PushedCommand(0, 1, "SetSysObject", Content(Params))}));
  }
  // A command waits: its reply comes as done, with data or with an error, after a push.
  for (int Id = 1; Id <= 2; ++Id) {
    const std::string I = Byte(Id);
    Seed(Target, "reply-done-" + I, Byte(1) + I + Byte(0));
    Seed(Target, "reply-data-" + I, Byte(1) + I + Byte(1) + TFakeCore::Str(Params));
    Seed(Target, "reply-error-" + I, Byte(1) + I + Byte(3) + TFakeCore::Str("Access denied"));
    Seed(Target, "push-then-reply-" + I, Byte(1) + CoreQuit + I + Byte(0));
  }
}

// ---------------------------------------------------------------------------------------------
// Settings files

void SettingsSeeds() {
  const fs::path Root = Out / "settings-root";
  fs::remove_all(Root);
  // The service's settings as the setup writes them: defaults, then an edited set.
  test::TTestSetup Setup(Root.string());
  Setup.SaveSettings();
  Setup.CoreAddress = "core.station.local";
  Setup.CorePassword = "p\"a\\s s";
  Setup.DBName = "/var/lib/pelmar/cid.fdb";
  Setup.SaveSettings();
  // A key with every type, and texts that need quoting.
  TRegistry Reg(Root.string());
  Reg.OpenKey("Software\\PelMar\\Types", true);
  Reg.WriteString("Name with = sign", "line 1\nline 2 with \"quotes\" and a \\ backslash");
  Reg.WriteExpandString("DisplayNameFile", "$HOME/PelMarMessages");
  Reg.WriteInteger("MaxSize", 524288);
  Reg.WriteInteger("Negative", -1);
  Reg.WriteMultiSz("Sources", {"PelCID", "", "Other\tsource"});
  Reg.WriteString(" lead", std::string("\x01\x7f", 2));
  Reg.CloseKey();
  int I = 0;
  for (const auto& Entry : fs::recursive_directory_iterator(Root))
    if (Entry.path().filename() == "values.conf")
      Seed("Registry_fuzz", "values-" + std::to_string(I++) + ".conf", ReadFile(Entry.path()));
  fs::remove_all(Root);
  // The example of the settings store's description, with hand-made hexadecimal numbers.
  Seed("Registry_fuzz", "example.conf",
       "# Comments start with '#' or ';'\n"
       "; blank lines and comments are kept\n\n"
       "Core service address = string \"127.0.0.1\"\n"
       "Core service port = dword 4701\n"
       "Mask = dword 0xFFFFFFFF\n"
       "DisplayNameFile = expand \"/usr/local/bin/PelMarMessages\"\n"
       "Sources = multi \"PelCID\" \"Other\"\n"
       "Empty = multi\n"
       "\"Name with = sign\" = string \"line 1\\nline 2 \\x41\\t\\r\"\n");
}

// The DC-09 messages of the public examples, messages the service's writer makes (plain and
// encrypted with the fuzz target's keys), and streams of several; each input starts with the
// byte that chooses the target's cuts.
void DC09Seeds() {
  const std::vector<std::string> Examples = {
      "189F0029\"NULL\"0000R1L1#9413[]_17:01:50,09-07-2023",
      "FE2E0013\"NULL\"0000L0#8312[]",
      "EAC0003A\"SIA-DCS\"1663L0#0000[#0000|Nri1/NL501]_12:40:58,12-22-2021",
      "B40B0039\"SIA-DCS\"0004L0#AAA[#AAA|Nri0/RP0000]_09:10:30,02-20-2023",
      "7A28002F\"ADM-CID\"6616R0L0#foc7688[#foc7688|1351 01 000]",
      "AC4E0025\"NAK\"0000R0L0A0[]_11:52:07,05-07-2019",
      "7A7C0075\"*SIA-DCS\"7554L0#CEA["
      "6A0E4750C9DBBE9675E54B729A5A8A7A9EED621A627C17F855B4E8D8D72D89"
      "E546C26E465EAA0210AADE638BC6C510A3",
      std::string("\xF6\xF3") +
          "0044\"ADM-CID\"1447R01L01#0001[#0001|1603 01 000][S13]_04:45:01,08-30-2014",
  };
  std::string Stream;
  for (std::size_t I = 0; I < Examples.size(); ++I) {
    const std::string Framed = "\n" + Examples[I] + "\r";
    Seed("DC09_fuzz", "example-" + std::to_string(I), Byte(static_cast<int>(I)) + Framed);
    Stream += Framed + (I % 2 ? std::string(1, '\0') : "");
  }
  Seed("DC09_fuzz", "examples-in-one-stream", Byte(7) + Stream);

  const TDC09Key Key128{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                        0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
  const TDC09Key Key256(32, 0x5A);
  TDC09Message M;
  M.Id = "ADM-CID";
  M.Sequence = "0042";
  M.Receiver = "1";
  M.Line = "2";
  M.Account = "5678";
  M.Data = "#5678|1130 01 003";
  M.Time = TDC09Time::FromUnixSeconds(1700000000);
  Seed("DC09_fuzz", "adm-cid-plain", Byte(1) + BuildDC09(M));
  Seed("DC09_fuzz", "adm-cid-aes128", Byte(2) + BuildDC09(M, &Key128, "pad456789"));
  M.Account = "6789";
  M.Data = "#6789|3401 02 015";
  M.ExtraData = {"S13"};
  Seed("DC09_fuzz", "adm-cid-aes256-xdata", Byte(3) + BuildDC09(M, &Key256));
  TDC09Message Null;
  Null.Id = "NULL";
  Null.Account = "5678";
  Null.Time = M.Time;
  Seed("DC09_fuzz", "null-aes128", Byte(4) + BuildDC09(Null, &Key128));
  TDC09Message Sia;
  Sia.Id = "SIA-DCS";
  Sia.Account = "1234";
  Sia.Data = "#1234|Nri1/BA501";
  Seed("DC09_fuzz", "sia-dcs-burglary", Byte(5) + BuildDC09(Sia));
  Seed("DC09_fuzz", "answers",
       Byte(6) + DC09Answer("ACK", M, nullptr, *M.Time) + DC09Nak(*M.Time) +
           DC09Answer("DUH", Sia, nullptr, *M.Time));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seeds SOURCE-DIR OUT-DIR\n");
    return 2;
  }
  try {
    Source = argv[1];
    Out = argv[2];
    coreservice::TInstallation Demo;
    Demo.LoadFromFile((Source / "tools/demo-installation.json").string());
    ReceiverSeeds();
    ScriptSeeds();
    InstallationSeeds(Demo);
    RecordSeeds(Demo);
    BlobSeeds();
    BufferSeeds();
    CoreSeeds(Demo);
    SettingsSeeds();
    DC09Seeds();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", E.what());
    return 1;
  }
  return 0;
}
