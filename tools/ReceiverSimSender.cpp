/*
 * Drives one simulator run: the steps wait in a deque, and at most one frame is pending in
 * FCurrent. Run repeats three things: Advance does whatever is due, ppoll waits on the link's
 * descriptors until the earlier of NextWakeUp and the link's own wake-up, and then the link's
 * Handle runs. Handle reaches LinkUp, LinkDown and Received through the callbacks set in the
 * constructor; these only change the pending frame's counters and flags, and the next Advance acts
 * on them. Timing rests on FWaitUntil for waits, awaits and pacing, FIdleSince for link tests, and
 * each pending frame's Deadline.
 */
#include "ReceiverSimSender.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pelmar::receiversim {

namespace {

// Formats one byte as "byte=HH" for log lines, e.g. "byte=06".
std::string ByteText(char Byte) {
  return "byte=" + HexOf(std::string(1, Byte));
}

}  // namespace

// The callbacks hold this, so a copy would leave the link calling the original sender.
TSender::TSender(TLink& Link, TEventLog& Log, std::vector<TStep> Steps, TSenderOptions Options)
    : FLink(Link),
      FLog(Log),
      FSteps(std::make_move_iterator(Steps.begin()), std::make_move_iterator(Steps.end())),
      FOptions(Options),
      FIdleSince(TSteady::now()),
      FRandom(std::random_device{}()) {
  FLink.OnUp = [this] { LinkUp(); };
  FLink.OnDown = [this](const std::string&) { LinkDown(); };
  FLink.OnReceived = [this](const std::string& Bytes) { Received(Bytes); };
}

