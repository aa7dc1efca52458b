#include "CIDServer.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "BaseProtocol.h"
#include "DBUtils.h"
#include "Debug.h"
#include "Exception.h"
#include "FbDatabase.h"
#include "SerialChannel.h"
#include "TCPChannel.h"
#include "Utilities.h"

namespace pelmar {

namespace {

// ---------------------------------------------------------------------------------------------
// Statuses

constexpr std::int64_t MsPerMinute = 60000;
constexpr std::int64_t MsPerDay = 86400000;

// The class name of an object as its declaration spells it ("TCIDZone").
std::string ClassNameOf(const TCustomSysObject& Obj) {
  const char* Mangled = typeid(Obj).name();
  int Status = 0;
  char* Demangled = abi::__cxa_demangle(Mangled, nullptr, nullptr, &Status);
  std::string Name = Status == 0 && Demangled != nullptr ? Demangled : Mangled;
  std::free(Demangled);
  const std::size_t Scope = Name.rfind("::");
  return Scope == std::string::npos ? Name : Name.substr(Scope + 2);
}

// A date-time in whole milliseconds, so that the supervision limits compare exactly.
std::int64_t ToMs(TDateTime Value) {
  return std::llround(Value * static_cast<double>(MsPerDay));
}

// ---------------------------------------------------------------------------------------------
// Channel objects

const char* const WaitingForReceiverText = "Ожидание приемника...";
const char* const ReceiverTimeoutText = "Таймаут приемника";
const char* const ReceiveErrorText = "Ошибка получения события";
const char* const KeyRefusedText = "Encryption key refused";
const char* const PanelMessageRefusedText = "IP panel message refused";
const char* const UnreadableDataText =
    "Data from the receiver cannot be read: does it encrypt with this channel's key?";
// An encrypted link that brought this much without one message decoded is taken as unreadable.
constexpr std::uint64_t UnreadableDataBytes = 128;

// The receiver's time-out field holds 16-bit milliseconds: longer settings are cut to the longest
// time-out it can hold rather than wrapped to a short one, and negative ones mean none.
std::uint16_t ReceiverTimeoutMs(std::int16_t Seconds) {
  const std::int32_t Ms = std::int32_t{Seconds} * 1000;
  return static_cast<std::uint16_t>(std::clamp<std::int32_t>(Ms, 0, 0xFFFF));
}

// ---------------------------------------------------------------------------------------------
// Database rows

const std::string LockLoadObject = "LoadObject";
const std::string LockSaveObject = "SaveObject";

const char* const AccountSelectSQL =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   ACCOUNT_IDX,   LINK_OBJECT,   TEST_REPORT,  "
    " MAINTENANCE,   LAST_STATUS FROM   VW_CID_ACCOUNTS WHERE   ID = :ID";
const char* const GroupSelectSQL =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   ACCOUNT_ID,   GROUP_IDX,   LINK_OBJECT,   "
    "LAST_STATUS FROM   VW_CID_ACCOUNT_GROUPS WHERE   ID = :ID";
const char* const ZoneSelectSQL =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   ACCOUNT_ID,   ZONE_IDX,   ZONE_TYPE,   "
    "LINK_OBJECT,   LAST_STATUS FROM   VW_CID_ACCOUNT_ZONES WHERE   ID = :ID";
const char* const ChannelSelectSQL =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   ACK_EVENTS,   COM_TYPE,   COM_ADDRESS,   "
    "RECEIVER_TIMEOUT FROM   VW_CID_CHANNELS WHERE   ID = :ID";

// The same columns of every row of a view, for a list load: one statement per view instead of one
// per object. The StatusInRow forms deliver LAST_STATUS in the row when it holds one or two bytes
// (a status section; any other length is ignored anyway), and NULL otherwise.
const char* const AccountBulkSQL =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   ACCOUNT_IDX,   LINK_OBJECT,   TEST_REPORT,  "
    " MAINTENANCE,   LAST_STATUS FROM   VW_CID_ACCOUNTS";
const char* const AccountBulkStatusInRowSQL =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   ACCOUNT_IDX,   LINK_OBJECT,   TEST_REPORT,  "
    " MAINTENANCE,   CASE WHEN OCTET_LENGTH(LAST_STATUS) BETWEEN 1 AND 2 THEN CAST(LAST_STATUS AS "
    "VARCHAR(2) CHARACTER SET OCTETS) END AS LAST_STATUS FROM   VW_CID_ACCOUNTS";
const char* const GroupBulkSQL =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   ACCOUNT_ID,   GROUP_IDX,   LINK_OBJECT,   "
    "LAST_STATUS FROM   VW_CID_ACCOUNT_GROUPS";
const char* const GroupBulkStatusInRowSQL =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   ACCOUNT_ID,   GROUP_IDX,   LINK_OBJECT,   "
    "CASE WHEN OCTET_LENGTH(LAST_STATUS) BETWEEN 1 AND 2 THEN CAST(LAST_STATUS AS VARCHAR(2) "
    "CHARACTER SET OCTETS) END AS LAST_STATUS FROM   VW_CID_ACCOUNT_GROUPS";
const char* const ZoneBulkSQL =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   ACCOUNT_ID,   ZONE_IDX,   ZONE_TYPE,   "
    "LINK_OBJECT,   LAST_STATUS FROM   VW_CID_ACCOUNT_ZONES";
const char* const ZoneBulkStatusInRowSQL =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   ACCOUNT_ID,   ZONE_IDX,   ZONE_TYPE,   "
    "LINK_OBJECT,   CASE WHEN OCTET_LENGTH(LAST_STATUS) BETWEEN 1 AND 2 THEN CAST(LAST_STATUS AS "
    "VARCHAR(2) CHARACTER SET OCTETS) END AS LAST_STATUS FROM   VW_CID_ACCOUNT_ZONES";
const char* const ChannelBulkSQL =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   ACK_EVENTS,   COM_TYPE,   COM_ADDRESS,   "
    "RECEIVER_TIMEOUT FROM   VW_CID_CHANNELS";

const char* const AccountSaveSQL =
    "UPDATE OR INSERT INTO   VW_CID_ACCOUNTS (ID, NAME, ENABLED, DESCRIPTION, ACCOUNT_IDX, "
    "LINK_OBJECT, TEST_REPORT, MAINTENANCE) VALUES   (:ID, :NAME, :ENABLED, :DESCRIPTION, "
    ":ACCOUNT_IDX, :LINK_OBJECT, :TEST_REPORT, :MAINTENANCE) MATCHING   (ID)";
const char* const GroupSaveSQL =
    "UPDATE OR INSERT INTO   VW_CID_ACCOUNT_GROUPS (ID, NAME, ENABLED, DESCRIPTION, ACCOUNT_ID, "
    "GROUP_IDX, LINK_OBJECT) VALUES   (:ID, :NAME, :ENABLED, :DESCRIPTION, :ACCOUNT_ID, "
    ":GROUP_IDX, :LINK_OBJECT) MATCHING   (ID)";
const char* const ZoneSaveSQL =
    "UPDATE OR INSERT INTO   VW_CID_ACCOUNT_ZONES (ID, NAME, ENABLED, DESCRIPTION, ACCOUNT_ID, "
    "ZONE_IDX, ZONE_TYPE, LINK_OBJECT) VALUES   (:ID, :NAME, :ENABLED, :DESCRIPTION, "
    ":ACCOUNT_ID, :ZONE_IDX, :ZONE_TYPE, :LINK_OBJECT) MATCHING   (ID)";
const char* const ChannelSaveSQL =
    "UPDATE OR INSERT INTO VW_CID_CHANNELS (   ID, NAME, ENABLED, DESCRIPTION, ACK_EVENTS, "
    "COM_TYPE, COM_ADDRESS, RECEIVER_TIMEOUT) VALUES (   :ID, :NAME, :ENABLED, :DESCRIPTION, "
    ":ACK_EVENTS, :COM_TYPE, :COM_ADDRESS, :RECEIVER_TIMEOUT) MATCHING   (ID)";

const char* const AccountDeleteSQL = "DELETE FROM VW_CID_ACCOUNTS WHERE ID = :ID";
const char* const GroupDeleteSQL = "DELETE FROM VW_CID_ACCOUNT_GROUPS WHERE ID = :ID";
const char* const ZoneDeleteSQL = "DELETE FROM VW_CID_ACCOUNT_ZONES WHERE ID = :ID";
const char* const ChannelDeleteSQL = "DELETE FROM VW_CID_CHANNELS WHERE ID = :ID";

// The columns of one fetched row, kept after the query is closed.
class TRow {
 public:
  explicit TRow(TQuery& Query) {
    for (int I = 0; I < Query.FieldCount(); ++I)
      FFields.push_back(Query.Fields(I));
  }
  // Raises EDatabaseError "Field \"NAME\" not found" for a column the row lacks.
  const TField& operator[](const std::string& Name) const {
    for (const TField& Field : FFields)
      if (Field.Name() == Name)
        return Field;
    throw EDatabaseError("Field \"" + Name + "\" not found");
  }

