// The service's own forms of the Contact ID objects: zones, groups and accounts whose status
// received reports drive, with the supervision of an account's daily test report and maintenance,
// the channel object that owns the link to one receiver and mirrors it into its state, and the
// loading and saving of all four kinds through the VW_CID_* views.
//
// Every object here produces its own status (OwnStatus): status sections in records from the Core
// service are skipped; the status comes from the database at load and from reports afterwards.
// All of it runs with the object-list lock held by the caller: reports and supervision on the work
// thread, loads and saves on the thread that creates and saves objects.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CIDCommon.h"
#include "ChannelKeys.h"
#include "CustomChannel.h"
#include "DBUtils.h"
#include "DC09Receiver.h"
#include "ServiceStatus.h"
#include "cidProtocol.h"
#include "cidReceiver.h"

namespace pelmar {

// Contact ID event codes, numbered as the report's three digits read as hexadecimal (report code
// 130 is 0x130).
inline constexpr std::array<std::uint16_t, 2> TestReportCodes{0x602, 0x608};
// Group bit 3 and zone bit 0: alarm.
inline constexpr std::array<std::uint16_t, 49> AlarmCodes{
    0x100, 0x101, 0x102, 0x110, 0x111, 0x112, 0x113, 0x114, 0x115, 0x116, 0x117, 0x118, 0x120,
    0x121, 0x122, 0x123, 0x124, 0x125, 0x130, 0x131, 0x132, 0x133, 0x134, 0x135, 0x136, 0x137,
    0x138, 0x139, 0x140, 0x141, 0x142, 0x143, 0x144, 0x145, 0x146, 0x147, 0x150, 0x151, 0x152,
    0x153, 0x154, 0x155, 0x156, 0x157, 0x158, 0x159, 0x161, 0x162, 0x163};
// Group bit 0: armed.
inline constexpr std::array<std::uint16_t, 10> OpenCloseCodes{0x400, 0x401, 0x402, 0x403, 0x404,
                                                              0x405, 0x406, 0x407, 0x408, 0x409};
// Group bit 1: trouble.
inline constexpr std::array<std::uint16_t, 77> TroubleCodes{
    0x200, 0x201, 0x202, 0x203, 0x204, 0x205, 0x206, 0x300, 0x301, 0x302, 0x303, 0x304, 0x305,
    0x306, 0x307, 0x308, 0x309, 0x310, 0x311, 0x312, 0x313, 0x320, 0x321, 0x322, 0x323, 0x324,
    0x325, 0x326, 0x327, 0x330, 0x331, 0x332, 0x333, 0x334, 0x335, 0x336, 0x337, 0x338, 0x339,
    0x341, 0x342, 0x343, 0x344, 0x350, 0x351, 0x352, 0x353, 0x354, 0x355, 0x356, 0x357, 0x370,
    0x371, 0x372, 0x373, 0x374, 0x375, 0x376, 0x377, 0x378, 0x380, 0x381, 0x382, 0x383, 0x384,
    0x385, 0x386, 0x387, 0x388, 0x389, 0x391, 0x392, 0x393, 0x622, 0x623, 0x624, 0x626};
// Group bit 2: test.
inline constexpr std::array<std::uint16_t, 13> TestCodes{
    0x601, 0x602, 0x603, 0x604, 0x605, 0x606, 0x607, 0x608, 0x611, 0x612, 0x613, 0x614, 0x615};

// True iff Code is a member of Set (a linear search).
constexpr bool CodeInSet(std::span<const std::uint16_t> Set, std::uint16_t Code) {
  for (std::uint16_t Member : Set)
    if (Member == Code)
      return true;
  return false;
}

// A zone whose status reports drive. Status: bit 0 in alarm.
class TServerZone : public TCIDZone {
 public:
  explicit TServerZone(TCreateKey Key);

  // Status setter: nothing for the current value, else one status change.
  void SetState(std::uint16_t Value);
};

// A group whose status reports drive. Status: bit 0 armed, 1 trouble, 2 test, 3 alarm, 4 disarmed
// since last armed; Flags carried unchanged.
class TServerGroup : public TCIDGroup {
 public:
  explicit TServerGroup(TCreateKey Key);

  // Status setter with the arming rule: when only bit 0 changes, disarming also clears bit 3 and
  // sets bit 4, arming clears bit 4, and the change goes to the debug log ("Group %d arming
  // status changed", then "Group %d now disarmed" / "Group %d now armed", with the object ID).
  // When other bits change together with bit 0 the values are taken as passed. Both values in
  // one status change; nothing when both are unchanged.
  void SetState(std::uint8_t NewState, std::uint8_t NewFlags);
};

// An account (alarm panel) whose status reports and supervision drive. Status: bit 0 test report
// overdue. Only server zones and groups join it.
class TServerAccount : public TCIDAccount {
 public:
  explicit TServerAccount(TCreateKey Key);

