/*
 * The client side of the exchange with the Core service. TConnectionProtocol carries the protocol
 * primitives over a TCP connection and counts the bytes it moves. TServiceCommander builds
 * commands and events in buffers whose header holds a name, a kind byte (0 for commands, 1 for
 * events), an ID for commands and a length placeholder that is filled in just before sending.
 * TServiceCommand::Execute queues a command with the current TCoreDispatcher, blocks until
 * MarkDone, and then turns the reply status into a return value or an exception. The dispatcher
 * parses input with ReadIncoming, queues pushed commands and events under FIncomingLock, and
 * ProcessMessages runs their handlers, answering each command with a "ReturnCommand".
 */
#include "uConnectionProtocol.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "Debug.h"
#include "PelMarIndy.h"
#include "Utilities.h"

namespace pelmar {

namespace {

// The dispatcher that StartCommand and StartEvent use. Each TCoreDispatcher constructor sets it,
// so the last one built wins; Unregister clears it only while it still points at that dispatcher.
std::atomic<TCoreDispatcher*> CurrentDispatcher{nullptr};

const char* const NoConnection = "Нет соединения!";

// Reads and drops Count bytes in small pieces, so that a false length from the peer claims no
// memory.
void SkipBytes(TBaseProtocol& P, std::int32_t Count) {
  // Stack chunk, so a claimed length costs no heap. For Count 10000 the reads are 4096, 4096 and
  // 1808 bytes.
  std::uint8_t Chunk[4096];
  while (Count > 0) {
    std::int32_t N = std::min<std::int32_t>(Count, sizeof Chunk);
    P.ReadData(N, Chunk);
    Count -= N;
  }
}

// Handlers match when they wrap the same callable type and, for a plain function pointer taking
// TArg, the same pointer. Any other callables of one type (lambdas, bound objects) match without
// their state being compared.
template <typename TFunc, typename TArg>
bool SameHandler(const TFunc& A, const TFunc& B) {
  if (A.target_type() != B.target_type())
    return false;
  using TPointer = void (*)(TArg);
  // B's target cannot be null here, because the target types were found equal above.
  if (const TPointer* PA = A.template target<TPointer>())
    return *PA == *B.template target<TPointer>();
  return true;
}

// Exceptions of these kinds point at a fault in the service and go to the crash reporter.
bool IsCrashReportable(const std::exception& E) {
  return dynamic_cast<const EListError*>(&E) != nullptr ||
         dynamic_cast<const EBugCheckError*>(&E) != nullptr;
}

}  // namespace

// ---- TConnectionProtocol ----------------------------------------------------------------------

TConnectionProtocol::TConnectionProtocol(TPelMarTCPClient& Connection) : FConnection(Connection) {}

// Raises EAssertionFailed naming the operation and the caller's __LINE__.
void TConnectionProtocol::CheckIOHandler(const char* Operation, int Line) const {
  if (!FConnection.HasIOHandler())
    throw EAssertionFailed(
        Format("BUGCHECK: IOHandler not assigned in TConnectionProtocol.%s (%s, line %d)",
               Operation, "uConnectionProtocol.cpp", Line));
}

void TConnectionProtocol::WriteData(std::int32_t Count, const void* Buffer) {
  CheckIOHandler("WriteData", __LINE__);
  // Checked before the cast to size_t, where -1 would become a huge length.
  if (Count < 0)
    throw Exception("WriteData: negative count " + std::to_string(Count));
  FConnection.Write(Buffer, static_cast<std::size_t>(Count));
  // The counter grows only after Write returns, so a write that throws is not counted.
  FBytesWritten += Count;
}

void TConnectionProtocol::ReadData(std::int32_t Count, void* Buffer) {
  CheckIOHandler("ReadData", __LINE__);
  if (Count < 0)
    throw Exception("ReadData: negative count " + std::to_string(Count));
  FConnection.ReadBytes(Buffer, static_cast<std::size_t>(Count));
  FBytesRead += Count;
}

void TConnectionProtocol::ReadStream(TStream& Stream, bool WithLength) {
  CheckIOHandler("ReadStream", __LINE__);
  // Without a length, reads until the peer closes the connection; those bytes are not added to
  // FBytesRead.
  if (!WithLength) {
    FConnection.ReadStreamUntilClose(Stream);
    return;
  }
  // The 4-byte prefix goes through ReadData and is counted there; N covers only the run.
  std::int32_t N = ReadInteger();
  if (N <= 0)
    return;
  FConnection.ReadStreamBytes(Stream, N);
  FBytesRead += N;
}

void TConnectionProtocol::WriteStream(TStream& Stream, bool WithLength) {
  CheckIOHandler("WriteStream", __LINE__);
  std::int64_t Size = Stream.Size();
  // Sizes up to 2^31 - 1 fit the Integer prefix; a larger stream raises before anything is
  // written.
  if (Size > std::numeric_limits<std::int32_t>::max())
    throw EBugCheckError("Stream too big!");
  // Rewinds so the whole stream is sent whatever its position. The prefix is written even for an
  // empty stream, which then sends nothing more.
  Stream.SetPosition(0);
  if (WithLength)
    WriteInteger(static_cast<std::int32_t>(Size));
  if (Size == 0)
    return;
  FConnection.WriteStreamBytes(Stream, Size);
  FBytesWritten += static_cast<std::int32_t>(Size);
}

bool TConnectionProtocol::CheckAvailable(std::int32_t Count) {
  // True only when the input buffer already holds Count bytes. False means "cannot tell", and
  // callers then read in bounded chunks; a negative Count gives false.
  return Count >= 0 && FConnection.InputBufferSize() >= static_cast<std::size_t>(Count);
}

// ---- TServiceCommand --------------------------------------------------------------------------

TServiceCommand::~TServiceCommand() {
  // A command still in the polling thread's hands must not be freed under it.
  if (FQueued.load() && !FDone.load() && !FOwner.RemoveFromQueue(*this))
    FOwner.WaitDone(*this);
}

TBufferProtocol& TServiceCommand::Execute(TBufferProtocol* Reply) {
  // Fills the length placeholder with the bytes that follow it. For Size 30 and FLengthAt 16, the
  // Integer at 16 becomes 30 - 16 - 4 = 10.
  WriteIntegerAt(Size() - FLengthAt - 4, FLengthAt);
  if (Reply == nullptr) {
    // With no caller buffer, the reply goes into FOwnReply, which Finish frees.
    FOwnReply = std::make_unique<TBufferProtocol>(32);
    Reply = FOwnReply.get();
  }
  FReply = Reply;
  FPending = true;
  FStartTick = GetTickCount();
  // Blocks until the polling side calls MarkDone. The checks below read fields set by ReadIncoming
  // or MarkAborted.
  FOwner.Queue(*this);
  FOwner.WaitDone(*this);

  // The timeout is checked first, so a command that ran past FTimeout raises EPelCommandTimeout
  // even if its reply arrived.
  if (FTimeout > 0 && TimeElapsed(FStartTick, FTimeout))
    throw EPelCommandTimeout("");
  // FPending still set means no reply was recorded: ReadIncoming clears it and MarkAborted sets
  // it.
  if (FPending || FCancelled)
    throw EAbort("Operation aborted");
  // Status 0 means no data, 1 means data appended to FReply, 3 means an error text; any other
  // value raises.
  switch (FStatus) {
    case 0:
    case 1:
      return *FReply;
    case 2:
      throw EBugCheckError("Unexpected protocol reply (2)!");
    case 3:
      throw EPelReplyError(FErrorText);
    default:
      throw EBugCheckError("Unexpected protocol reply!");
  }
}

void TServiceCommand::Finish() {
  // Sends the command only if it was never executed, cancelled or completed. Then frees any owned
  // reply, which invalidates the reference Execute returned for it.
  if (Size() > 0 && !FDone.load() && !FPending && !FCancelled)
    Execute(nullptr);
  FOwnReply.reset();
}

void TServiceCommand::Post(std::unique_ptr<TServiceCommand> Command) {
  TServiceCommand& C = *Command;
  // Same placeholder fill as Execute. Owner.Post queues the command and waits for MarkDone; it
  // then frees the command with its reply, and no status is checked.
  C.WriteIntegerAt(C.Size() - C.FLengthAt - 4, C.FLengthAt);
  // A reply with data goes into the command's own buffer and is freed with it.
  C.FOwnReply = std::make_unique<TBufferProtocol>(32);
  C.FReply = C.FOwnReply.get();
  C.FPending = true;
  C.FStartTick = GetTickCount();
  C.FOwner.Post(std::move(Command));
}

// ---- TServiceEvent ----------------------------------------------------------------------------

void TServiceEvent::Complete() {
  // Fills the length placeholder as Execute does; an event has no ID and no reply.
  WriteIntegerAt(Size() - FLengthAt - 4, FLengthAt);
}

// Completed before queueing so the length is final. Owner is taken before the move empties Event.
void TServiceEvent::SendEvent(std::unique_ptr<TServiceEvent> Event) {
  Event->Complete();
  TCoreDispatcher& Owner = Event->FOwner;
  Owner.Queue(std::move(Event));
}

// ---- TServiceCommander ------------------------------------------------------------------------

std::uint8_t TServiceCommander::NextID() {
  // IDs run 1..255 and skip 0, because ID 0 with status 2 marks a push block in ReadIncoming;
  // after 255 comes 1. On contention compare_exchange_weak reloads Old and retries, so concurrent
  // callers get different values.
  std::uint8_t Old = FNextID.load();
  std::uint8_t New;
  do {
    New = static_cast<std::uint8_t>(Old + 1);
    if (New == 0)
      New = 1;
  } while (!FNextID.compare_exchange_weak(Old, New));
  return New;
}

// The header is name string, kind byte 0, ID byte, length Integer. For "Ping" with FTarget 0 that
// is 8 + 1 + 1 bytes, so FLengthAt = 10 and parameters start at 14. With a nonzero FTarget,
// "FFCommand" is sent as the name, and the target byte and real name follow the placeholder,
// counting in the length.
std::unique_ptr<TServiceCommand> TServiceCommander::StartCommand(const std::string& Name) {
  TCoreDispatcher* Owner = CoreDispatcher();
  if (Owner == nullptr)
    throw EBugCheckError("TClientProtocol.StartCommand: CorePollingThread not assigned!");
  std::unique_ptr<TServiceCommand> Command(new TServiceCommand(*Owner));
  Command->FCommandID = NextID();
  Command->WriteString(FTarget != 0 ? std::string("FFCommand") : Name);
  Command->WriteByte(0);
  Command->WriteByte(Command->FCommandID);
  Command->FLengthAt = Command->Position();
  Command->WriteInteger(0);
  if (FTarget != 0) {
    Command->WriteByte(FTarget);
    Command->WriteString(Name);
  }
  Command->FCommandName = Name;
  return Command;
}

std::unique_ptr<TServiceEvent> TServiceCommander::StartEvent(const std::string& Name) {
  TCoreDispatcher* Owner = CoreDispatcher();
  if (Owner == nullptr)
    throw EBugCheckError("TClientProtocol.StartCommand: CorePollingThread not assigned!");
  std::unique_ptr<TServiceEvent> Event(new TServiceEvent(*Owner));
  Event->WriteString(Name);
  Event->WriteByte(1);
  Event->FLengthAt = Event->Position();
  Event->WriteInteger(0);
  return Event;
}

TServiceCommander& ServiceCommander() {
  // Function-local static with target 0, built on first use.
  static TServiceCommander Commander(0);
  return Commander;
}

// ---- TCoreDispatcher --------------------------------------------------------------------------

TCoreDispatcher* CoreDispatcher() {
  return CurrentDispatcher.load();
}

// IDs restart before this dispatcher becomes current.
TCoreDispatcher::TCoreDispatcher() {
  ServiceCommander().ResetIDs();
  CurrentDispatcher.store(this);
}

TCoreDispatcher::~TCoreDispatcher() {
  Unregister();
}

void TCoreDispatcher::Unregister() {
  // Clears the pointer only if it still names this dispatcher, so a newer one stays registered.
  TCoreDispatcher* Self = this;
  CurrentDispatcher.compare_exchange_strong(Self, nullptr);
}

void TCoreDispatcher::RegisterCommand(const std::string& Name, TPelCommandEvent Handler) {
  // A repeat of the same name and handler (per SameHandler) is ignored. Different handlers under
  // one name are all kept, and HandleCommand runs each of them.
  for (const TCommandHandler& H : FCommandHandlers)
    if (H.Name == Name && SameHandler<TPelCommandEvent, pPelCommand>(H.Handler, Handler))
      return;
  FCommandHandlers.push_back({Name, std::move(Handler)});
}

void TCoreDispatcher::RegisterEvent(const std::string& Name, std::uint8_t SourceService,
                                    TPelEventEvent Handler) {
  // The same duplicate rule as RegisterCommand, with the source service also part of the key.
  for (const TEventHandler& H : FEventHandlers)
    if (H.Name == Name && H.SourceService == SourceService &&
        SameHandler<TPelEventEvent, pPelEvent>(H.Handler, Handler))
      return;
  FEventHandlers.push_back({Name, SourceService, std::move(Handler)});
}

void TCoreDispatcher::Post(std::unique_ptr<TServiceCommand> Command) {
  Queue(*Command);
  WaitDone(*Command);
}

void TCoreDispatcher::ReportException(const std::exception& E) {
  if (OnReportException)
    OnReportException(E);
}

std::string TCoreDispatcher::DisconnectReason() const {
  // Taken under the lock, so the reason and flag read are a pair set together by
  // RequestDisconnect.
  std::lock_guard<std::mutex> Guard(FDisconnectLock);
  return FDisconnectReason;
}

bool TCoreDispatcher::QuitFlag() const {
  std::lock_guard<std::mutex> Guard(FDisconnectLock);
  return FQuitFlag;
}

void TCoreDispatcher::RequestDisconnect(std::string Reason, bool Flag) {
  {
    std::lock_guard<std::mutex> Guard(FDisconnectLock);
    FDisconnectReason = std::move(Reason);
    FQuitFlag = Flag;
  }
  // Raised after the reason is stored; DisconnectRequestChanged runs outside the lock.
  FDisconnectRequested.store(true);
  DisconnectRequestChanged();
}

void TCoreDispatcher::ClearDisconnectRequest() {
  std::lock_guard<std::mutex> Guard(FDisconnectLock);
  FDisconnectRequested.store(false);
  FDisconnectReason.clear();
  FQuitFlag = false;
  FCoreQuitReceived.store(false);
}

bool TCoreDispatcher::HandleEvent(TPelEvent& Event) {
  // Done starts true, so a handler must clear it to keep the event queued for a later
  // ProcessMessages pass. Params is rewound before each handler so every handler reads from the
  // start.
  Event.Done = true;
  for (const TEventHandler& H : FEventHandlers) {
    if (H.SourceService != Event.ServiceID || H.Name != Event.Name)
      continue;
    try {
      Event.Params.SetPosition(0);
      H.Handler(&Event);
    } catch (const std::exception& E) {
      // A throwing handler ends the loop: later handlers are skipped, and the event counts as
      // done.
      Event.Done = true;
      DebugLogFmt("Fatal exception (%s) while handling event \"%s\": %s", ExceptionClassName(E),
                  Event.Name, E.what());
      ReportException(E);
      break;
    }
  }
  // Matched by name alone here, after the handlers; the event is always done and so leaves the
  // queue.
  if (Event.Name == "CoreQuit") {
    Event.Done = true;
    std::string Reason;
    bool Flag = false;
    // The request stands even when the parameters are short: the Core service wants us gone.
    try {
      Event.Params.SetPosition(0);
      Reason = Event.Params.ReadString();
      Flag = Event.Params.ReadBoolean();
    } catch (const std::exception& E) {
      DebugLogFmt("Malformed \"CoreQuit\" parameters (%s): %s", ExceptionClassName(E), E.what());
    }
    RequestDisconnect(std::move(Reason), Flag);
  }
  return Event.Done;
}

// Every handler registered under the name runs; if there is none, EBugCheckError is raised.
// FCurrentCommand is cleared and OnCommandAfter runs on both paths. Any std::exception, including
// one from OnCommandAfter, becomes an error reply carrying its text; only list and bug-check
// errors reach ReportException.
void TCoreDispatcher::HandleCommand(std::unique_ptr<TPelCommand> Command) {
  bool Failed = false;
  std::string ErrorText;
  try {
    FCurrentCommand = Command.get();
    try {
      if (OnCommandBefore)
        OnCommandBefore(Command.get());
      bool Found = false;
      for (const TCommandHandler& H : FCommandHandlers) {
        if (H.Name != Command->Name)
          continue;
        Found = true;
        H.Handler(Command.get());
      }
      if (!Found)
        throw EBugCheckError::Fmt("Unknown command: \"%s\"!", Command->Name);
    } catch (...) {
      FCurrentCommand = nullptr;
      if (OnCommandAfter)
        OnCommandAfter(Command.get());
      throw;
    }
    FCurrentCommand = nullptr;
    if (OnCommandAfter)
      OnCommandAfter(Command.get());
  } catch (const std::exception& E) {
    Failed = true;
    ErrorText = E.what();
    DebugLogFmt("Exception (%s) while handling command \"%s\": %s", ExceptionClassName(E),
                Command->Name, ErrorText);
    if (IsCrashReportable(E))
      ReportException(E);
  }

  try {
    // The reply is status 3 plus the error text, status 0 for an empty Reply, or status 1 plus
    // Reply as a length-prefixed block.
    std::unique_ptr<TServiceCommand> Result = ServiceCommander().StartCommand("ReturnCommand");
    if (Failed) {
      Result->WriteByte(3);
      Result->WriteString(ErrorText);
    } else if (Command->Reply.Size() == 0) {
      Result->WriteByte(0);
    } else {
      Result->WriteByte(1);
      Result->WriteBlock(Command->Reply, true);
    }
    // Its reply is not read: the work goes on however long the Core service takes to answer.
    TServiceCommand::Post(std::move(Result));
  } catch (const EDisplayError&) {
    // EDisplayError passes up unchanged; other failures are rethrown as EBugCheckError naming the
    // command.
    throw;
  } catch (const std::exception& E) {
    throw EBugCheckError::Fmt("Fatal exception (%s) while handling command \"%s\": %s",
                              ExceptionClassName(E), Command->Name, E.what());
  }
}

void TCoreDispatcher::ProcessMessages() {
  std::unique_lock<std::mutex> Lock(FIncomingLock);
  for (std::size_t I = 0; I < FIncomingEvents.size();) {
    // The slot is left empty while the lock is released for the handler, so the reader thread can
    // append meanwhile. After relocking, a slot that is gone or refilled shows the list was
    // changed, and the pass stops.
    std::unique_ptr<TPelEvent> Event = std::move(FIncomingEvents[I]);
    if (!Event) {
      FIncomingEvents.erase(FIncomingEvents.begin() + static_cast<std::ptrdiff_t>(I));
      continue;
    }
    Lock.unlock();
    bool Done;
    try {
      Done = HandleEvent(*Event);
    } catch (...) {
      // Leave no empty slot behind.
      Lock.lock();
      if (I < FIncomingEvents.size() && !FIncomingEvents[I])
        FIncomingEvents.erase(FIncomingEvents.begin() + static_cast<std::ptrdiff_t>(I));
      throw;
    }
    Lock.lock();
    if (I >= FIncomingEvents.size() || FIncomingEvents[I])
      break;  // the list changed under us
    // Done events are erased; others go back into their slot and are skipped on this pass.
    if (Done) {
      FIncomingEvents.erase(FIncomingEvents.begin() + static_cast<std::ptrdiff_t>(I));
    } else {
      FIncomingEvents[I] = std::move(Event);
      ++I;
    }
    // A disconnect request stops event handling, but queued commands below are still handled.
    if (FDisconnectRequested.load())
      break;
  }
  // Commands are handled in arrival order, one at a time, with the lock released.
  while (!FIncomingCommands.empty()) {
    std::unique_ptr<TPelCommand> Command = std::move(FIncomingCommands.front());
    FIncomingCommands.pop_front();
    Lock.unlock();
    HandleCommand(std::move(Command));
    Lock.lock();
  }
}

// Sends every registered (service, name) pair in one command; with no handlers nothing is sent.
// Finish does not resend, because Execute has already completed it, and it frees the unread reply.
void TCoreDispatcher::RegisterForEvents() {
  if (FEventHandlers.empty())
    return;
  if (!IsConnected())
    throw EDisplayError(NoConnection);
  std::unique_ptr<TServiceCommand> Command = ServiceCommander().StartCommand("RegisterForEvents");
  for (const TEventHandler& H : FEventHandlers) {
    Command->WriteByte(H.SourceService);
    Command->WriteString(H.Name);
  }
  Command->Execute();
  Command->Finish();
}

void TCoreDispatcher::ReadPushBlock(TBaseProtocol& P) {
  // Each message starts with a Boolean kind. True is a command (service byte, Int64 user, name,
  // params block); false is an event (service byte, name, params block). Each is queued as soon as
  // it is read, so a failure midway leaves earlier ones queued.
  std::int32_t Count = P.ReadInteger();
  if (Count < 0)
    throw Exception(Format("Invalid message count %d in a block from the Core service", Count));
  for (std::int32_t I = 0; I < Count; ++I) {
    if (P.ReadBoolean()) {
      auto Command = std::make_unique<TPelCommand>();
      Command->ServiceID = P.ReadByte();
      Command->UserID = P.ReadInt64();
      Command->Name = P.ReadString();
      P.ReadBlock(Command->Params);
      std::lock_guard<std::mutex> Guard(FIncomingLock);
      FIncomingCommands.push_back(std::move(Command));
    } else {
      auto Event = std::make_unique<TPelEvent>();
      Event->ServiceID = P.ReadByte();
      Event->Name = P.ReadString();
      P.ReadBlock(Event->Params);
      Event->ReceivedTick = GetTickCount();
      // Marked before the event can be seen in the list.
      if (Event->ServiceID == 0 && Event->Name == "CoreQuit")
        FCoreQuitReceived.store(true);
      std::lock_guard<std::mutex> Guard(FIncomingLock);
      FIncomingEvents.push_back(std::move(Event));
    }
  }
  // OnIncoming fires once per block, after all messages are queued.
  if (Count > 0 && OnIncoming)
    OnIncoming();
}

TIncomingKind TCoreDispatcher::ReadIncoming(TBaseProtocol& P, TServiceCommand* Waiting) {
  std::uint8_t Id = P.ReadByte();
  std::uint8_t Status = P.ReadByte();
  // ID 0 with status 2 is a push block; NextID never issues 0.
  if (Id == 0 && Status == 2) {
    ReadPushBlock(P);
    return TIncomingKind::ikPush;
  }
  if (Waiting != nullptr && Id == Waiting->FCommandID) {
    Waiting->FStatus = Status;
    TIncomingKind Kind = TIncomingKind::ikReply;
    switch (Status) {
      case 0:
        break;
      case 1:
        // AppendBlock keeps whatever a caller-supplied reply buffer already held.
        P.AppendBlock(*Waiting->FReply);
        break;
      case 3:
        Waiting->FErrorText = P.ReadString();
        break;
      default:
        // FPending is still cleared, so Execute reaches its status switch and raises for this
        // status.
        Kind = TIncomingKind::ikDiscard;
        break;
    }
    Waiting->FPending = false;
    return Kind;
  }
  // A reply to a command given up earlier, or to none: its layout is known, so only it is
  // dropped and whatever follows it in the input stays readable.
  switch (Status) {
    case 0:
      return TIncomingKind::ikStray;
    case 1: {
      std::int32_t N = P.ReadInteger();
      if (N < 0)
        throw Exception(Format("Invalid block length %d in a reply from the Core service", N));
      SkipBytes(P, N);
      return TIncomingKind::ikStray;
    }
    case 3:
      // A negative error-text length is treated as 0, whereas status 1 raises for a negative
      // length.
      SkipBytes(P, std::max(P.ReadInteger(), 0));
      return TIncomingKind::ikStray;
    default:
      // The payload layout is unknown, so nothing after the header is read.
      return TIncomingKind::ikDiscard;
  }
}

// Drops queued commands and events without handling them.
void TCoreDispatcher::FreeIncoming() {
  std::lock_guard<std::mutex> Guard(FIncomingLock);
  FIncomingCommands.clear();
  FIncomingEvents.clear();
}

std::size_t TCoreDispatcher::IncomingCommandCount() {
  std::lock_guard<std::mutex> Guard(FIncomingLock);
  return FIncomingCommands.size();
}

std::size_t TCoreDispatcher::IncomingEventCount() {
  std::lock_guard<std::mutex> Guard(FIncomingLock);
  return FIncomingEvents.size();
}

void TCoreDispatcher::MarkAborted(TServiceCommand& Command) {
  // FPending set makes Execute raise EAbort, since that check comes before the status switch.
  Command.FStatus = 3;
  Command.FPending = true;
}

void TCoreDispatcher::MarkDone(TServiceCommand& Command) {
  {
    // FDone is stored under FDoneLock, so a WaitDone between its check and its sleep cannot miss
    // the notify.
    std::lock_guard<std::mutex> Guard(FDoneLock);
    Command.FDone.store(true);
  }
  FDoneChanged.notify_all();
}

void TCoreDispatcher::WaitDone(TServiceCommand& Command) {
  std::unique_lock<std::mutex> Lock(FDoneLock);
  // Returns at once if the command is already done; the predicate also absorbs spurious wakeups.
  FDoneChanged.wait(Lock, [&Command] { return Command.FDone.load(); });
}

}  // namespace pelmar