 private:
  std::vector<TField> FFields;
};

// The view row of ID through the cached query of Handle, or false when there is none. The read
// transaction ends before the row is applied, so that no object code runs inside it.
bool ReadRow(TQueryCache& Queries, TQueryHandle& Handle, const char* SQL, std::int32_t ID,
             std::unique_ptr<TRow>& Row) {
  TCriticalSectionGuard Guard(Queries.Lock(), LockLoadObject);
  TQuery* Query = Queries.CachedQuery(Handle, SQL, LoadQueryGroup);
  try {
    Query->ParamByName("ID").SetAsInteger(ID);
    Query->ExecQuery();
    if (!Query->Eof())
      Row = std::make_unique<TRow>(*Query);
  } catch (...) {
    try {
      Query->Close();
      CommitTransaction(Query->Transaction());
    } catch (...) {
      // The failure of the read is the one to report.
    }
    throw;
  }
  Query->Close();
  CommitTransaction(Query->Transaction());
  return Row != nullptr;
}

// Applies Row to Obj in one update: the common columns, then Apply for the kind's own. A value
// the object cannot take cancels the update and raises.
template <class TApply>
void ApplyRow(TCustomSysObject& Obj, const TRow& Row, TApply Apply) {
  Obj.BeginUpdate();
  try {
    // A name is a label: a missing one costs the label, not the object.
    const TField& Name = Row["NAME"];
    Obj.SetName(Name.IsNull() ? std::string() : Name.AsString());
    Obj.SetEnabled(Row["ENABLED"].AsBoolean());
    Obj.SetDescription(Row["DESCRIPTION"].Value());
    Apply(Row);
  } catch (...) {
    Obj.CancelUpdate();
    throw;
  }
  Obj.EndUpdate();
}

// Loads the row of Obj's ID into Obj; false, Obj untouched, when the view has none.
template <class TApply>
bool LoadObject(TCustomSysObject& Obj, TQueryCache& Queries, TQueryHandle& Handle, const char* SQL,
                TApply Apply) {
  std::unique_ptr<TRow> Row;
  if (!ReadRow(Queries, Handle, SQL, Obj.ID(), Row))
    return false;
  ApplyRow(Obj, *Row, Apply);
  return true;
}

// Applies LAST_STATUS when it holds exactly a status section of StatusSize bytes; anything else
// (NULL, empty, a section of another kind) leaves the status as it is.
void ApplyLastStatus(TCustomSysObject& Obj, const TRow& Row, std::int32_t StatusSize) {
  TBufferProtocol Buffer(32);
  BlobToBuffer(Buffer, Row["LAST_STATUS"]);
  if (Buffer.Size() == StatusSize)
    Obj.ReadStatus(Buffer, StatusSize);
}

// The column's value in the narrower type of the property. A value that does not fit raises
// EDatabaseError instead of wrapping: a wrapped account number would take another panel's reports.
template <class T>
T Narrow(const TField& Field) {
  const std::int32_t Value = Field.AsInteger();
  if (Value < std::numeric_limits<T>::min() || Value > std::numeric_limits<T>::max())
    throw EDatabaseError(Format("Field \"%s\": value %d out of range", Field.Name(), Value));
  return static_cast<T>(Value);
}

// Writes or deletes the row of Obj on a write transaction of its own. SetParams fills the
// parameters after ID, NAME, ENABLED and DESCRIPTION.
template <class TSetParams>
void SaveObject(TCustomSysObject& Obj, TObjectAction Action, TQueryCache& Queries,
                const char* SaveSQL, const char* DeleteSQL, TSetParams SetParams) {
  TCriticalSectionGuard Guard(Queries.Lock(), LockSaveObject);
  const bool Write = Action == oaChanged || Action == olaAdded;
  if (!Write && Action != olaDeleted)
    return;
  std::unique_ptr<TQuery> Query =
      NewWriteQuerySQL(&Queries.Database(), Write ? SaveSQL : DeleteSQL);
  try {
    Query->ParamByName("ID").SetAsInteger(Obj.ID());
    if (Write) {
      Query->ParamByName("NAME").SetAsString(Obj.Name());
      Query->ParamByName("ENABLED").SetAsBoolean(Obj.Enabled());
      Query->ParamByName("DESCRIPTION").SetValue(Obj.Description());
      SetParams(*Query);
    }
    Query->ExecQuery();
    CommitTransaction(Query->Transaction());
  } catch (...) {
    try {
      FreeQuery(Query, true);
    } catch (...) {
      // The failure of the statement is the one to report.
    }
    throw;
  }
  FreeQuery(Query, true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TServerZone

TServerZone::TServerZone(TCreateKey Key) : TCIDZone(Key) {
  FOwnStatus = true;
}

void TServerZone::SetState(std::uint16_t Value) {
  ChangeState(Value);
}

// ---------------------------------------------------------------------------------------------
// TServerGroup

TServerGroup::TServerGroup(TCreateKey Key) : TCIDGroup(Key) {
  FOwnStatus = true;
}

void TServerGroup::SetState(std::uint8_t NewState, std::uint8_t NewFlags) {
  if (NewState == State() && NewFlags == Flags())
    return;
  if ((State() ^ NewState) == gsArmed) {
    DebugLogFmt("Group %d arming status changed", ID());
    if ((NewState & gsArmed) == 0) {
      // An alarm ends with the disarming; bit 4 remembers it until the next arming.
      NewState = static_cast<std::uint8_t>((NewState & ~gsAlarm) | gsDisarmed);
      DebugLogFmt("Group %d now disarmed", ID());
    } else {
      NewState = static_cast<std::uint8_t>(NewState & ~gsDisarmed);
      DebugLogFmt("Group %d now armed", ID());
    }
  }
  ChangeState(NewState, NewFlags);
}

// ---------------------------------------------------------------------------------------------
// TServerAccount

TServerAccount::TServerAccount(TCreateKey Key)
    : TCIDAccount(Key), FMaintenanceTick(GetTickCount()) {
  FOwnStatus = true;
}

void TServerAccount::SetMaintenance(bool Value) {
  if (Value == Maintenance())
    return;
  TCIDAccount::SetMaintenance(Value);
  FMaintenanceTick = GetTickCount();
}

void TServerAccount::AddZone(TCIDZone* Zone) {
  if (dynamic_cast<TServerZone*>(Zone) == nullptr)
    throw EBugCheckError("Attempt to add " + (Zone ? ClassNameOf(*Zone) : std::string("nil")) +
                         " to TServerPanel!");
  TCIDAccount::AddZone(Zone);
}

void TServerAccount::AddGroup(TCIDGroup* Group) {
  if (dynamic_cast<TServerGroup*>(Group) == nullptr)
    throw EBugCheckError("Attempt to add " + (Group ? ClassNameOf(*Group) : std::string("nil")) +
                         " to TServerPanel!");
  TCIDAccount::AddGroup(Group);
}

void TServerAccount::ProcessEvent(const TciMessage& Msg, TDateTime Now) {
  if (CodeInSet(TestReportCodes, Msg.Code))
    FLastTestReport = TVariant::DateTime(Now);
  // Any report shows that the panel is alive.
  SetState(static_cast<std::uint8_t>(State() & ~asTestReportOverdue));
  if (Msg.Group == 0 && Msg.Zone == 0)
    return;

  // Members joined by relinking bypass AddZone/AddGroup; only server members are driven.
  TServerGroup* Group = nullptr;
  TServerZone* Zone = nullptr;
  if (Msg.Group > 0) {
    TCIDGroup* Found;
    if (FindGroup(Msg.Group, Found))
      Group = dynamic_cast<TServerGroup*>(Found);
  }
  if (Msg.Zone > 0) {
    TCIDZone* Found;
    if (FindZone(static_cast<std::uint16_t>(Msg.Zone & 0xFFFF), Found))
      Zone = dynamic_cast<TServerZone*>(Found);
  }

  const bool Opening = Msg.Qualifier == qfNewEvent;
  auto SetGroupBit = [&](std::uint8_t Bit, bool On) {
    const std::uint8_t Old = Group->State();
    Group->SetState(static_cast<std::uint8_t>(On ? Old | Bit : Old & ~Bit), Group->Flags());
  };
  if (CodeInSet(AlarmCodes, Msg.Code)) {
    if (Group)
      SetGroupBit(gsAlarm, Opening);
    if (Zone)
      Zone->SetState(
          static_cast<std::uint16_t>(Opening ? Zone->State() | zsAlarm : Zone->State() & ~zsAlarm));
  }
  if (!Group)
    return;
  // An opening is a disarming; the arming rule of the group adjusts the alarm and disarmed bits.
  if (CodeInSet(OpenCloseCodes, Msg.Code))
    SetGroupBit(gsArmed, !Opening);
  if (CodeInSet(TroubleCodes, Msg.Code))
    SetGroupBit(gsTrouble, Opening);
  if (CodeInSet(TestCodes, Msg.Code))
    SetGroupBit(gsTest, Opening);
}

bool TServerAccount::CheckTestReport(std::uint16_t Tolerance, std::uint16_t Window, TDateTime Now) {
  if (!Enabled() || Maintenance() || TestReport().IsNull())
    return true;
  const std::int64_t NowMs = ToMs(Now);
  const std::int64_t TimeOfDay = std::llabs(ToMs(TestReport().AsDouble())) % MsPerDay;
  const std::int64_t ToleranceMs = Tolerance * MsPerMinute;
  const std::int64_t WindowMs = Window * MsPerMinute;
  const std::int64_t Today = NowMs - NowMs % MsPerDay;
  // The report of a day is judged once, in the Window after its limit. A limit that falls past
  // midnight (a due time late in the day) is found from the day before, so that such accounts
  // are judged as well.
  for (const std::int64_t Day : {Today, Today - MsPerDay}) {
    const std::int64_t Due = Day + TimeOfDay;
    const std::int64_t Limit = Due + ToleranceMs;
    if (NowMs <= Limit || NowMs - WindowMs >= Limit)
      continue;
    if (FLastTestReport.IsNull() || ToMs(FLastTestReport.AsDouble()) < Due - ToleranceMs) {
      SetState(static_cast<std::uint8_t>(State() | asTestReportOverdue));
      return false;
    }
    return true;
  }
  return true;
}

bool TServerAccount::CheckMaintenance(std::uint16_t Interval) {
  if (!Enabled() || !Maintenance() ||
      !TimeElapsed(FMaintenanceTick, static_cast<std::uint32_t>(Interval) * 60000u))
    return false;
  FMaintenanceTick = GetTickCount();
  return true;
}

void TServerAccount::ForceRestore() {
  SetState(static_cast<std::uint8_t>(State() & ~asTestReportOverdue));
  for (std::int32_t I = 0; I < GroupCount(); ++I)
    if (auto* Group = dynamic_cast<TServerGroup*>(Groups(I)))
      Group->SetState(gsDisarmed, 0);
  for (std::int32_t I = 0; I < ZoneCount(); ++I)
    if (auto* Zone = dynamic_cast<TServerZone*>(Zones(I)))
      Zone->SetState(0);
}

// ---------------------------------------------------------------------------------------------
// TServerChannel

TServerChannel::TServerChannel(TCreateKey Key) : TCIDChannel(Key) {
  FOwnStatus = true;
}

TServerChannel::~TServerChannel() {
  FreeComponent();
}

void TServerChannel::FreeComponent() {
  FPanels.reset();
  FPanelsTried = false;
  FReceiver.reset();
  // An open component closes as it goes and reports that to ChannelStatus.
  FChannel.reset();
  FChannelKind = -1;
  FReceiverOnline = false;
}

void TServerChannel::LogEvent(std::uint8_t Priority, std::uint16_t Code, const std::string& TextA,
                              const std::string& TextB) {
  if (FOnLogEvent)
    FOnLogEvent(Priority, Code, TVariant(ID()), TextA, TextB);
}

void TServerChannel::SetState(std::uint8_t NewState, const std::string& Text) {
  if (NewState == State() && Text == StateText())
    return;
  // A panel channel's presence events are its panels'.
  if (NewState != State() && ComType() != PanelChannelType) {
    if (NewState == chReceiverOnline)
      LogEvent(0, ecReceiverOnline, "", "");
    else if (State() == chReceiverOnline)
      LogEvent(0, ecReceiverLost, "", "");
  }
  TCIDChannel::SetState(NewState, Text);
}

void TServerChannel::SetEnabled(bool Value) {
  if (Value == Enabled())
    return;
  TCIDChannel::SetEnabled(Value);
  if (Value) {
    SetState(chNotConnected, "");
  } else {
    FreeComponent();
    SetState(chDisabled, "");
  }
}

bool TServerChannel::CheckChannel() {
  if (FKeys != nullptr && FKeysGeneration != FKeys->Generation()) {
    FKeysGeneration = FKeys->Generation();
    FKeyApplied = false;
    // A link none of whose data could be read gains nothing from staying open: a new component
    // connects at once with the key just read.
    if (FChannel && StateText() == UnreadableDataText) {
      FreeComponent();
      SetState(chNotConnected, "");
    }
  }
  if (ChannelKind() != ComType() || FChannel->Address() != ComAddress()) {
    FreeComponent();
    if (ComType() > PanelChannelType)
      throw EBugCheckError(Format("Invalid channel type: %d", static_cast<int>(ComType())));
    if (FChannelFactory)
      FChannel = FChannelFactory(ComType());
    else if (ComType() == 0)
      FChannel = std::make_unique<TSerialChannel>();
    else
      FChannel = std::make_unique<TTCPChannel>();
    if (!FChannel)
      throw EBugCheckError(Format("No channel made for type %d", static_cast<int>(ComType())));
    FChannelKind = ComType();
    FKeyApplied = false;
    // A bad address leaves the component without one, so the next call tries again.
    FChannel->SetAddress(ComAddress());
    FChannel->SetOnStatus([this](TCustomChannel& Sender) { ChannelStatus(Sender); });
  }
  if (!CheckKey())
    return false;
  try {
    return FChannel->CheckConnection(ReconnectInterval);
  } catch (const EDatabaseError&) {
    // From an event written on a state change, not from the link.
    throw;
  } catch (const std::exception& E) {
    SetState(chNotConnected, ExceptionMessage(E));
    return false;
  }
}

bool TServerChannel::CheckKey() {
  if (FKeys == nullptr)
    return true;
  if (FKeyApplied)
    return FKeyError.empty();
  FKeyApplied = true;
  FKeyError.clear();
  try {
    ApplyKey();
    return true;
  } catch (const EDatabaseError&) {
    throw;
  } catch (const std::exception& E) {
    // Never in clear where a key was meant: the link closes until the keys change.
    FKeyError = ExceptionMessage(E);
    FReceiver.reset();
    FChannel->Close();
    FReceiverOnline = false;
    SetState(chNotConnected, FKeyError);
    LogEvent(2, ecText, KeyRefusedText, FKeyError);
    return false;
  }
}

void TServerChannel::ApplyKey() {
  const TChannelKey* Key = FKeys->Find(ID());
  if (ChannelKind() == 0) {
    // A serial link cannot encrypt: it goes on in clear, and a stored key is reported once.
    if (Key != nullptr && Key->Error.empty())
      LogEvent(2, ecText, KeyRefusedText,
               Format("Channel %d is a serial channel: serial links are not encrypted, its "
                      "encryption key is not used",
                      ID()));
    return;
  }
  auto* Tcp = dynamic_cast<TTCPChannel*>(FChannel.get());
  if (Tcp == nullptr)
    return;
  if (Key != nullptr) {
    if (!Key->Error.empty())
      throw Exception(Key->Error);
    TTCPChannel::CheckKey(Key->Text);
  }
  // Both take effect at the next connection; an open link keeps the key it started with.
  Tcp->SetEncryptionKey(Key != nullptr ? Key->Text : std::string());
  Tcp->SetEncryption(Key != nullptr);
}

void TServerChannel::CheckUnreadableData() {
  const auto* Tcp = dynamic_cast<const TTCPChannel*>(FChannel.get());
  if (Tcp == nullptr || !Tcp->Encrypting() || FReceiver->Heard() ||
      FReceiver->BytesRead() < UnreadableDataBytes || StateText() == UnreadableDataText)
    return;
  SetState(State(), UnreadableDataText);
  if (!FUnreadableDataLogged) {
    FUnreadableDataLogged = true;
    LogEvent(2, ecText, ReceiveErrorText, UnreadableDataText);
  }
}

bool TServerChannel::EnsureReceiver() {
  if (FReceiver)
    return true;
  auto Receiver = std::make_unique<TReceiver>(TcspSurGardCID::Create, *FChannel);
  Receiver->SetTimeout(ReceiverTimeoutMs(ReceiverTimeout()));
  Receiver->SetAckEvents(AckEvents());
  FReceiver = std::move(Receiver);
  ++FReceiverNumber;
  FReceiverOnline = false;
  return true;
}

void TServerChannel::ChannelStatus(TCustomChannel& Sender) {
  switch (Sender.Status()) {
    case csClosed:
      DebugLogFmt("Disconnected \"%s\"", Name());
      break;
    case csOpening:
      DebugLogFmt("Trying to connect \"%s\"", Name());
      SetState(chConnecting, Sender.Address());
      break;
    case csOpen:
      DebugLogFmt("Channel connected \"%s\"", Name());
      SetState(chWaitingForReceiver, WaitingForReceiverText);
      // A new connection waits for the receiver's first message, with a whole time-out.
      FReceiverOnline = false;
      FUnreadableDataLogged = false;
      if (FReceiver)
        FReceiver->ConnectionStarted();
      break;
    default:
      break;
  }
}

bool TServerChannel::Poll(std::vector<TChannelReport>& Reports) {
  FLastPollTick = GetTickCount();
  if (!Enabled())
    return false;
  if (ComType() == PanelChannelType)
    return PollPanels(Reports);
  if (!CheckChannel())
    return false;
  EnsureReceiver();
  try {
    FReceiver->Poll(FRead);
    HandOn(Reports);
    // Every decoded message, link tests included, shows that a receiver is on the line.
    const bool Online = FReceiver->Heard() && FReceiver->Online();
    if (Online != FReceiverOnline) {
      if (Online) {
        DebugLog("Receiver online");
        SetState(chReceiverOnline, "");
      } else {
        DebugLog("Receiver offline");
        SetState(chReceiverTimeout, ReceiverTimeoutText);
      }
      // Only after the state took it: a failed event write is tried again at the next poll.
      FReceiverOnline = Online;
    }
    if (!Online)
      CheckUnreadableData();
    return Online;
  } catch (const EDatabaseError&) {
    HandOn(Reports);
    throw;
  } catch (const std::exception& E) {
    // The reports decoded before the link failed are stored and answered all the same: their
    // answers find the receiver gone, and the receiver sends them again.
    HandOn(Reports);
    LinkFailed(E);
    return false;
  }
}

void TServerChannel::HandOn(std::vector<TChannelReport>& Reports) {
  if (FRead.empty())
    return;
  const std::uint32_t Tick = GetTickCount();
  for (TReceivedReport& R : FRead)
    Reports.push_back(TChannelReport{this, R.Msg, TAnswerToken{FReceiverNumber, R.Token, Tick},
                                     std::move(R.Identity), std::move(R.Note), R.NoteOnly});
  FCounters.Reports += FRead.size();
  FCounters.LastReportUnixMs = UnixNowMs();
  FRead.clear();
}

void TServerChannel::Answered(const TAnswerToken& Token) {
  const std::uint32_t Tick = GetTickCount();
  ++FCounters.Acknowledged;
  FCounters.Latency.Add(Tick - Token.ReadTick, Tick);
}

bool TServerChannel::PollPanels(std::vector<TChannelReport>& Reports) {
  if (!FPanels || FPanelsAddress != ComAddress()) {
    FreeComponent();
    FPanels = std::make_unique<TDC09Receiver>();
    FPanelsAddress = ComAddress();
    FChannelKind = PanelChannelType;
    ++FReceiverNumber;
    FPanels->SetKeyOf([this](const std::string& Account) { return PanelKey(Account); });
    FPanels->SetOnProblem(
        [this](const std::string& Text) { LogEvent(2, ecText, PanelMessageRefusedText, Text); });
    if (FUtcNow)
      FPanels->SetUtcNow(FUtcNow);
  }
  const std::int32_t TimeoutMs = std::int32_t{ReceiverTimeout()} * 1000;
  FPanels->SetTimeout(static_cast<std::uint32_t>(std::max(TimeoutMs, 0)));
  FPanels->SetWindow(FKeys != nullptr ? FKeys->Window(ID()) : TTimeWindow{});
  if (!FPanels->IsOpen()) {
    if (FPanelsTried && !TimeElapsed(FPanelsOpenTick, ReconnectInterval))
      return false;
    FPanelsTried = true;
    FPanelsOpenTick = GetTickCount();
    try {
      FPanels->Open(ComAddress());
    } catch (const std::exception& E) {
      LinkFailed(E);
      return false;
    }
    DebugLogFmt("Channel \"%s\" listens for IP panels on port %d", Name(),
                static_cast<int>(FPanels->Port()));
  }
  try {
    FPanels->Poll(FRead);
    HandOn(Reports);
    for (const TPanelPresence& Change : FPanels->TakePresenceChanges())
      LogPresence(Change);
  } catch (const EDatabaseError&) {
    HandOn(Reports);
    throw;
  } catch (const std::exception& E) {
    HandOn(Reports);
    FPanels->Close();
    LinkFailed(E);
    return false;
  }
  const std::size_t Present = FPanels->PresentCount();
  const std::size_t Lost = FPanels->LostCount();
  const std::uint8_t NewState = Lost > 0      ? chReceiverTimeout
                                : Present > 0 ? chReceiverOnline
                                              : chWaitingForReceiver;
  SetState(NewState, Format("%d panels present, %d lost", static_cast<std::int64_t>(Present),
                            static_cast<std::int64_t>(Lost)));
  return NewState == chReceiverOnline;
}

std::optional<TDC09Key> TServerChannel::PanelKey(const std::string& Account) const {
  if (FKeys == nullptr)
    return std::nullopt;
  const TChannelKey* Key = FKeys->FindAccount(ID(), Account);
  if (Key == nullptr)
    Key = FKeys->Find(ID());
  if (Key == nullptr)
    return std::nullopt;
  // A key that cannot be used still is one: the account's messages are refused, not taken in
  // clear.
  if (!Key->Error.empty())
    return TDC09Key{};
  try {
    TTCPChannel::CheckKey(Key->Text);
    return TTCPChannel::ParseKey(Key->Text);
  } catch (const std::exception&) {
    return TDC09Key{};
  }
}

void TServerChannel::LogPresence(const TPanelPresence& Change) {
  TVariant ObjectID(ID());
  bool Fits = false;
  const std::uint32_t Number = DC09AccountNumber(Change.Account, Fits);
  if (Fits && Number <= 0xFFFF && Links() != nullptr)
    if (TCIDAccount* Account = Links()->AccountOfNumber(static_cast<std::uint16_t>(Number)))
      ObjectID = TVariant(Account->ID());
  DebugLogFmt("IP panel \"%s\" %s", Change.Account, Change.Present ? "present again" : "lost");
  if (FOnLogEvent)
    FOnLogEvent(0, Change.Present ? ecReceiverOnline : ecReceiverLost, ObjectID, Change.Account,
                "");
}

void TServerChannel::Acknowledge(const TAnswerToken& Token) {
  if (FPanels) {
    if (Token.Receiver == FReceiverNumber && FPanels->Acknowledge(Token.Item))
      Answered(Token);
    return;
  }
  // A link that went since knows nothing of the report: the receiver sends it again.
  if (!FReceiver || Token.Receiver != FReceiverNumber || !FChannel->IsOpen())
    return;
  try {
    FReceiver->Acknowledge(Token.Item);
    Answered(Token);
  } catch (const EDatabaseError&) {
    throw;
  } catch (const std::exception& E) {
    LinkFailed(E);
  }
}

void TServerChannel::LinkFailed(const std::exception& E) {
  const std::string Message = ExceptionMessage(E);
  FReceiverOnline = false;
  if (State() != chNotConnected || StateText() != Message) {
    SetState(chNotConnected, Message);
    LogEvent(2, ecText, ReceiveErrorText, Message);
  }
}

// ---------------------------------------------------------------------------------------------
// Loading and saving

namespace {

// The kind's own columns of a row, after the common ones.
void ApplyAccountColumns(TServerAccount& Account, const TRow& Row) {
  Account.SetAccountIdx(Narrow<std::uint16_t>(Row["ACCOUNT_IDX"]));
  Account.SetTestReport(Row["TEST_REPORT"].Value());
  Account.SetMaintenance(Row["MAINTENANCE"].AsBoolean());
  Account.SetLinkObject(Row["LINK_OBJECT"].Value());
  ApplyLastStatus(Account, Row, 1);
}

void ApplyGroupColumns(TServerGroup& Group, const TRow& Row) {
  Group.SetAccountID(Row["ACCOUNT_ID"].AsInteger());
  Group.SetGroupIdx(Narrow<std::uint16_t>(Row["GROUP_IDX"]));
  Group.SetLinkObject(Row["LINK_OBJECT"].Value());
  ApplyLastStatus(Group, Row, 2);
}

void ApplyZoneColumns(TServerZone& Zone, const TRow& Row) {
  Zone.SetAccountID(Row["ACCOUNT_ID"].AsInteger());
  Zone.SetZoneIdx(Narrow<std::uint16_t>(Row["ZONE_IDX"]));
  Zone.SetZoneType(Row["ZONE_TYPE"].AsInteger());
  Zone.SetLinkObject(Row["LINK_OBJECT"].Value());
  ApplyLastStatus(Zone, Row, 2);
}

void ApplyChannelColumns(TServerChannel& Channel, const TRow& Row) {
  Channel.SetAckEvents(Row["ACK_EVENTS"].AsBoolean());
  Channel.SetComType(Narrow<std::uint8_t>(Row["COM_TYPE"]));
  Channel.SetComAddress(Row["COM_ADDRESS"].AsString());
  Channel.SetReceiverTimeout(Narrow<std::int16_t>(Row["RECEIVER_TIMEOUT"]));
}

// One view read in bulk: its statement, and the form that reads LAST_STATUS as bytes in the row
// (a blob would cost round trips of its own for every row), empty when the view has none.
struct TBulkView {
  const char* SQL;
  const char* StatusInRowSQL;
};

const TBulkView BulkAccounts{AccountBulkSQL, AccountBulkStatusInRowSQL};
const TBulkView BulkGroups{GroupBulkSQL, GroupBulkStatusInRowSQL};
const TBulkView BulkZones{ZoneBulkSQL, ZoneBulkStatusInRowSQL};
const TBulkView BulkChannels{ChannelBulkSQL, nullptr};

// Runs the view's statement on a read transaction of its own and calls Each for every row. The
// form with the status in the row is tried first; a view on which it cannot be prepared (a
// LAST_STATUS of a type that does not cast) is read with the plain one.
void ForEachRow(TDatabase& Connection, const TBulkView& View,
                const std::function<void(TQuery& Row)>& Each) {
  std::unique_ptr<TQuery> Query;
  if (View.StatusInRowSQL != nullptr) {
    try {
      Query = NewQuerySQL(View.StatusInRowSQL, nullptr, &Connection);
    } catch (const EDatabaseError& E) {
      if (E.ConnectionLost())
        throw;
      DebugLogFmt("Bulk load: the status in the row cannot be read (%s); reading it as a blob",
                  E.Message());
    }
  }
  if (!Query)
    Query = NewQuerySQL(View.SQL, nullptr, &Connection);
  try {
    for (Query->ExecQuery(); !Query->Eof(); Query->Next())
      Each(*Query);
    Query->Close();
    CommitTransaction(Query->Transaction());
  } catch (...) {
    try {
      FreeQuery(Query, true);
    } catch (...) {
      // The failure of the read is the one to report.
    }
    throw;
  }
  FreeQuery(Query, true);
}

// Applies the rows of one view to the objects of kind T among Objects, by ID; the first row of
// an ID counts. A row that cannot be applied costs its object (Bad).
template <class T>
void LoadKind(TDatabase& Connection, const TBulkView& View,
              std::vector<std::unique_ptr<TCustomSysObject>>& Objects, std::vector<bool>& Bad,
              const TBadRowEvent& OnBadRow, void (*Columns)(T&, const TRow&)) {
  std::unordered_map<std::int32_t, std::size_t> ByID;
  for (std::size_t I = 0; I < Objects.size(); ++I)
    if (dynamic_cast<T*>(Objects[I].get()) != nullptr)
      ByID.emplace(Objects[I]->ID(), I);
  if (ByID.empty())
    return;
  ForEachRow(Connection, View, [&](TQuery& Query) {
    const TField& ID = Query.Fields(0);
    if (ID.IsNull())
      return;
    const auto It = ByID.find(ID.AsInteger());
    if (It == ByID.end())
      return;
    const std::size_t At = It->second;
    ByID.erase(It);
    auto& Obj = static_cast<T&>(*Objects[At]);
    try {
      ApplyRow(Obj, TRow(Query), [&](const TRow& Row) { Columns(Obj, Row); });
    } catch (const EDatabaseError& E) {
      if (E.ConnectionLost())
        throw;
      Bad[At] = true;
      OnBadRow(Obj, E);
    } catch (const std::exception& E) {
      Bad[At] = true;
      OnBadRow(Obj, E);
    }
  });
}

}  // namespace

bool LoadAccount(TServerAccount& Account, TQueryCache& Queries, TQueryHandle& QueryHandle) {
  return LoadObject(Account, Queries, QueryHandle, AccountSelectSQL,
                    [&](const TRow& Row) { ApplyAccountColumns(Account, Row); });
}

bool LoadGroup(TServerGroup& Group, TQueryCache& Queries, TQueryHandle& QueryHandle) {
  return LoadObject(Group, Queries, QueryHandle, GroupSelectSQL,
                    [&](const TRow& Row) { ApplyGroupColumns(Group, Row); });
}

bool LoadZone(TServerZone& Zone, TQueryCache& Queries, TQueryHandle& QueryHandle) {
  return LoadObject(Zone, Queries, QueryHandle, ZoneSelectSQL,
                    [&](const TRow& Row) { ApplyZoneColumns(Zone, Row); });
}

bool LoadChannel(TServerChannel& Channel, TQueryCache& Queries, TQueryHandle& QueryHandle) {
  return LoadObject(Channel, Queries, QueryHandle, ChannelSelectSQL,
                    [&](const TRow& Row) { ApplyChannelColumns(Channel, Row); });
}

void LoadObjectRows(TDatabase& Connection, std::vector<std::unique_ptr<TCustomSysObject>>& Objects,
                    const TBadRowEvent& OnBadRow) {
  std::vector<bool> Bad(Objects.size(), false);
  LoadKind<TServerChannel>(Connection, BulkChannels, Objects, Bad, OnBadRow, ApplyChannelColumns);
  LoadKind<TServerAccount>(Connection, BulkAccounts, Objects, Bad, OnBadRow, ApplyAccountColumns);
  LoadKind<TServerGroup>(Connection, BulkGroups, Objects, Bad, OnBadRow, ApplyGroupColumns);
  LoadKind<TServerZone>(Connection, BulkZones, Objects, Bad, OnBadRow, ApplyZoneColumns);
  std::size_t Kept = 0;
  for (std::size_t I = 0; I < Objects.size(); ++I)
    if (!Bad[I])
      Objects[Kept++] = std::move(Objects[I]);
  Objects.resize(Kept);
}

void SaveAccount(TServerAccount& Account, TObjectAction Action, TQueryCache& Queries) {
  SaveObject(Account, Action, Queries, AccountSaveSQL, AccountDeleteSQL, [&](TQuery& Query) {
    Query.ParamByName("ACCOUNT_IDX").SetAsInteger(Account.AccountIdx());
    Query.ParamByName("LINK_OBJECT").SetValue(Account.LinkObject());
    Query.ParamByName("TEST_REPORT").SetValue(Account.TestReport());
    Query.ParamByName("MAINTENANCE").SetAsBoolean(Account.Maintenance());
  });
}

void SaveGroup(TServerGroup& Group, TObjectAction Action, TQueryCache& Queries) {
  SaveObject(Group, Action, Queries, GroupSaveSQL, GroupDeleteSQL, [&](TQuery& Query) {
    Query.ParamByName("ACCOUNT_ID").SetAsInteger(Group.AccountID());
    Query.ParamByName("GROUP_IDX").SetAsInteger(Group.GroupIdx());
    Query.ParamByName("LINK_OBJECT").SetValue(Group.LinkObject());
  });
}

void SaveZone(TServerZone& Zone, TObjectAction Action, TQueryCache& Queries) {
  SaveObject(Zone, Action, Queries, ZoneSaveSQL, ZoneDeleteSQL, [&](TQuery& Query) {
    Query.ParamByName("ACCOUNT_ID").SetAsInteger(Zone.AccountID());
    Query.ParamByName("ZONE_IDX").SetAsInteger(Zone.ZoneIdx());
    Query.ParamByName("ZONE_TYPE").SetAsInteger(Zone.ZoneType());
    Query.ParamByName("LINK_OBJECT").SetValue(Zone.LinkObject());
  });
}

void SaveChannel(TServerChannel& Channel, TObjectAction Action, TQueryCache& Queries) {
  SaveObject(Channel, Action, Queries, ChannelSaveSQL, ChannelDeleteSQL, [&](TQuery& Query) {
    Query.ParamByName("ACK_EVENTS").SetAsBoolean(Channel.AckEvents());
    Query.ParamByName("COM_TYPE").SetAsInteger(Channel.ComType());
    Query.ParamByName("COM_ADDRESS").SetAsString(Channel.ComAddress());
    Query.ParamByName("RECEIVER_TIMEOUT").SetAsInteger(Channel.ReceiverTimeout());
  });
}

}  // namespace pelmar