  // Also stamps the maintenance tick when the value changes, so that the first reminder comes a
  // whole interval after maintenance began.
  void SetMaintenance(bool Value) override;
  // Raise EBugCheckError "Attempt to add <class> to TServerPanel!" for a zone or group that is
  // not a server one; otherwise as for any account.
  void AddZone(TCIDZone* Zone) override;
  void AddGroup(TCIDGroup* Group) override;

  // Applies one report: a test report code records Now as the last test report; any report clears
  // the overdue bit; then the alarm, open/close, trouble and test code sets each set (qualifier 1)
  // or clear (any other qualifier) their bit of the reported group and zone, where the account
  // has them. Disarming is qualifier 1 of an open/close code.
  void ProcessEvent(const TciMessage& Msg, TDateTime Now);
  // Judges the daily test report at Now (the database server's time): answers False, having set
  // the overdue bit, when Now lies less than Window minutes past a day's limit (the due time of
  // that day plus Tolerance minutes; a limit past midnight counts on the next day) and no test
  // report came since Tolerance minutes before that due time. True for a disabled account, one in
  // maintenance or one without a due time.
  bool CheckTestReport(std::uint16_t Tolerance, std::uint16_t Window, TDateTime Now);
  // True when an enabled account in maintenance is due a reminder: more than Interval minutes
  // since maintenance began or since the last reminder, which this answer restarts.
  bool CheckMaintenance(std::uint16_t Interval);
  // The statuses after the "ForceRestore" command: overdue bit cleared, every group State 16
  // (disarmed since armed) with Flags 0, every zone 0.
  void ForceRestore();

  // Server date-time of the last test report since the service started; empty until one came.
  const TVariant& LastTestReport() const { return FLastTestReport; }
  // Tick of the last change of Maintenance or of the last reminder.
  std::uint32_t MaintenanceTick() const { return FMaintenanceTick; }

 private:
  std::uint32_t FMaintenanceTick;
  TVariant FLastTestReport;
};

// What a channel object must answer for one report it read: the receiver it came from (a new one
// is made when the link is replaced, and the reports of the old one are answered no more) and
// the report's token there.
struct TAnswerToken {
  std::uint64_t Receiver = 0;
  std::uint64_t Item = 0;
  std::uint32_t ReadTick = 0;  // when the report was read (process clock), for its timing
};

// A channel object as the reports it read know it: what answers them once they are stored.
class TReportChannel {
 public:
  virtual ~TReportChannel() = default;
  // Answers the report of Token (see TServerChannel::Acknowledge).
  virtual void Acknowledge(const TAnswerToken& Token) = 0;
};

// A report read by a channel object, on its way to be stored and then answered by that channel.
struct TChannelReport {
  TReportChannel* Channel = nullptr;  // a link: the channel outlives the work cycle that read it
  TciMessage Msg;
  TAnswerToken Token;
  std::string Identity;   // what tells a copy from another report of the same content, if any
  std::string Note;       // recorded in the event log with the report, or instead of it
  bool NoteOnly = false;  // (see TReceivedReport)
};

// The ComType of a channel that is a DC-09 receiver for IP panels.
inline constexpr std::uint8_t PanelChannelType = 2;

// Writes an event of the installation's event log; ObjectID is the channel object's ID.
using TChannelLogEvent =
    std::function<void(std::uint8_t Priority, std::uint16_t Code, const TVariant& ObjectID,
                       const std::string& TextA, const std::string& TextB)>;
// Makes the channel component for ComType (0 serial, 1 TCP), without an address.
using TChannelFactory = std::function<std::unique_ptr<TCustomChannel>(std::uint8_t ComType)>;

// The run-time owner of the link to one receiver. From ComType, ComAddress, AckEvents and
// ReceiverTimeout it makes the channel component and the receiver, reconnects the component when
// it is lost, polls the receiver for the reports it decodes, answers each report when told to,
// and mirrors all of it into State / StateText:
//   0 disabled; 1 enabled, not connected (text: the failure, if any); 2 connecting (text: the
//   address); 3 connected, waiting for the receiver ("Ожидание приемника..."); 4 receiver silent
//   for its time-out ("Таймаут приемника"); 5 receiver online. In 3 and 4 an encrypted link that
//   brought data without one readable message says so instead ("Data from the receiver cannot be
//   read: ...").
// The receiver counts as online only once it has sent a message on the current connection, and
// until it has been silent for its time-out. Entering state 5 writes event 9300, leaving it 9301;
// a receive error that changes state or text writes event 11 (priority 2).
//
// ComType 2 is no link to a receiver but a DC-09 receiver of its own: alarm panels connect to it
// over IP (TDC09Receiver), ComAddress says where it listens ("port", ":port", "address:port").
// Its state then summarises the panels, with the text "<n> panels present, <m> lost": 1 when it
// cannot listen (text: why; tried again every ReconnectInterval), 3 while no panel has been heard
// yet, 5 while every panel heard is present, 4 while one or more are lost (silent for the
// ReceiverTimeout). Instead of the channel's own 9300/9301, each panel's presence gives them, with
// the account's object (the channel's when no account of the installation has the number) and
// the account as the first text; a panel's first message gives none. Messages the receiver refuses
// give event 11 (priority 2), at most one every 10 s. An account's key (TChannelKeys::FindAccount)
// overrides the channel's; the time window is the channel's (TChannelKeys::Window).
//
// Used on the work thread only; the log handler runs synchronously inside Poll, Acknowledge and
// SetEnabled.
class TServerChannel : public TCIDChannel, public TReportChannel {
 public:
  // Reconnect attempts of a lost component are this far apart (ms).
  static constexpr std::uint32_t ReconnectInterval = 30000;