void TSender::Run(const sigset_t& WaitMask, const volatile std::sig_atomic_t& Stop,
                  volatile std::sig_atomic_t& DropRequest) {
  std::vector<pollfd> Fds;
  while (!Stop) {
    if (DropRequest) {
      // Cleared before Drop runs, so a signal that arrives during Drop is kept for the next round.
      DropRequest = 0;
      if (!FLink.Drop())
        FLog.Say("a serial line cannot be broken off; the request to drop it is ignored");
    }
    // Advance runs before the wake-up is computed, so the timeout reflects what this round
    // started.
    Advance();
    if (FDone)
      return;
    Fds.clear();
    FLink.AddPollFds(Fds);
    TSteady::time_point WakeUp = std::min(NextWakeUp(), FLink.WakeUp());
    timespec Timeout{};
    timespec* TimeoutOrNone = nullptr;
    // When both sources give max(), TimeoutOrNone stays null and ppoll waits until a descriptor is
    // ready or a signal arrives.
    if (WakeUp != TSteady::time_point::max()) {
      auto Left = std::chrono::duration_cast<std::chrono::nanoseconds>(WakeUp - TSteady::now());
      // A wake-up already past becomes a zero timeout, so ppoll returns at once.
      Left = std::max(Left, std::chrono::nanoseconds(0));
      Timeout.tv_sec = static_cast<time_t>(Left.count() / 1000000000);
      Timeout.tv_nsec = static_cast<long>(Left.count() % 1000000000);
      TimeoutOrNone = &Timeout;
    }
    // WaitMask applies only while ppoll waits, so a signal blocked elsewhere lands here as EINTR
    // and the loop checks Stop again.
    if (ppoll(Fds.data(), Fds.size(), TimeoutOrNone, &WaitMask) < 0) {
      if (errno == EINTR)
        continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    FLink.Handle(Fds);
  }
}

// Counts the Send steps still queued, plus a pending frame without an ACK; link tests are left
// out. An acknowledged frame still waiting for late answers counts as finished.
TSummary TSender::Summary() const {
  TSummary Result = FSummary;
  for (const TStep& S : FSteps)
    if (S.Kind == TStep::Send && S.Frame.Kind != TFrameKind::LinkTest)
      ++Result.Unfinished;
  if (FCurrent && !FCurrent->Acknowledged && FCurrent->Frame.Kind != TFrameKind::LinkTest)
    ++Result.Unfinished;
  return Result;
}

void TSender::Advance() {
  auto Now = TSteady::now();
  for (;;) {
    if (FCurrent) {
      TPending& P = *FCurrent;
      if (P.Acknowledged) {
        // After an ACK, the remaining answers are awaited only while the link is up and before the
        // deadline that the ACK renewed; otherwise the frame is done.
        if (P.Unanswered > 0 && FLink.Up() && Now < P.Deadline)
          return;
        Finish();
        continue;
      }
      if (!FLink.Up())
        return;
      if (P.Attempts == 0) {
        SendAttempt("SEND", nullptr);
        return;
      }
      // A NAK or a reconnect comes before the time-out as the reason to send again.
      const char* Reason = P.ResendNow ? P.ResendNow : Now >= P.Deadline ? "timeout" : nullptr;
      if (Reason == nullptr)
        return;
      // With Retries 3, a frame gets 4 sends on one connection; LinkDown resets AttemptsOnLink, so
      // a new connection gives it a fresh count.
      if (P.AttemptsOnLink >= FOptions.Retries + 1) {
        FLog.Event(Name("FAILED"), Subject() + " attempts=" + std::to_string(P.Attempts));
        ++Counts().Failed;
        Finish();
        continue;
      }
      SendAttempt("RESEND", Reason);
      return;
    }
    if (FWaitUntil && Now >= *FWaitUntil) {
      FWaitUntil.reset();
      // The awaited file is looked for every 50 ms.
      if (!FAwaitPath.empty() && access(FAwaitPath.c_str(), F_OK) != 0)
        FWaitUntil = Now + std::chrono::milliseconds(50);
      else
        FAwaitPath.clear();
    }
    // While a pause runs, or when Stay keeps an emptied run going, a link test may start; if one
    // did, the loop goes round to send it.
    if (FWaitUntil || (FSteps.empty() && FOptions.Stay)) {
      StartLinkTestWhenIdle();
      if (!FCurrent)
        return;
      continue;
    }
    if (FSteps.empty()) {
      FDone = true;
      return;
    }
    // A frame that is due too soon becomes a pause, so link tests can still go out while it waits.
    if (const auto Due = PacedStart(FSteps.front()); Now < Due) {
      FWaitUntil = Due;
      continue;
    }
    // False only for noise or garbage while the link is down; the step stays at the front for a
    // later round.
    if (!StartStep())
      return;
  }
}

bool TSender::StartStep() {
  TStep& Step = FSteps.front();
  switch (Step.Kind) {
    case TStep::Wait:
      FWaitUntil = TSteady::now() + std::chrono::milliseconds(Step.Ms);
      break;
    case TStep::Cut:
      FCutNext = true;
      break;
    case TStep::Await:
      FAwaitPath = Step.Bytes;
      // A due time of now makes the next round of Advance check the file at once.
      FWaitUntil = TSteady::now();
      break;
    case TStep::Send:
      FCurrent.emplace();
      FCurrent->Frame = std::move(Step.Frame);
      // The frame must be moved in first, because IsLinkTest reads it from FCurrent; link tests
      // and other frames have separate sequence numbers.
      FCurrent->Seq = IsLinkTest() ? ++FLinkTestSeq : ++FFrameSeq;
      // A cut step applies to the next Send step only.
      FCurrent->Cut = FCutNext;
      FCutNext = false;
      break;
    case TStep::Noise:
    case TStep::Garbage: {
      if (!FLink.Up())
        return false;
      std::string Bytes = Step.Kind == TStep::Noise ? Step.Bytes : Garbage(Step.Count);
      FLog.Event("NOISE", "bytes=" + std::to_string(Bytes.size()));
      FLink.Send(Bytes);
      break;
    }
  }
  FSteps.pop_front();
  return true;
}

// With IntervalMs 200 and the last frame first sent at T, the next report or raw frame may start
// at T + 200 ms. Link tests, steps that send no frame and the first frame of a run may start at
// once.
TSteady::time_point TSender::PacedStart(const TStep& Step) const {
  if (FOptions.IntervalMs == 0 || !FLastFrameSent || Step.Kind != TStep::Send ||
      Step.Frame.Kind == TFrameKind::LinkTest)
    return TSteady::time_point::min();
  return *FLastFrameSent + std::chrono::milliseconds(FOptions.IntervalMs);
}

// With an interval of 30000 and the last Finish or LinkUp at T, a link test starts at T + 30 s. It
// is never in FSteps, so Summary leaves it out.
void TSender::StartLinkTestWhenIdle() {
  if (FOptions.LinkTestIntervalMs == 0 || !FLink.Up() || FCurrent)
    return;
  if (TSteady::now() - FIdleSince < std::chrono::milliseconds(FOptions.LinkTestIntervalMs))
    return;
  FCurrent.emplace();
  FCurrent->Frame = LinkTestFrame(FOptions.Origin);
  FCurrent->Seq = ++FLinkTestSeq;
}

TSteady::time_point TSender::NextWakeUp() const {
  auto Now = TSteady::now();
  if (FCurrent) {
    const TPending& P = *FCurrent;
    if (P.Acknowledged)
      return P.Deadline;
    if (!FLink.Up())
      return TSteady::time_point::max();
    // A first send or an immediate resend is due now; otherwise the wait runs to the time-out. A
    // down link returns max() and leaves the wake-up to the link.
    return P.Attempts == 0 || P.ResendNow ? Now : P.Deadline;
  }
  TSteady::time_point Result = FWaitUntil.value_or(TSteady::time_point::max());
  // Adds the idle link-test time only in the states where Advance would start one.
  if (FOptions.LinkTestIntervalMs > 0 && FLink.Up() && (FWaitUntil || FSteps.empty()))
    Result = std::min(Result, FIdleSince + std::chrono::milliseconds(FOptions.LinkTestIntervalMs));
  return Result;
}

void TSender::SendAttempt(const std::string& Event, const char* Reason) {
  TPending& P = *FCurrent;
  ++P.Attempts;
  ++P.AttemptsOnLink;
  ++P.Unanswered;
  P.ResendNow = nullptr;

  std::string Bytes = P.Frame.Bytes;
  std::size_t Before = 0;
  // Noise goes before the first attempt only, and never before a link test.
  if (P.Attempts == 1 && FOptions.GarbageBytes > 0 && !IsLinkTest()) {
    std::string Noise = Garbage(FOptions.GarbageBytes);
    FLog.Event("NOISE", "bytes=" + std::to_string(Noise.size()));
    Before = Noise.size();
    Bytes = Noise + Bytes;
  }
  std::string Details = Subject() + " attempt=" + std::to_string(P.Attempts);
  if (Reason != nullptr)
    Details += std::string(" reason=") + Reason;
  FLog.Event(Name(Event), Details);
  // Pacing is measured from the first SEND of a report or raw frame, never from a resend.
  if (Event == "RESEND")
    ++Counts().Resent;
  else if (!IsLinkTest())
    FLastFrameSent = TSteady::now();
  // Timed from after the log line, so that the log never shows a resend sooner than the time-out.
  P.Deadline = TSteady::now() + std::chrono::milliseconds(FOptions.AckTimeoutMs);

  // With Cut clear, the whole attempt goes out, noise included.
  if (!P.Cut) {
    FLink.Send(Bytes);
    return;
  }
  // A line failing in the middle of a frame: the service holds half a frame. Where the line
  // cannot be taken away (serial), the half frame is all it gets of this attempt.
  P.Cut = false;
  // A 20-byte frame after 8 noise bytes sends 18 bytes and logs bytes=10. Cut is cleared first, so
  // a later attempt goes out whole.
  std::size_t Half = P.Frame.Bytes.size() / 2;
  FLink.Send(Bytes.substr(0, Before + Half));
  FLog.Event(Name("CUT"), Subject() + " bytes=" + std::to_string(Half));
  FLink.Drop();
}

// Restarts the idle time, so link tests are timed from the end of the last frame.
void TSender::Finish() {
  FCurrent.reset();
  FIdleSince = TSteady::now();
}

// Draws bytes until Count are kept, so the result always holds Count bytes plus the closing DC4.
std::string TSender::Garbage(int Count) {
  // Never "1" or "5", which start a frame, nor DC4, which ends one: no run of the noise can be
  // taken for a message. The closing DC4 makes the service drop the noise as one piece, so the
  // frame after it arrives whole.
  std::uniform_int_distribution<int> Byte(0, 255);
  std::string Bytes;
  while (static_cast<int>(Bytes.size()) < Count) {
    char C = static_cast<char>(Byte(FRandom));
    if (C != '1' && C != '5' && C != DC4)
      Bytes += C;
  }
  return Bytes + DC4;
}

void TSender::LinkUp() {
  FIdleSince = TSteady::now();
  // A frame already sent and not acknowledged goes again at once with reason "reconnect". A frame
  // never sent waits for its first SEND through Attempts == 0.
  if (FCurrent && !FCurrent->Acknowledged && FCurrent->Attempts > 0)
    FCurrent->ResendNow = "reconnect";
}

void TSender::LinkDown() {
  if (!FCurrent)
    return;
  // Answers to what went over the old connection cannot come any more.
  FCurrent->AttemptsOnLink = 0;
  // An acknowledged frame is finished by the next Advance, because Unanswered is now 0.
  FCurrent->Unanswered = 0;
  FCurrent->ResendNow = nullptr;
}

void TSender::Received(const std::string& Bytes) {
  for (char Byte : Bytes)
    Answer(Byte);
}

// Each byte answers one outstanding attempt on this connection. For a frame sent twice, an ACK
// leaves Unanswered at 1 and renews the deadline; the next byte is then logged as LATE and
// finishes the frame.
void TSender::Answer(char Byte) {
  if (!FCurrent || FCurrent->Unanswered == 0) {
    FLog.Event("STRAY", ByteText(Byte));
    return;
  }
  TPending& P = *FCurrent;
  --P.Unanswered;
  if (P.Acknowledged) {
    FLog.Event(Name("LATE"), Subject() + " " + ByteText(Byte));
    if (P.Unanswered == 0)
      Finish();
    return;
  }
  if (Byte == ACK) {
    P.Acknowledged = true;
    FLog.Event(Name("ACK"), Subject() + " attempts=" + std::to_string(P.Attempts));
    ++Counts().Acknowledged;
    if (P.Unanswered == 0)
      Finish();
    else
      P.Deadline = TSteady::now() + std::chrono::milliseconds(FOptions.AckTimeoutMs);
    return;
  }
  FLog.Event(Name("NAK"),
             Subject() + " " + ByteText(Byte) + " attempt=" + std::to_string(P.Attempts));
  // An answer to an earlier attempt leaves the latest one waiting for its own.
  if (P.Unanswered == 0)
    P.ResendNow = "nak";
}

// Dereferences FCurrent, so it is only called while a frame is pending; Subject below does the
// same.
std::string TSender::Name(const std::string& Event) const {
  return FCurrent->Frame.Kind == TFrameKind::LinkTest ? "LINKTEST-" + Event : Event;
}

std::string TSender::Subject() const {
  return std::to_string(FCurrent->Seq) + " " + FCurrent->Frame.Text;
}

}  // namespace pelmar::receiversim
