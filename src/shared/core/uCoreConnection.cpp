/*
 * TCoreConnection is the transport side of TCoreDispatcher, run by one polling thread.
 * ConnectionCycle and Attempt connect with retries, stepping FState through Connecting, TcpOpen,
 * LoggingIn, LoggedIn and Ready. ConnectedLoop then repeats three steps under the client's lock:
 * read what arrived, raise a requested disconnect, send the out queue; it rests in WaitForWake
 * between rounds. Other threads hand work over through Enqueue, and failures end in
 * DropConnection, which aborts queued commands before the next cycle. Enqueue and ClearOutQueue
 * share FQueueLock and FState, so a drop can never leave a queued command behind unaborted.
 */
#include "uCoreConnection.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "Debug.h"
#include "Utilities.h"

namespace pelmar {

namespace {

// Raised by Enqueue while the state is below LoggingIn.
const char* const NoConnection = "Нет соединения!";

// The texts that replace the messages of the common network errors met while polling.
const char* PollSocketErrorText(int Code) {
  // Codes without a text here return nullptr, which PollCycle turns into a bug check.
  switch (Code) {
    case 10050:
      return "Сеть не работает.";
    case 10051:
      return "Нет доступа к сети.";
    case 10052:
      return "Сервер прервал соединение при перезагрузке.";
    case 10053:
      return "Соединение прервано программным обеспечением.";
    case 10054:
      return "В соединении отказано (reset by peer).";
    case 10060:
      return "Время соединения истекло.";
    case 10061:
      return "В соединении отказано.";
    case 10064:
      return "Host адрес не отвечает (down).";
    case 10065:
      return "Не работает адресация соединения (no route to host).";
    case 11001:
      return "Host адрес не найден.";
    default:
      return nullptr;
  }
}

// Failures of an attempt after which another attempt may succeed.
bool IsRetryable(const std::exception& E) {
  // ConnectionCycle retries after these; any other failure ends the cycle and terminates the
  // thread.
  return dynamic_cast<const EPelMarConnectTimeout*>(&E) != nullptr ||
         dynamic_cast<const EPelMarSocketError*>(&E) != nullptr ||
         dynamic_cast<const EPelMarClosedGracefully*>(&E) != nullptr ||
         dynamic_cast<const EPelMarReadTimeout*>(&E) != nullptr ||
         dynamic_cast<const ENonFatalError*>(&E) != nullptr;
}

// Causes after which the peer is not to be trusted with a closing exchange.
bool IsSilentPeer(const std::exception* E) {
  // DropConnection then disconnects at once, without writing "Quit" or closing gracefully;
  // nullptr, the orderly stop, is not silent.
  return E != nullptr && (dynamic_cast<const EPelCommandTimeout*>(E) != nullptr ||
                          dynamic_cast<const EPelMarReadTimeout*>(E) != nullptr);
}

// For a bug check found where nothing can be raised: the report goes to the debug log and to
// standard error, then the process stops.
[[noreturn]] void AbortWithBugCheck(const std::string& Message) {
  const EBugCheckError Error(Message);
  DebugLog(Error.Message());
  std::fprintf(stderr, "%s\n", Error.Message().c_str());
  std::abort();
}

}  // namespace

// nullptr when no dispatcher exists or the current one is not a TCoreConnection.
TCoreConnection* CoreConnection() {
  return dynamic_cast<TCoreConnection*>(CoreDispatcher());
}

TCoreConnection::TCoreConnection(TPelMarTCPClient& Client)
    : FClient(Client), FLastSendTick(GetTickCount()), FRandom(std::random_device{}()) {}

TCoreConnection::~TCoreConnection() {
  // A destructor cannot raise, and detaching leaves the thread in freed memory: bug check, abort.
  if (IsPollingThread())
    AbortWithBugCheck("TCoreConnection destroyed on its own polling thread");
  // The thread is stopped first so it no longer touches the queues; then incoming messages are
  // freed, queued commands are aborted (waking their waiters) and the dispatcher stops being
  // current.
  Stop();
  FreeIncoming();
  ClearOutQueue(true);
  Unregister();
}

void TCoreConnection::Start() {
  // Nothing here clears FTerminated, so after Terminate the object cannot be started again.
  if (FThread.joinable() || Terminated())
    return;
  FClient.ResetInterrupt();
  FThread = std::thread([this] { Execute(); });
}

void TCoreConnection::Terminate() {
  // The flag is set before the wake so that the predicate in WaitForWake sees it and the wait ends
  // at once.
  FTerminated.store(true);
  // A read that waits for a silent Core service must not hold the stop up.
  FClient.Interrupt();
  Wake();
}

void TCoreConnection::Stop() {
  Terminate();
  // From the polling thread itself Stop only flags; joining would wait for the calling thread.
  if (!FThread.joinable() || IsPollingThread())
    return;
  try {
    FThread.join();
  } catch (const std::system_error&) {
    // A thread that cannot be waited for has ended or is ending; nothing to do.
  }
}

void TCoreConnection::Wake() {
  {
    std::lock_guard<std::mutex> Guard(FWakeLock);
    FWakeSignalled = true;
  }
  FWakeChanged.notify_all();
}

void TCoreConnection::WaitForWake(std::uint32_t Milliseconds) {
  std::unique_lock<std::mutex> Lock(FWakeLock);
  FWakeChanged.wait_for(Lock, std::chrono::milliseconds(Milliseconds),
                        [this] { return FWakeSignalled || Terminated(); });
  // The signal is cleared only after the wait, so a Wake that came during a round makes the next
  // wait return immediately instead of being lost.
  FWakeSignalled = false;
}

bool TCoreConnection::Pause(std::uint32_t Milliseconds) {
  if (Terminated())
    return false;
  // The sleep is not cut short by Wake, so a stop is noticed within one pause (callers use 50 ms).
  Sleep(Milliseconds);
  return !Terminated();
}

void TCoreConnection::Execute() {
  // IsPollingThread compares against this id.
  FThreadId.store(std::this_thread::get_id());
  SetThreadName("Core polling thread");
  while (!Terminated()) {
    // ConnectionCycle answers false only after the thread was terminated, so continue leads to the
    // loop's exit.
    if (!ConnectionCycle())
      continue;
    try {
      ConnectedLoop();
    } catch (const EPelMarInterrupted& E) {
      // The stop cut a wait short: still an orderly stop.
      DropConnection(Terminated() ? nullptr : &E);
    } catch (const std::exception& E) {
      DropConnection(&E);
    }
  }
  // A connected loop left because of termination did not drop the connection; this closes it as an
  // orderly stop.
  if (FState.load() == TCoreState::Ready) {
    Terminate();
    DropConnection(nullptr);
  }
  // Nothing of this object runs on the thread from here on, and once the thread has ended
  // another one may get its id.
  FThreadId.store(std::thread::id());
}

bool TCoreConnection::ConnectionCycle() {
  FAttempts.store(0);
  ClearDisconnectRequest();
  FExtraDelay = 0;
  if (FConnectedBefore)
    FExtraDelay = 10000 + 1000 * std::uniform_int_distribution<std::uint32_t>(0, 9)(FRandom);
  // Dating the last attempt one retry interval back makes the first wait only FExtraDelay long:
  // with interval 5000 and extra 13000, the 18000 ms from the back-dated tick end after 13 s.
  FLastAttemptTick = GetTickCount() - FRetryInterval.load();
  FState.store(TCoreState::Disconnected);
  try {
    while (!Terminated() && FState.load() != TCoreState::Ready) {
      try {
        FState.store(TCoreState::Connecting);
        WaitForAttempt();
        if (Terminated())
          break;
        Attempt();
      } catch (const std::exception& E) {
        // A stop that interrupted the attempt becomes EAbort, which the outer catch treats as
        // fatal.
        if (Terminated() && dynamic_cast<const EPelMarInterrupted*>(&E) != nullptr)
          throw EAbort("Соединение прервано!");
        if (!IsRetryable(E))
          throw;
        // A retryable failure drops the half-made connection, counts the attempt and restarts the
        // full retry interval.
        DropConnection(&E);
        FAttempts.fetch_add(1);
        FLastAttemptTick = GetTickCount();
      }
    }
    if (FState.load() != TCoreState::Ready && Terminated())
      throw EAbort("Соединение прервано!");
  } catch (const std::exception& E) {
    // Every failure that reaches here ends the thread rather than the cycle.
    Terminate();
    DropConnection(&E);
    return false;
  }
  return FState.load() == TCoreState::Ready;
}

void TCoreConnection::WaitForAttempt() {
  // Waits in 50 ms steps; the extra delay applies to the first attempt of a cycle only.
  while (!TimeElapsed(FLastAttemptTick, FRetryInterval.load() + FExtraDelay))
    if (!Pause(50))
      break;
  FExtraDelay = 0;
  // OnBeforeConnect is asked again every 50 ms until it allows the attempt or the thread is
  // terminated.
  while (!Terminated() && OnBeforeConnect && !OnBeforeConnect())
    Pause(50);
}

void TCoreConnection::Attempt() {
  // Set even for an attempt that fails, so the next cycle gets the extra delay.
  FConnectedBefore = true;
  {
    // The client's lock covers only the socket setup; the hooks below run without it, and commands
    // they queue on this thread are sent by Enqueue, which takes that lock itself.
    std::lock_guard<TPelMarTCPClient> Guard(FClient);
    FClient.ClearWriteBuffer();
    FClient.ClearInputBuffer();
    FLastAttemptTick = GetTickCount();
    FClient.Disconnect(false);
    FClient.SetReadTimeout(FReadTimeout);
    FClient.Connect(FHost, FPort);
    if (!FProtocol)
      FProtocol = std::make_unique<TConnectionProtocol>(FClient);
    FState.store(TCoreState::TcpOpen);
  }
  // LoggingIn is set before OnLogin so that Enqueue accepts the log-in commands.
  FState.store(TCoreState::LoggingIn);
  if (OnLogin && !OnLogin())
    throw EAbort("The log-in to the Core service was refused by its hook");
  FState.store(TCoreState::LoggedIn);
  if (OnConnected && !OnConnected())
    throw EAbort("The work after the log-in to the Core service was refused by its hook");
  // Ready is set before the registration so its command is accepted; if the attempt fails after
  // this, ConnectionCycle's DropConnection resets the state.
  FState.store(TCoreState::Ready);
  if (!FRegisterEvents)
    return;
  try {
    RegisterForEvents();
  } catch (const std::exception& E) {
    // A Core service that refuses the registration or answers it amiss fails this attempt
    // only, as one that breaks off the object load does; it must not end the service.
    if (IsRetryable(E) || Terminated())
      throw;
    // ENonFatalError is retryable, so ConnectionCycle tries again after the retry interval.
    throw ENonFatalError(E.what());
  }
}

void TCoreConnection::ConnectedLoop() {
  // Runs on every exit, an exception included: frees incoming messages and aborts queued commands,
  // leaving the state to DropConnection.
  struct TCleanup {
    TCoreConnection& Self;
    ~TCleanup() {
      Self.FreeIncoming();
      Self.ClearOutQueue(false);
    }
  } Cleanup{*this};
  while (!Terminated() && FState.load() == TCoreState::Ready) {
    {
      std::lock_guard<TPelMarTCPClient> Guard(FClient);
      // After "CoreQuit" nothing more is read; the pending disconnect is raised as
      // ECoreDisconnectError, and Execute's DropConnection still sends "Quit".
      if (!CoreQuitReceived())
        PollCycle();
      if (DisconnectRequested())
        throw ECoreDisconnectError(DisconnectReason(), QuitFlag());
      SendQueue();
    }
    // Enqueue's Wake cuts this rest short so queued work goes out without waiting FPollInterval.
    WaitForWake(FPollInterval);
  }
}

void TCoreConnection::PollCycle() {
  try {
    FClient.CheckForDisconnect(true);
    // A non-blocking fill; the loop below then reads complete messages while bytes remain,
    // dropping any reply since no command waits here.
    FClient.CheckForDataOnSource(0);
    // After "CoreQuit" nothing more is read; the connection goes once the work thread has seen it.
    while (!FClient.InputBufferIsEmpty() && !CoreQuitReceived()) {
      if (ReadIncoming(*FProtocol, nullptr) == TIncomingKind::ikDiscard)
        FClient.ClearInputBuffer();
    }
    // The keepalive is sent from this thread, so Enqueue transmits it at once. Its time-out raises
    // EPelCommandTimeout, and the drop that follows skips "Quit".
    if (!CoreQuitReceived() && TimeElapsed(FLastSendTick.load(), KeepaliveInterval)) {
      std::unique_ptr<TServiceCommand> Keepalive = ServiceCommander().StartCommand("Keepalive");
      Keepalive->SetTimeout(KeepaliveTimeout);
      Keepalive->Execute();
      Keepalive->Finish();
      FLastSendTick.store(GetTickCount());
    }
  } catch (EPelMarSocketError& E) {
    // Socket errors with a known code are rethrown with the local text; the listed types pass
    // unchanged, and everything else becomes a bug check. All of these reach Execute's catch,
    // which drops the connection and starts a new cycle.
    const char* Text = PollSocketErrorText(E.LastError());
    if (Text == nullptr)
      throw EBugCheckError::Fmt("Fatal exception (%s) while polling events: %s", E.ClassName(),
                                E.Message());
    E.SetMessage(Text);
    throw;
  } catch (const EPelMarClosedGracefully&) {
    throw;
  } catch (const EPelCommandTimeout&) {
    throw;
  } catch (const EPelMarReadTimeout&) {
    throw;
  } catch (const EPelMarInterrupted&) {
    throw;
  } catch (const std::exception& E) {
    throw EBugCheckError::Fmt("Fatal exception (%s) while polling events: %s",
                              ExceptionClassName(E), E.what());
  }
}

void TCoreConnection::Queue(TServiceCommand& Command) {
  // The command stays the caller's; the item holds only a pointer to it.
  Enqueue({&Command, nullptr, nullptr});
}

void TCoreConnection::Queue(std::unique_ptr<TServiceEvent> Event) {
  Enqueue({nullptr, nullptr, std::move(Event)});
}

void TCoreConnection::Post(std::unique_ptr<TServiceCommand> Command) {
  TServiceCommand* C = Command.get();
  // The item owns the posted command as well as pointing to it, so the command is freed when the
  // item is destroyed after sending or after a clear.
  Enqueue({C, std::move(Command), nullptr});
}

void TCoreConnection::Enqueue(TQueueItem Item) {
  // Checked once cheaply, then again under FQueueLock: ClearOutQueue resets the state under that
  // lock, so an item pushed here is always seen by a later clear. On a throw the item's owned
  // command or event is freed.
  if (FState.load() < TCoreState::LoggingIn)
    throw EDisplayError(NoConnection);
  {
    std::lock_guard<std::mutex> Guard(FQueueLock);
    if (FState.load() < TCoreState::LoggingIn)
      throw EDisplayError(NoConnection);
    if (Item.Command != nullptr)
      SetQueued(*Item.Command, true);
    FOutQueue.push_back(std::move(Item));
  }
  // On the polling thread the caller will wait for the command, and nothing else would send it, so
  // it is sent at once.
  if (IsPollingThread()) {
    std::lock_guard<TPelMarTCPClient> Guard(FClient);
    SendQueue();
  } else {
    Wake();
  }
}

// An item already taken by SendQueue is no longer in the queue and is not found.
bool TCoreConnection::RemoveFromQueue(TServiceCommand& Command) {
  std::lock_guard<std::mutex> Guard(FQueueLock);
  for (auto It = FOutQueue.begin(); It != FOutQueue.end(); ++It) {
    if (It->Command == &Command) {
      FOutQueue.erase(It);
      SetQueued(Command, false);
      return true;
    }
  }
  return false;
}

std::size_t TCoreConnection::QueuedCount() {
  std::lock_guard<std::mutex> Guard(FQueueLock);
  return FOutQueue.size();
}

// Each item is taken under the lock, which is released before transmitting so that other threads
// can keep queueing; a posted command or event is freed when Item goes out of scope.
void TCoreConnection::SendQueue() {
  for (;;) {
    TQueueItem Item;
    {
      std::lock_guard<std::mutex> Guard(FQueueLock);
      if (FOutQueue.empty())
        return;
      Item = std::move(FOutQueue.front());
      FOutQueue.pop_front();
    }
    if (Item.Command != nullptr) {
      if (Item.Command->Cancelled()) {
        MarkDone(*Item.Command);
        continue;
      }
      // Only commands reset the keepalive timer; events do not.
      FLastSendTick.store(GetTickCount());
      TransmitCommand(*Item.Command);
      // Nobody waits for a posted command: a failure it met is only noted.
      if (Item.Posted && Item.Command->Status() > 1)
        DebugLogFmt("The Core service answered \"%s\" with status %d: %s",
                    Item.Command->CommandName(), static_cast<int>(Item.Command->Status()),
                    Item.Command->ErrorText());
    } else {
      FClient.Write(Item.Event->Data(), static_cast<std::size_t>(Item.Event->Size()));
    }
  }
}

// Waits for the two header bytes, id and status, before calling ReadIncoming. Pushes and replies
// to other ids read meanwhile do not end the wait. MarkDone on both paths wakes the waiter.
void TCoreConnection::TransmitCommand(TServiceCommand& Command) {
  try {
    FClient.Write(Command.Data(), static_cast<std::size_t>(Command.Size()));
    MarkSent(Command);
    std::uint32_t SentTick = GetTickCount();
    for (;;) {
      if (FClient.InputBufferSize() < 2) {
        FClient.CheckForDisconnect(true, false);
        if (FClient.InputBufferSize() >= 2)
          continue;  // the check itself received the reply
        // A close with a lone byte left can never complete a message.
        if (FClient.ClosedGracefully())
          FClient.CheckForDisconnect(true, true);
        // Own time-out, from StartTick: with Timeout 3000 and no reply after 3000 ms the command
        // is cancelled and left without raising, and its waiter reports the time-out.
        if (Command.Timeout() > 0 && TimeElapsed(Command.StartTick(), Command.Timeout())) {
          MarkCancelled(Command);
          break;
        }
        // Without its own time-out a command is bounded by the connection's read time-out from
        // sending, and that expiry raises and drops the connection.
        if (Command.Timeout() == 0 && FReadTimeout > 0 && TimeElapsed(SentTick, FReadTimeout)) {
          MarkCancelled(Command);
          throw EPelMarReadTimeout(
              Format("No reply to \"%s\" within %u ms.", Command.CommandName(), FReadTimeout));
        }
        // Waits up to 50 ms for data, which bounds how late a time-out is noticed.
        FClient.CheckForDataOnSource(50);
        continue;
      }
      if (ReadIncoming(*FProtocol, &Command) == TIncomingKind::ikDiscard)
        FClient.ClearInputBuffer();
      if (!Command.Pending())
        break;
    }
  } catch (...) {
    MarkDone(Command);
    throw;
  }
  MarkDone(Command);
}

void TCoreConnection::ClearOutQueue(bool ResetState) {
  // The queue is swapped out under the lock; events and posted commands are freed when Items is
  // destroyed at the end.
  std::deque<TQueueItem> Items;
  {
    std::lock_guard<std::mutex> Guard(FQueueLock);
    Items.swap(FOutQueue);
    for (TQueueItem& Item : Items) {
      if (Item.Command == nullptr)
        continue;
      // A waited command gets status 3 while still pending, and Execute reports it as EAbort.
      MarkAborted(*Item.Command);
      SetQueued(*Item.Command, false);
      MarkDone(*Item.Command);  // its waiter may free it from here on
    }
    // Resetting the state under FQueueLock pairs with Enqueue's second check.
    if (ResetState)
      FState.store(TCoreState::Disconnected);
  }
  Wake();
}

void TCoreConnection::DropConnection(const std::exception* E) {
  // Nothing to close unless the TCP connection was opened.
  if (FState.load() >= TCoreState::TcpOpen) {
    std::lock_guard<TPelMarTCPClient> Guard(FClient);
    try {
      FClient.CheckForDisconnect(false, true);
      if (FClient.Opened()) {
        if (IsSilentPeer(E)) {
          FClient.Disconnect(false);
        } else {
          // Once logged in, "Quit" is written straight to the socket rather than queued, since the
          // queue is about to be cleared.
          if (FState.load() >= TCoreState::LoggedIn) {
            std::unique_ptr<TServiceEvent> Quit = ServiceCommander().StartEvent("Quit");
            Quit->Complete();
            FClient.Write(Quit->Data(), static_cast<std::size_t>(Quit->Size()));
          }
          FClient.Disconnect(true);
        }
      }
    } catch (const std::exception& X) {
      DebugLog(Format("Exception (%s) in TCorePollingThread.Disconnect: ", ExceptionClassName(X)) +
               X.what());
      // Any failure of the closing exchange is logged, and the socket is closed without it.
      FClient.Disconnect(false);
    }
  }
  // Queued commands are aborted after the socket is closed; OnDisconnected then gets the cause,
  // nullptr for an orderly stop, and its exceptions are only logged.
  ClearOutQueue(true);
  try {
    if (OnDisconnected)
      OnDisconnected(E);
  } catch (const std::exception& X) {
    DebugLogFmt("Exception (%s) in TCorePollingThread.SyncDoOnDisconnected: %s",
                ExceptionClassName(X), X.what());
  }
  FState.store(TCoreState::Disconnected);
}

}  // namespace pelmar