  explicit TServerChannel(TCreateKey Key);
  // Frees receiver and component.
  ~TServerChannel() override;

  // One work step: makes or replaces the component as the properties say, keeps it connected,
  // polls the receiver and appends the reports it decoded to Reports, each to be answered
  // through Acknowledge once stored (a report never answered is sent again by the receiver).
  // Answers True when the receiver is online. Not polled while disabled (False). An invalid
  // ComType (EBugCheckError "Invalid channel type: %d") or ComAddress leaves Poll at every call
  // until corrected; an EDatabaseError from the event-log handler propagates; any other failure
  // of the link becomes state 1 with its message.
  bool Poll(std::vector<TChannelReport>& Reports);

  // Answers the report of Token, read by an earlier Poll, now that it is stored (or needs no
  // record): the receiver's acknowledgement, when the receiver of Token is still the channel's
  // and waits for it (TReceiver::Acknowledge). A failure of the link becomes state 1 with its
  // message, as in Poll; an EDatabaseError from the event-log handler propagates.
  void Acknowledge(const TAnswerToken& Token) override;

  // Enabling sets state 1 (the component is made by the next Poll); disabling frees receiver and
  // component and sets state 0.
  void SetEnabled(bool Value) override;
  // A change of state into 5 writes event 9300, out of 5 event 9301; then both values change in
  // one status change. Nothing when both are unchanged.
  void SetState(std::uint8_t NewState, const std::string& Text) override;

  // Writes events of the installation's event log; assigned before the first Poll.
  void SetOnLogEvent(TChannelLogEvent Value) { FOnLogEvent = std::move(Value); }
  // Replaces the making of channel components (serial port, TCP client); for tests.
  void SetChannelFactory(TChannelFactory Value) { FChannelFactory = std::move(Value); }
  // The encryption keys (not owned; nullptr: none). A TCP component encrypts with this channel's
  // key from its next connection; the key is looked up again whenever the component is made or
  // Keys has been loaded anew. A key that cannot be used closes the link and holds the channel in
  // state 1 with the reason, until the keys change; a key of a serial channel is refused with an
  // event, and the channel works in clear. A link whose data could not be read is replaced at
  // once when the keys change.
  void SetKeys(const TChannelKeys* Value) { FKeys = Value; }

  // The current component and receiver, or null; for inspection.
  TCustomChannel* Channel() const { return FChannel.get(); }
  TReceiver* Receiver() const { return FReceiver.get(); }
  // The DC-09 receiver of ComType 2, or null; for inspection.
  TDC09Receiver* Panels() const { return FPanels.get(); }
  // The descriptor to wait on for input, or -1.
  int WaitHandle() const {
    if (FPanels)
      return FPanels->WaitHandle();
    return FChannel && FReceiver ? FChannel->WaitHandle() : -1;
  }
  // Replaces the UTC clock the DC-09 receiver checks the panels' times against; for tests.
  void SetUtcNow(std::function<std::int64_t()> Value) { FUtcNow = std::move(Value); }
  // Tick of the last Poll (0 before the first).
  std::uint32_t LastPollTick() const { return FLastPollTick; }
  // The reports read and answered, for the service's status (work thread).
  const TChannelCounters& Counters() const { return FCounters; }

 private:
  // Replaces the component when ComType or ComAddress no longer match it, then answers whether it
  // is open, opening it at most every ReconnectInterval ms. An open failure sets state 1.
  bool CheckChannel();
  // Makes the receiver for the component when there is none; Timeout and AckEvents are copied
  // only here.
  bool EnsureReceiver();
  // The kind the component was made for: 0 serial, 1 TCP, 2 DC-09, -1 none.
  int ChannelKind() const { return FChannelKind; }
  void ChannelStatus(TCustomChannel& Sender);
  // Moves the reports of the receiver's last poll to Reports, with their tokens.
  void HandOn(std::vector<TChannelReport>& Reports);
  // Counts the answer to the report of Token.
  void Answered(const TAnswerToken& Token);
  // Poll of ComType 2: listens, reads the panels, reports their presences.
  bool PollPanels(std::vector<TChannelReport>& Reports);
  // The key of a panel's account, as the DC-09 receiver asks for it.
  std::optional<TDC09Key> PanelKey(const std::string& Account) const;
  void LogPresence(const TPanelPresence& Change);
  // A failure of the link while the receiver was read or answered: state 1 with its message.
  void LinkFailed(const std::exception& E);
  // Gives the component the channel's key when it is new or the keys changed. False while the
  // key cannot be used.
  bool CheckKey();
  // Sets the stored key on a TCP component; raises when it cannot be used.
  void ApplyKey();
  // On an encrypted link that brought data of which no message could be read (most likely the
  // receiver's key differs), says so in the state text, and once per connection in an event.
  void CheckUnreadableData();
  void FreeComponent();
  void LogEvent(std::uint8_t Priority, std::uint16_t Code, const std::string& TextA,
                const std::string& TextB);

  // Destroyed receiver first: the receiver never outlives the component it reads.
  std::unique_ptr<TCustomChannel> FChannel;
  std::unique_ptr<TReceiver> FReceiver;
  std::unique_ptr<TDC09Receiver> FPanels;
  std::string FPanelsAddress;  // the ComAddress FPanels was made for
  bool FPanelsTried = false;   // an Open was tried since FPanels was made
  std::uint32_t FPanelsOpenTick = 0;
  std::function<std::int64_t()> FUtcNow;
  int FChannelKind = -1;
  std::uint32_t FLastPollTick = 0;
  // Presence as last reported through the state.
  bool FReceiverOnline = false;
  std::uint64_t FReceiverNumber = 0;   // of FReceiver, counting every receiver made
  std::vector<TReceivedReport> FRead;  // the last Poll's, reused
  TChannelCounters FCounters;
  TChannelLogEvent FOnLogEvent;
  TChannelFactory FChannelFactory;
  const TChannelKeys* FKeys = nullptr;
  std::uint32_t FKeysGeneration = 0;
  bool FKeyApplied = false;  // the component has the key of FKeysGeneration
  std::string FKeyError;     // why the key cannot be used; the link stays closed meanwhile
  bool FUnreadableDataLogged = false;  // on the current connection
};

// The query-cache group of the statements that load objects: freed once a list is loaded.
inline constexpr const char* LoadQueryGroup = "grp_loadobj";

// Load one object from its view row through the cached query of QueryHandle (query group
// LoadQueryGroup). Name (empty for NULL), Enabled, Description, the kind's own columns and
// LinkObject are applied in one update; LAST_STATUS only when it holds exactly the object's status
// section (1 byte for an account, 2 for a group or zone). False, the object untouched, when the
// view has no row for the object's ID. A failure while applying cancels the update; database errors
// propagate. Take the cache's lock.
bool LoadAccount(TServerAccount& Account, TQueryCache& Queries, TQueryHandle& QueryHandle);
bool LoadGroup(TServerGroup& Group, TQueryCache& Queries, TQueryHandle& QueryHandle);
bool LoadZone(TServerZone& Zone, TQueryCache& Queries, TQueryHandle& QueryHandle);
bool LoadChannel(TServerChannel& Channel, TQueryCache& Queries, TQueryHandle& QueryHandle);

// Told of an object whose row it cannot take, and why.
using TBadRowEvent = std::function<void(TCustomSysObject& Obj, const std::exception& Reason)>;
// Completes the server objects among Objects (made from their records, in no list) from their
// views' rows as LoadAccount and its kin do, reading each view once on Connection (the caller's,
// open; no other thread uses it): a list load costs four statements, not one per object. An
// object whose view has no row stays as it is; one whose row it cannot take is reported to
// OnBadRow and removed from Objects (freed). Objects of other classes are left alone. A failure
// of the reading itself (a lost connection) raises EDatabaseError, the objects then half loaded.
void LoadObjectRows(TDatabase& Connection, std::vector<std::unique_ptr<TCustomSysObject>>& Objects,
                    const TBadRowEvent& OnBadRow);

// Write (oaChanged, olaAdded) or delete (olaDeleted) the object's view row on a write transaction
// of its own, committed; other actions do nothing. The status is never written here. Take the
// cache's lock; database errors propagate.
void SaveAccount(TServerAccount& Account, TObjectAction Action, TQueryCache& Queries);
void SaveGroup(TServerGroup& Group, TObjectAction Action, TQueryCache& Queries);
void SaveZone(TServerZone& Zone, TObjectAction Action, TQueryCache& Queries);
void SaveChannel(TServerChannel& Channel, TObjectAction Action, TQueryCache& Queries);

}  // namespace pelmar
