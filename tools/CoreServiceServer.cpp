/*
 * Runs a TCP server that the ContactID service logs in to, plus an operator command interface read
 * from stdin and from an optional Unix control socket, all driven by one poll loop. Each round,
 * Run asks RoundWatches for the descriptors and callbacks, dispatches the ready ones, then
 * FinishRound flushes queued output, times out refused connections and erases closed sessions and
 * clients. A session's bytes are framed by LoginLength or MessageLength: commands are answered,
 * and events update the shared TInstallation and are logged. Operator lines go through Execute;
 * SetSysObject, ForceRestore and CoreQuit are queued to every logged-in session, and pushed
 * commands wait in Awaiting for their ReturnCommand. Open must succeed before Run, and RequestStop
 * wakes a blocked poll through the stop pipe.
 */
#include "CoreServiceServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "CIDCommon.h"
#include "Clock.h"

namespace pelmar::coreservice {

namespace {

// The protocol version services log in with.
const char* const ProtocolVersion = "1.9";
// Longest text and parameter block the server takes from a service; anything longer is a broken
// stream, not a message.
constexpr std::int32_t MaxTextLength = 1 << 16;
// 64 << 20 is 67,108,864 bytes and 1 << 16 is 65,536. SkipCounted checks a length read from the
// stream against these before waiting for that many bytes, so a corrupt length fails at once
// instead of buffering without end.
constexpr std::int32_t MaxParamLength = 64 << 20;
// Longest operator command line.
constexpr std::size_t MaxLineLength = 1 << 20;
// How long a refused connection is kept open for the service to read the refusal, ms.
constexpr std::uint32_t ClosingGrace = 5000;

// Reads errno, so it must be called right after the failing call and before anything else can set
// errno. Open builds its control-socket error before calling close for this reason.
std::string SystemError(const std::string& What) {
  return What + ": " + std::strerror(errno);
}

// ORs O_NONBLOCK into the flags already set so the others are kept. The fcntl results are not
// checked.
void SetNonBlocking(int Fd) {
  fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) | O_NONBLOCK);
}

// Sends what waits in Out without blocking; false when the peer is gone.
bool Flush(int Fd, std::string& Out) {
  // A partial send erases only the bytes sent, so the rest waits for the next POLLOUT.
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of SIGPIPE, which
  // reports false here; EAGAIN and EINTR keep Out as it is and report true.
  while (!Out.empty()) {
    ssize_t N = send(Fd, Out.data(), Out.size(), MSG_NOSIGNAL);
    if (N < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    Out.erase(0, static_cast<std::size_t>(N));
  }
  return true;
}

// Copies all Size bytes from the buffer's start, whatever its position. An empty buffer gives an
// empty string without touching Data.
std::string Content(const TBufferProtocol& B) {
  return B.Size() == 0 ? std::string()
                       : std::string(reinterpret_cast<const char*>(B.Data()),
                                     static_cast<std::size_t>(B.Size()));
}

// Little-endian: the byte at At+3 is shifted in first and the byte at At ends as the lowest, so
// bytes 05 00 00 00 give 5 and FF FF FF FF give -1. The caller must already have checked that four
// bytes are present.
std::int32_t IntegerAt(const std::string& D, std::size_t At) {
  std::uint32_t U = 0;
  for (int I = 3; I >= 0; --I)
    U = (U << 8) | static_cast<std::uint8_t>(D[At + static_cast<std::size_t>(I)]);
  return static_cast<std::int32_t>(U);
}

// Moves At past a String (or block) at At when it is complete; false while bytes are missing.
// Raises Exception for a length no message can have.
bool SkipCounted(const std::string& D, std::size_t& At, std::int32_t Max, const char* What) {
  if (D.size() < At + 4)
    return false;
  std::int32_t N = IntegerAt(D, At);
  // A length with its top byte at 0x80 or more reads as negative and is rejected here. ReadSession
  // catches the exception and closes the session.
  if (N < 0 || N > Max)
    throw Exception(std::string("impossible length ") + std::to_string(N) + " of " + What);
  // At moves only when the whole payload is buffered, so a false result leaves At where the count
  // began.
  if (D.size() < At + 4 + static_cast<std::size_t>(N))
    return false;
  At += 4 + static_cast<std::size_t>(N);
  return true;
}

// Length of the complete log-in at the start of D (Byte service, String version, String
// password), or 0 while bytes are missing.
std::size_t LoginLength(const std::string& D) {
  // At starts at 1 to pass the service byte. The whole length is recomputed from the start of D on
  // every call, so a partly buffered log-in costs nothing to retry. Example: version "1.9" and an
  // empty password give 1 + (4+3) + (4+0) = 12.
  std::size_t At = 1;
  if (D.empty() || !SkipCounted(D, At, MaxTextLength, "the protocol version") ||
      !SkipCounted(D, At, MaxTextLength, "the password"))
    return 0;
  return At;
}

// Length of the complete command or event at the start of D (String name, Byte kind, a command's
// Byte id, Integer n and n bytes of parameters), or 0 while bytes are missing.
std::size_t MessageLength(const std::string& D) {
  // Example: a command "Keepalive" with no parameters is 4+9 for the name, 1 for the kind, 1 for
  // the id and 4+0 for the parameters, 19 bytes in all.
  std::size_t At = 0;
  if (!SkipCounted(D, At, MaxTextLength, "a message name") || D.size() < At + 1)
    return 0;
  auto Kind = static_cast<std::uint8_t>(D[At++]);
  if (Kind > 1)
    throw Exception("message kind " + std::to_string(Kind) + " is neither command nor event");
  // Only a command (kind 0) has an id byte; the increment counts it, and the check needs that byte
  // to be present already.
  if (Kind == 0 && D.size() < ++At)
    return 0;
  if (!SkipCounted(D, At, MaxParamLength, "the parameters"))
    return 0;
  return At;
}

// The position is rewound so the handlers read the frame from its first byte.
std::unique_ptr<TBufferProtocol> BufferOf(const std::string& Bytes) {
  auto B = std::make_unique<TBufferProtocol>(64);
  B->WriteData(static_cast<std::int32_t>(Bytes.size()), Bytes.data());
  B->SetPosition(0);
  return B;
}

// Splits a command line at blanks; a double-quoted part (with its quotes and backslash escapes)
// stays within its word.
std::vector<std::string> Words(const std::string& Line) {
  // The quote characters stay in the word, and inside quotes a backslash copies the next character
  // as it is, so \" does not end the quote. Example: set 220 name="Back door" gives set, 220 and
  // name="Back door". An unclosed quote keeps the rest of the line in one word.
  std::vector<std::string> Result;
  std::string Word;
  bool InWord = false, Quoted = false;
  for (std::size_t I = 0; I < Line.size(); ++I) {
    char C = Line[I];
    if (!Quoted && (C == ' ' || C == '\t')) {
      if (InWord)
        Result.push_back(Word);
      Word.clear();
      InWord = false;
      continue;
    }
    InWord = true;
    Word += C;
    if (Quoted && C == '\\' && I + 1 < Line.size())
      Word += Line[++I];
    else if (C == '"')
      Quoted = !Quoted;
  }
  if (InWord)
    Result.push_back(Word);
  return Result;
}

// The rest of Line after its first N words.
std::string AfterWords(const std::string& Line, std::size_t N) {
  // Splits at blanks only, without honouring quotes as Words does, so that the text returned keeps
  // its own spacing and quoting. Example: AfterWords("quit  bye   now", 1) gives "bye   now";
  // asking for more words than the line has gives "".
  std::size_t At = 0;
  for (std::size_t I = 0; I < N; ++I) {
    At = Line.find_first_not_of(" \t", At);
    At = At == std::string::npos ? Line.size() : Line.find_first_of(" \t", At);
    if (At == std::string::npos)
      return "";
  }
  At = Line.find_first_not_of(" \t", At);
  return At == std::string::npos ? "" : Line.substr(At);
}

// The empty string is refused first because strtoll would stop at its terminating NUL and the end
// check would pass with 0. Base 10 only; the whole string must be used, and an overflow sets
// ERANGE in errno and is refused.
bool ParseInt(const std::string& S, std::int64_t Min, std::int64_t Max, std::int64_t& Out) {
  if (S.empty())
    return false;
  char* End = nullptr;
  errno = 0;
  long long V = std::strtoll(S.c_str(), &End, 10);
  if (*End != '\0' || errno != 0 || V < Min || V > Max)
    return false;
  Out = V;
  return true;
}

// Accepts 1 to INT32_MAX only, so 0 and negative IDs are errors.
std::int32_t ObjectId(const std::string& S) {
  std::int64_t V = 0;
  if (!ParseInt(S, 1, INT32_MAX, V))
    throw Exception("\"" + S + "\" is not an object ID");
  return static_cast<std::int32_t>(V);
}

// Takes a "user=N" word out of Words, answering N or Default.
std::int64_t TakeUser(std::vector<std::string>& Words, std::int64_t Default) {
  for (auto It = Words.begin(); It != Words.end(); ++It) {
    if (It->rfind("user=", 0) != 0)
      continue;
    std::int64_t User = 0;
    if (!ParseInt(It->substr(5), INT64_MIN, INT64_MAX, User))
      throw Exception("\"" + *It + "\": the user must be a number");
    Words.erase(It);
    return User;
  }
  return Default;
}

// The lines the help command answers with, in this order.
const char* const HelpText[] = {
    "set ID FIELD=VALUE... [user=N]  change an object (SetSysObject with a change action)",
    "add [user=N] {JSON}             add an object: {\"type\": \"Zone\", \"id\": 230, ...}",
    "delete ID [user=N]              delete an object (SetSysObject with a delete action)",
    "restore ACCOUNT-ID [user=N] [TEXT]  ForceRestore of an account",
    "quit [REASON]                   CoreQuit: ask the service to disconnect",
    "drop                            close the service's connection",
    "refuse REASON                   refuse log-ins with REASON (\"NonFatal: ...\" is retried)",
    "accept                          accept log-ins again",
    "list                            the objects with their properties and status",
    "status                          connections and the objects' last status",
    "show ID                         one object as JSON",
    "exit                            stop the Core service",
};

}  // namespace

// One TCP connection. In Login only a log-in frame is parsed; Ready parses commands and events;
// Closing follows a refusal, where input is discarded and the refusal drains before the write side
// is shut and, after ClosingGrace, the socket is closed. Fd -1 marks a closed session, which
// FinishRound erases.
struct TCoreServer::TSession {
  enum TState { Login, Ready, Closing };
  int Fd = -1;
  // Taken from FNextSession on accept; it only names the session in logs and replies.
  int Number = 0;
  std::string Peer;
  TState State = Login;
  // Received bytes not yet making up a whole frame.
  std::string In;
  // Bytes queued for the service, sent by Flush as the socket takes them.
  std::string Out;
  bool Shut = false;  // our side of a closing connection is shut down
  // GetTickCount at the refusal, in ms; FinishRound closes the socket once more than ClosingGrace
  // has passed since then.
  std::uint32_t ClosingSince = 0;
  std::string Events;                // what the service registered for
  // ReturnCommand answers are paired with the front entry, so the pairing assumes answers come in
  // the order the commands were pushed.
  std::deque<std::string> Awaiting;  // pushed commands waiting for their ReturnCommand
};

// One connection to the control socket. Closing is set when the peer is gone, a send fails or a
// line is too long; FinishRound closes the socket once Out has drained.
struct TCoreServer::TControlClient {
  int Fd = -1;
  std::string In;
  std::string Out;
  bool Closing = false;
};

// The installation is held by reference and must outlive the server.
TCoreServer::TCoreServer(TInstallation& Installation, TServerOptions Options)
    : FInstallation(Installation), FOptions(std::move(Options)) {}

// The control socket file is unlinked only when this server had opened it, so a path found in use
// by another Core service is left alone.
TCoreServer::~TCoreServer() {
  for (auto& S : FSessions)
    close(S->Fd);
  for (auto& C : FControlClients)
    close(C->Fd);
  if (FListen >= 0)
    close(FListen);
  if (FControl >= 0) {
    close(FControl);
    unlink(FOptions.ControlPath.c_str());
  }
  for (int Fd : FStopPipe)
    if (Fd >= 0)
      close(Fd);
}

// Sockets opened before a failure stay in the members and are closed by the destructor.
void TCoreServer::Open() {
  if (pipe2(FStopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    throw Exception(SystemError("pipe"));

  FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListen < 0)
    throw Exception(SystemError("socket"));
  int One = 1;
  // Lets a restarted server bind the port while connections of the last run are still in
  // TIME_WAIT.
  setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(FOptions.Port);
  if (inet_pton(AF_INET, FOptions.Bind.c_str(), &A.sin_addr) != 1)
    throw Exception("\"" + FOptions.Bind + "\" is not an IPv4 address");
  if (bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
    throw Exception(
        SystemError("cannot listen on " + FOptions.Bind + ":" + std::to_string(FOptions.Port)));
  if (listen(FListen, 16) != 0)
    throw Exception(SystemError("listen"));
  // With Port 0 the kernel picks a free port; FPort holds the port actually bound.
  socklen_t Len = sizeof A;
  getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &Len);
  FPort = ntohs(A.sin_port);
  SetNonBlocking(FListen);

  if (!FOptions.ControlPath.empty()) {
    const std::string& Path = FOptions.ControlPath;
    sockaddr_un U{};
    U.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so the path must be shorter than the array.
    if (Path.size() >= sizeof U.sun_path)
      throw Exception("the control socket path is too long: " + Path);
    std::memcpy(U.sun_path, Path.c_str(), Path.size() + 1);
    // A socket left behind by a Core service that died may go; one that answers is in use.
    struct stat St {};
    if (lstat(Path.c_str(), &St) == 0) {
      if (!S_ISSOCK(St.st_mode))
        throw Exception(Path + " exists and is not a socket");
      // A connect succeeds only when some process is listening on the path; otherwise the file is
      // stale and is removed before binding.
      int Probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool InUse = connect(Probe, reinterpret_cast<sockaddr*>(&U), sizeof U) == 0;
      close(Probe);
      if (InUse)
        throw Exception(Path + " is in use by another Core service");
      unlink(Path.c_str());
    }
    FControl = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FControl < 0 || bind(FControl, reinterpret_cast<sockaddr*>(&U), sizeof U) != 0 ||
        listen(FControl, 8) != 0) {
      // Built before close so errno still tells why socket, bind or listen failed.
      std::string Error = SystemError("cannot open the control socket " + Path);
      if (FControl >= 0)
        close(FControl);
      FControl = -1;
      throw Exception(Error);
    }
    SetNonBlocking(FControl);
  }
  // stdin is watched only when the options ask for it; ReadStdin clears this at end of file.
  FStdinOpen = FOptions.ReadStdin;
}

// The flag alone would wait for poll's 200 ms timeout; the byte in the stop pipe makes poll return
// at once. The write result is ignored, because a full pipe is already readable and will wake poll
// anyway.
void TCoreServer::RequestStop() {
  FStop.store(true);
  if (FStopPipe[1] >= 0) {
    char C = 0;
    [[maybe_unused]] ssize_t N = write(FStopPipe[1], &C, 1);
  }
}

// Keeps the date-time text from its twelfth character on when it is longer than 11 characters, the
// whole text otherwise. The flush makes each line appear at once when stdout is a pipe or a file.
void TCoreServer::Log(const std::string& Line) {
  std::string Time = DateTimeToStr(Now());
  std::printf("%s %s\n", Time.substr(Time.size() > 11 ? 11 : 0).c_str(), Line.c_str());
  std::fflush(stdout);
}

// One descriptor to poll this round, with the callback to run for the events poll reports on it.
struct TCoreServer::TWatch {
  int Fd;
  short Events;
  std::function<void(short Revents)> OnReady;
};

// The 200 ms timeout makes FinishRound run at least five times a second without traffic, so the
// closing grace and the stop flag are checked on time. Answers 1 when poll fails and 0 after a
// stop.
int TCoreServer::Run() {
  while (!FStop.load()) {
    std::vector<TWatch> Watches = RoundWatches();
    std::vector<pollfd> Fds;
    for (const TWatch& W : Watches)
      Fds.push_back({W.Fd, W.Events, 0});
    int N = poll(Fds.data(), Fds.size(), 200);
    if (N < 0 && errno != EINTR) {
      std::fprintf(stderr, "CoreService: %s\n", SystemError("poll").c_str());
      return 1;
    }
    // Watches and Fds share their indices. Callbacks may close sessions, but nothing is erased
    // before FinishRound, so the pointers held by the callbacks stay valid all round. With N 0 or
    // -1 (EINTR) no callback runs.
    for (std::size_t I = 0; N > 0 && I < Fds.size(); ++I)
      if (Fds[I].revents != 0)
        Watches[I].OnReady(Fds[I].revents);
    FinishRound();
  }
  Log("stopping");
  return 0;
}

std::vector<TCoreServer::TWatch> TCoreServer::RoundWatches() {
  std::vector<TWatch> Watches;
  // Setting the flag ends the loop after this round, so the byte in the pipe need not be read.
  Watches.push_back({FStopPipe[0], POLLIN, [this](short) { FStop.store(true); }});
  Watches.push_back({FListen, POLLIN, [this](short) { Accept(); }});
  if (FControl >= 0)
    Watches.push_back({FControl, POLLIN, [this](short) { AcceptControl(); }});
  if (FStdinOpen)
    Watches.push_back({STDIN_FILENO, POLLIN, [this](short) { ReadStdin(); }});
  for (auto& S : FSessions) {
    TSession* P = S.get();
    // POLLOUT is asked only while output waits; otherwise poll would report a writable socket at
    // once every round.
    short Events = static_cast<short>(POLLIN | (P->Out.empty() ? 0 : POLLOUT));
    Watches.push_back({P->Fd, Events, [this, P](short Revents) {
                         if (P->Fd < 0)
                           return;  // closed by an operator command of this round
                         if ((Revents & POLLOUT) != 0 && !Flush(P->Fd, P->Out))
                           CloseSession(*P, "the connection failed");
                         // POLLHUP and POLLERR also go to ReadSession, whose recv then reports end
                         // of file or an error and closes the session.
                         if ((Revents & (POLLIN | POLLHUP | POLLERR)) != 0 && P->Fd >= 0)
                           ReadSession(*P);
                       }});
  }
  for (auto& C : FControlClients) {
    TControlClient* P = C.get();
    short Events = static_cast<short>(POLLIN | (P->Out.empty() ? 0 : POLLOUT));
    // No closed check is needed here: ReadControl only sets Closing, and control sockets are
    // closed in FinishRound alone.
    Watches.push_back({P->Fd, Events, [this, P](short Revents) {
                         if ((Revents & POLLOUT) != 0 && !Flush(P->Fd, P->Out))
                           P->Closing = true;
                         if ((Revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                           ReadControl(*P);
                       }});
  }
  return Watches;
}

// Erasing closed sessions and clients only here, after every callback has run, keeps the raw
// pointers of this round's watches valid.
void TCoreServer::FinishRound() {
  // Replies made while handling input go out at once, without waiting for the next round.
  for (auto& S : FSessions) {
    if (S->Fd >= 0 && !Flush(S->Fd, S->Out))
      CloseSession(*S, "the connection failed");
    if (S->Fd < 0 || S->State != TSession::Closing)
      continue;
    // Shutting only the write side once the refusal has gone out gives the service end of file
    // after the refusal while the socket stays open for the grace time. Example: refused at tick
    // 1000, the socket is closed in the first round after tick 6000.
    if (S->Out.empty() && !S->Shut) {
      shutdown(S->Fd, SHUT_WR);
      S->Shut = true;
    }
    if (GetTickCount() - S->ClosingSince > ClosingGrace) {
      close(S->Fd);
      S->Fd = -1;
    }
  }
  for (auto& C : FControlClients) {
    // A closing client keeps its socket until Out is empty, so a final error line can still reach
    // it.
    if (!Flush(C->Fd, C->Out))
      C->Closing = true;
    if (C->Closing && C->Out.empty()) {
      close(C->Fd);
      C->Fd = -1;
    }
  }
  std::erase_if(FSessions, [](const auto& S) { return S->Fd < 0; });
  std::erase_if(FControlClients, [](const auto& C) { return C->Fd < 0; });
}

// One connection is taken per readiness; poll reports the listening socket again while more wait,
// and a failed accept is ignored. TCP_NODELAY sends the small answers without waiting to gather
// more.
void TCoreServer::Accept() {
  sockaddr_in A{};
  socklen_t Len = sizeof A;
  int Fd = accept4(FListen, reinterpret_cast<sockaddr*>(&A), &Len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (Fd < 0)
    return;
  int One = 1;
  setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  auto S = std::make_unique<TSession>();
  S->Fd = Fd;
  S->Number = FNextSession++;
  char Host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &A.sin_addr, Host, sizeof Host);
  S->Peer = std::string(Host) + ":" + std::to_string(ntohs(A.sin_port));
  Log("session " + std::to_string(S->Number) + ": connection from " + S->Peer);
  FSessions.push_back(std::move(S));
}

// Control clients are not numbered or logged; their lines are logged as they are read.
void TCoreServer::AcceptControl() {
  int Fd = accept4(FControl, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (Fd < 0)
    return;
  auto C = std::make_unique<TControlClient>();
  C->Fd = Fd;
  FControlClients.push_back(std::move(C));
}

// A second call does nothing, since Fd is then -1. A closing session with no reason is the service
// leaving after its refusal and is not logged. Each pushed command still waiting is logged as
// unanswered.
void TCoreServer::CloseSession(TSession& S, const std::string& Why) {
  if (S.Fd < 0)
    return;
  if (S.State != TSession::Closing || !Why.empty())
    Log("session " + std::to_string(S.Number) + ": " + Why);
  for (const std::string& Pushed : S.Awaiting)
    Log("session " + std::to_string(S.Number) + ": no answer came to " + Pushed);
  close(S.Fd);
  S.Fd = -1;
}

// One recv per readiness; poll is level-triggered and reports the socket again while bytes remain.
// In Closing the bytes are read only to see end of file. Any exception from framing or handling
// ends the session with a protocol error.
void TCoreServer::ReadSession(TSession& S) {
  char Buf[65536];
  ssize_t N = recv(S.Fd, Buf, sizeof Buf, 0);
  if (N == 0) {
    CloseSession(S, S.State == TSession::Closing ? "" : "the service closed the connection");
    return;
  }
  if (N < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      CloseSession(S, SystemError("the connection failed"));
    return;
  }
  if (S.State == TSession::Closing)
    return;  // what comes after a refusal is not read
  S.In.append(Buf, static_cast<std::size_t>(N));
  try {
    ProcessInput(S);
  } catch (const std::exception& E) {
    CloseSession(S, std::string("protocol error, closing: ") + E.what());
  }
}

// One read may hold several frames, or a log-in followed by messages, so frames are taken until
// one is incomplete. The state is rechecked for each frame, so the parser switches after a log-in
// and stops after a refusal. The frame is erased from In before it is handled, so an exception
// never handles it twice.
void TCoreServer::ProcessInput(TSession& S) {
  while (S.Fd >= 0 && S.State != TSession::Closing) {
    std::size_t Length = S.State == TSession::Login ? LoginLength(S.In) : MessageLength(S.In);
    if (Length == 0)
      return;
    auto Frame = BufferOf(S.In.substr(0, Length));
    S.In.erase(0, Length);
    if (S.State == TSession::Login)
      HandleLogin(S, *Frame);
    else
      HandleMessage(S, *Frame);
  }
}

// The first matching check wins: operator refusal, then version, then service number, then
// password. Example: version "1.8" is refused with "Unsupported protocol version 1.8 (this Core
// service speaks 1.9)". The answer is a Boolean then a String; a refused session goes to Closing
// and starts its grace time.
void TCoreServer::HandleLogin(TSession& S, TBufferProtocol& Frame) {
  const std::uint8_t Service = Frame.ReadByte();
  const std::string Version = Frame.ReadString();
  const std::string Password = Frame.ReadString();
  std::string Refusal;
  if (FRefusing)
    Refusal = FRefuseReason;
  else if (Version != ProtocolVersion)
    Refusal = "Unsupported protocol version " + Version + " (this Core service speaks " +
              ProtocolVersion + ")";
  else if (Service != ServiceNumber)
    Refusal = "Unknown service " + std::to_string(Service) + ": this installation serves only " +
              "service " + std::to_string(ServiceNumber);
  else if (FOptions.CheckPassword && Password != FOptions.Password)
    Refusal = "Wrong password for service " + std::to_string(Service);

  std::string Head = "session " + std::to_string(S.Number) + ": log-in of service " +
                     std::to_string(Service) + ", protocol " + Version + ": ";
  TBufferProtocol Answer(32);
  if (!Refusal.empty()) {
    Answer.WriteBoolean(false);
    Answer.WriteString(Refusal);
    S.State = TSession::Closing;
    S.ClosingSince = GetTickCount();
    Log(Head + "refused: " + Refusal);
  } else {
    Answer.WriteBoolean(true);
    Answer.WriteString("");  // the configuration text, which the service does not use
    S.State = TSession::Ready;
    Log(Head + "accepted");
  }
  S.Out += Content(Answer);
}

// Reads the frame in the order MessageLength checked it. Events get no answer, and a failure
// decoding one is only logged. A command's answer starts with its id byte so the service can pair
// it; when HandleCommand throws, nothing of its output is kept, and result 3 with a text answers
// instead, so every command id gets an answer.
void TCoreServer::HandleMessage(TSession& S, TBufferProtocol& Frame) {
  const std::string Name = Frame.ReadString();
  const bool IsEvent = Frame.ReadByte() == 1;
  const std::uint8_t Id = IsEvent ? 0 : Frame.ReadByte();
  TBufferProtocol Params(64);
  Frame.ReadBlock(Params);
  Params.SetPosition(0);
  if (IsEvent) {
    try {
      HandleEvent(S, Name, Params);
    } catch (const std::exception& E) {
      Log("event " + Name + ": cannot decode it: " + E.what());
    }
    return;
  }
  std::string Reply;
  Reply += static_cast<char>(Id);
  try {
    Reply += HandleCommand(S, Name, Id, Params);
  } catch (const std::exception& E) {
    TBufferProtocol Failed(32);
    Failed.WriteByte(3);
    Failed.WriteString(std::string("CoreService: bad parameters of ") + Name + ": " + E.what());
    Reply += Content(Failed);
    Log("command " + Name + " #" + std::to_string(Id) + ": bad parameters: " + E.what());
  }
  S.Out += Reply;
}

// The result byte is 0 for done, 1 for done with a block after it and 3 for failure with a text
// after it, the same codes ReturnCommand is decoded with below.
std::string TCoreServer::HandleCommand(TSession& S, const std::string& Name, std::uint8_t Id,
                                       TBufferProtocol& Params) {
  const std::string Head = "command " + Name + " #" + std::to_string(Id);
  TBufferProtocol Reply(64);
  if (Name == "Keepalive") {
    Log(Head);
    Reply.WriteByte(0);
  } else if (Name == "GetSysObjects") {
    TBufferProtocol Objects(64);
    // The filter accepts every object, so the whole installation is sent.
    FInstallation.Objects().ObjectsSaveToBufferFilter(Objects,
                                                      [](TCustomSysObject&) { return true; });
    Reply.WriteByte(1);
    Reply.WriteBlock(Objects, true);
    Log(Head + ": sent " + std::to_string(FInstallation.Objects().Count()) + " objects");
  } else if (Name == "SetSysObjects") {
    Log(Head + ": " + ApplySysObjects(Params));
    Reply.WriteByte(0);
  } else if (Name == "RegisterForEvents") {
    std::string Events;
    // Pairs of Byte source service and String event name are read up to the end of the parameters;
    // the list replaces any earlier one and is kept only for the status listing.
    while (Params.Position() < Params.Size()) {
      std::uint8_t Source = Params.ReadByte();
      std::string Event = Params.ReadString();
      Events += (Events.empty() ? "" : ", ") + Event + " from service " + std::to_string(Source);
    }
    S.Events = Events;
    Log(Head + ": " + (Events.empty() ? "none" : Events));
    Reply.WriteByte(0);
  } else if (Name == "ReturnCommand") {
    std::string Result;
    switch (std::uint8_t Status = Params.ReadByte()) {
      case 0:
        Result = "done";
        break;
      case 1: {
        TBufferProtocol Data(32);
        Params.ReadBlock(Data);
        Result = "done, " + std::to_string(Data.Size()) +
                 " bytes of reply: " + HexText(Data.Data(), static_cast<std::size_t>(Data.Size()));
        break;
      }
      case 3:
        Result = "failed: " + Params.ReadString();
        break;
      default:
        Result = "unknown result " + std::to_string(Status);
    }
    std::string Pushed = "a command this Core service did not send";
    // Without a command waiting, the answer is still logged and acknowledged.
    if (!S.Awaiting.empty()) {
      Pushed = S.Awaiting.front();
      S.Awaiting.pop_front();
    }
    Log(Head + ": answer to " + Pushed + ": " + Result);
    Reply.WriteByte(0);
  } else {
    Log(Head + ": unknown command, refused");
    Reply.WriteByte(3);
    Reply.WriteString("CoreService: unknown command \"" + Name + "\"");
  }
  return Content(Reply);
}

// Each object's saved record is kept by ID before the load and compared after it, so "new" means
// an ID not there before and "changed" a record that differs. Objects gone after the load are not
// reported. Count is the integer at the start of the parameters, peeked before ObjectLoadMulti
// reads them. Example: before 5 and 220, after 5, 220 and 230 with 220 altered, giving new 230 and
// changed 220.
std::string TCoreServer::ApplySysObjects(TBufferProtocol& Params) {
  TSysObjectList& List = FInstallation.Objects();
  std::map<std::int32_t, std::string> Before;
  for (std::int32_t I = 0; I < List.Count(); ++I) {
    TBufferProtocol Record(64);
    List.Items(I)->SaveToBuffer(Record);
    Before[List.Items(I)->ID()] = Content(Record);
  }
  const std::int32_t Count = Params.PeekInteger();
  List.ObjectLoadMulti(Params, false);
  std::string Added, Changed;
  for (std::int32_t I = 0; I < List.Count(); ++I) {
    TCustomSysObject* Obj = List.Items(I);
    TBufferProtocol Record(64);
    Obj->SaveToBuffer(Record);
    auto It = Before.find(Obj->ID());
    if (It == Before.end())
      Added += (Added.empty() ? "" : ", ") + Describe(*Obj);
    else if (It->second != Content(Record))
      Changed += (Changed.empty() ? "" : ", ") + Describe(*Obj);
  }
  return std::to_string(Count) +
         " objects of the service; new: " + (Added.empty() ? "none" : Added) +
         "; changed: " + (Changed.empty() ? "none" : Changed);
}

// Events other than the three known ones are logged with their size and at most their first 64
// bytes in hex.
void TCoreServer::HandleEvent(TSession& S, const std::string& Name, TBufferProtocol& Params) {
  if (Name == "SysObjectStatus") {
    ObjectStatus(Params);
  } else if (Name == "SysObjectConfig") {
    ObjectConfig(Params);
  } else if (Name == "Quit") {
    Log("event Quit: session " + std::to_string(S.Number) + " logs out");
  } else {
    std::string Shown =
        Params.Size() == 0
            ? std::string("no parameters")
            : std::to_string(Params.Size()) + " bytes: " +
                  HexText(Params.Data(), static_cast<std::size_t>(std::min(Params.Size(), 64)));
    Log("event " + Name + ": " + Shown);
  }
}

// The parameters are the object ID then a status block. A status for an unknown ID is logged in
// hex and creates no object.
void TCoreServer::ObjectStatus(TBufferProtocol& Params) {
  const std::int32_t ID = Params.ReadInteger();
  TBufferProtocol Status(32);
  Params.ReadBlock(Status);
  Status.SetPosition(0);
  TCustomSysObject* Obj = FInstallation.Find(ID);
  if (Obj == nullptr) {
    Log("event SysObjectStatus: " + std::to_string(ID) +
        " (unknown object): " + HexText(Status.Data(), static_cast<std::size_t>(Status.Size())));
    return;
  }
  // As a record's status section is read: an empty one means the initial status.
  if (Status.Size() == 0)
    Obj->ClearStatus();
  else
    Obj->ReadStatus(Status, Status.Size());
  Log("event SysObjectStatus: " + Describe(*Obj) + ": " + StatusText(*Obj));
}

// The action byte is read first and the ID after it is peeked without moving; the position then
// goes back to 0 because ObjectLoad reads the whole action, byte included. The object is described
// before the load, as a delete removes it. Actions other than added and deleted are reported as
// changes.
void TCoreServer::ObjectConfig(TBufferProtocol& Params) {
  const std::uint8_t Action = Params.ReadByte();
  const std::int32_t ID = Params.PeekInteger();
  Params.SetPosition(0);
  TCustomSysObject* Before = FInstallation.Find(ID);
  std::string Was = Before != nullptr ? Describe(*Before) : std::to_string(ID) + " (unknown)";
  try {
    FInstallation.Objects().ObjectLoad(Params);
  } catch (const std::exception& E) {
    Log("event SysObjectConfig: action " + std::to_string(Action) + " for " + Was +
        " not applied: " + E.what());
    return;
  }
  TCustomSysObject* After = FInstallation.Find(ID);
  std::string Line = "event SysObjectConfig: ";
  if (Action == olaDeleted)
    Line += "deleted " + Was;
  else if (After == nullptr)
    Line += "action " + std::to_string(Action) + " for " + Was + " left no object";
  else
    Line += std::string(Action == olaAdded ? "added " : "changed ") + Describe(*After) + ": " +
            PropertiesText(*After);
  Log(Line);
}

// Lines end at '\n' with one trailing '\r' removed; each is logged, executed and answered by its
// reply lines, the last being "ok" or "error: ...". An unfinished line stays in In, and only that
// rest is checked against MaxLineLength, after which the client gets an error and is closed.
void TCoreServer::ReadControl(TControlClient& C) {
  char Buf[4096];
  ssize_t N = recv(C.Fd, Buf, sizeof Buf, 0);
  if (N <= 0) {
    if (N == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      C.Closing = true;
    return;
  }
  C.In.append(Buf, static_cast<std::size_t>(N));
  for (std::size_t End; (End = C.In.find('\n')) != std::string::npos;) {
    std::string Line = C.In.substr(0, End);
    C.In.erase(0, End + 1);
    if (!Line.empty() && Line.back() == '\r')
      Line.pop_back();
    Log("control: " + Line);
    for (const std::string& Reply : Execute(Line))
      C.Out += Reply + "\n";
  }
  if (C.In.size() > MaxLineLength) {
    C.Out += "error: the line is too long\n";
    C.Closing = true;
  }
}

// End of file or any error but EINTR stops watching stdin. Lines read here are not logged and
// their "ok" is not printed, so the terminal shows only results and errors. An unfinished line
// past MaxLineLength is dropped without a message.
void TCoreServer::ReadStdin() {
  char Buf[4096];
  ssize_t N = read(STDIN_FILENO, Buf, sizeof Buf);
  if (N <= 0) {
    if (N == 0 || errno != EINTR)
      FStdinOpen = false;  // without a terminal the server goes on with the control socket
    return;
  }
  FStdinBuffer.append(Buf, static_cast<std::size_t>(N));
  for (std::size_t End; (End = FStdinBuffer.find('\n')) != std::string::npos;) {
    std::string Line = FStdinBuffer.substr(0, End);
    FStdinBuffer.erase(0, End + 1);
    for (const std::string& Reply : Execute(Line))
      if (Reply != "ok")
        std::printf("%s\n", Reply.c_str());
    std::fflush(stdout);
  }
  if (FStdinBuffer.size() > MaxLineLength)
    FStdinBuffer.clear();
}

// Commands without arguments need their exact word count: "show 220 x" or "drop now" falls through
// to the unknown-command error. The reply always ends with one "ok" or "error: ..." line; on an
// error the lines gathered before it, such as a restore note, stay ahead of it. After exit, this
// round's FinishRound still flushes the reply once before Run returns.
std::vector<std::string> TCoreServer::Execute(const std::string& Line) {
  std::vector<std::string> W = Words(Line);
  std::vector<std::string> Reply;
  if (W.empty())
    return {"ok"};
  const std::string Command = W[0];
  try {
    if (Command == "help") {
      Reply.assign(std::begin(HelpText), std::end(HelpText));
    } else if (Command == "list" || Command == "status") {
      Reply = ListCommand(Command == "status");
    } else if (Command == "show" && W.size() == 2) {
      Reply = ShowCommand(W[1]);
    } else if (Command == "set") {
      Reply = SetCommand(W);
    } else if (Command == "add") {
      Reply = AddCommand(AfterWords(Line, 1));
    } else if (Command == "delete") {
      Reply = DeleteCommand(W);
    } else if (Command == "restore") {
      RestoreCommand(W, Reply);
    } else if (Command == "quit") {
      Reply.push_back(QuitCommand(AfterWords(Line, 1)));
    } else if (Command == "drop" && W.size() == 1) {
      Reply.push_back(DropCommand());
    } else if (Command == "refuse") {
      std::string Reason = AfterWords(Line, 1);
      if (Reason.empty())
        throw Exception("usage: refuse REASON (a reason with \"NonFatal:\" is retried)");
      FRefusing = true;
      FRefuseReason = Reason;
      Reply.push_back("log-ins are refused: " + Reason);
    } else if (Command == "accept" && W.size() == 1) {
      FRefusing = false;
      Reply.push_back("log-ins are accepted");
    } else if (Command == "exit" && W.size() == 1) {
      FStop.store(true);
      Reply.push_back("stopping");
    } else {
      throw Exception("unknown command \"" + Line + "\"; try help");
    }
  } catch (const std::exception& E) {
    Reply.push_back(std::string("error: ") + E.what());
    return Reply;
  }
  Reply.push_back("ok");
  return Reply;
}

// The loop runs while At <= size so the last line, which has no newline after it, is taken too.
std::vector<std::string> TCoreServer::ShowCommand(const std::string& IdText) {
  TCustomSysObject* Obj = FInstallation.Find(ObjectId(IdText));
  if (Obj == nullptr)
    throw Exception("no object has the ID " + IdText);
  std::string Text = ToJson(*Obj).dump(2);
  std::vector<std::string> Lines;
  for (std::size_t At = 0; At <= Text.size();) {
    std::size_t End = Text.find('\n', At);
    if (End == std::string::npos)
      End = Text.size();
    Lines.push_back(Text.substr(At, End - At));
    At = End + 1;
  }
  return Lines;
}

// W is taken by copy so TakeUser can remove the user word. The installation itself is not changed
// here; it changes when the service reports the change back with SysObjectConfig or SetSysObjects.
std::vector<std::string> TCoreServer::DeleteCommand(std::vector<std::string> W) {
  std::int64_t User = TakeUser(W, FOptions.DefaultUser);
  if (W.size() != 2)
    throw Exception("usage: delete ID [user=N]");
  TCustomSysObject* Obj = FInstallation.Find(ObjectId(W[1]));
  if (Obj == nullptr)
    throw Exception("no object has the ID " + W[1]);
  TBufferProtocol Params(32);
  FInstallation.Objects().WriteListAction(*Obj, olaDeleted, Params);
  return PushCommand("SetSysObject", User, Params, "SetSysObject: delete " + Describe(*Obj));
}

// The words after the ID are joined with single spaces, so extra blanks are lost and quotes stay.
// Reply is filled in place so a note added here still precedes an error thrown by PushCommand. An
// unknown ID is sent as it is.
void TCoreServer::RestoreCommand(std::vector<std::string> W, std::vector<std::string>& Reply) {
  std::int64_t User = TakeUser(W, FOptions.DefaultUser);
  if (W.size() < 2)
    throw Exception("usage: restore ACCOUNT-ID [user=N] [TEXT]");
  std::int32_t ID = ObjectId(W[1]);
  std::string Text;
  for (std::size_t I = 2; I < W.size(); ++I)
    Text += (I == 2 ? "" : " ") + W[I];
  TCustomSysObject* Obj = FInstallation.Find(ID);
  if (Obj != nullptr && dynamic_cast<TCIDAccount*>(Obj) == nullptr)
    Reply.push_back("note: " + Describe(*Obj) + " is not an account; the service ignores it");
  TBufferProtocol Params(32);
  Params.WriteInteger(ID);
  Params.WriteString(Text);
  std::vector<std::string> Sent =
      PushCommand("ForceRestore", User, Params,
                  "ForceRestore of " + (Obj != nullptr ? Describe(*Obj) : std::to_string(ID)));
  Reply.insert(Reply.end(), Sent.begin(), Sent.end());
}

// The leading Boolean false marks a message that is not a command, so Push does not put it into
// Awaiting and no answer is expected.
std::string TCoreServer::QuitCommand(std::string Reason) {
  if (Reason.empty())
    Reason = "Stopped by the Core service operator";
  TBufferProtocol Params(32);
  Params.WriteString(Reason);
  Params.WriteBoolean(false);
  TBufferProtocol Message(64);
  Message.WriteBoolean(false);
  Message.WriteByte(0);
  Message.WriteString("CoreQuit");
  Message.WriteBlock(Params, true);
  return Push(Content(Message), "CoreQuit \"" + Reason + "\"", false);
}

// Every open session is closed, whatever its state; FinishRound erases them.
std::string TCoreServer::DropCommand() {
  int Dropped = 0;
  for (auto& S : FSessions)
    if (S->Fd >= 0) {
      CloseSession(*S, "dropped by the operator");
      ++Dropped;
    }
  return "dropped " + std::to_string(Dropped) + " connections";
}

// Each value is turned from text by the installation against the current object, so text such as
// "003" or "null" takes the field's type. A field named twice keeps its last value in Fields,
// though Changes lists both. The action is written from the clone ChangedObject returns, so the
// installation's object stays as it was.
std::vector<std::string> TCoreServer::SetCommand(const std::vector<std::string>& Words) {
  std::vector<std::string> W = Words;
  std::int64_t User = TakeUser(W, FOptions.DefaultUser);
  if (W.size() < 3)
    throw Exception("usage: set ID FIELD=VALUE... [user=N]");
  std::int32_t ID = ObjectId(W[1]);
  TCustomSysObject* Obj = FInstallation.Find(ID);
  if (Obj == nullptr)
    throw Exception("no object has the ID " + W[1]);
  TJson Fields = TJson::object();
  std::string Changes;
  for (std::size_t I = 2; I < W.size(); ++I) {
    std::size_t Eq = W[I].find('=');
    if (Eq == std::string::npos || Eq == 0)
      throw Exception("\"" + W[I] + "\" is not FIELD=VALUE");
    std::string Field = W[I].substr(0, Eq);
    Fields[Field] = FInstallation.FieldValueFromText(*Obj, Field, W[I].substr(Eq + 1));
    Changes += " " + Field + "=" + Fields[Field].dump();
  }
  std::unique_ptr<TCustomSysObject> Changed = FInstallation.ChangedObject(ID, Fields);
  TBufferProtocol Params(64);
  FInstallation.Objects().WriteListAction(*Changed, oaChanged, Params);
  return PushCommand("SetSysObject", User, Params,
                     "SetSysObject: change " + Describe(*Obj) + Changes);
}

// A user word is looked for only before the JSON, so a "user=" inside the object's strings is left
// alone. accept checks the text first so bad JSON gives the usage message instead of a parser
// exception.
std::vector<std::string> TCoreServer::AddCommand(const std::string& Rest) {
  std::vector<std::string> W = Words(Rest);
  std::int64_t User = FOptions.DefaultUser;
  std::string Json = Rest;
  if (!W.empty() && W[0].rfind("user=", 0) == 0) {
    std::vector<std::string> First{W[0]};
    User = TakeUser(First, User);
    Json = AfterWords(Rest, 1);
  }
  if (!TJson::accept(Json))
    throw Exception("usage: add [user=N] {JSON object}; the object is not valid JSON");
  std::unique_ptr<TCustomSysObject> Obj = FInstallation.NewObject(TJson::parse(Json));
  TBufferProtocol Params(64);
  FInstallation.Objects().WriteListAction(*Obj, olaAdded, Params);
  return PushCommand("SetSysObject", User, Params,
                     "SetSysObject: add " + Describe(*Obj) + ": " + PropertiesText(*Obj));
}

// States is indexed by TState, so its order must follow Login, Ready, Closing. Sessions closed
// earlier in the round and not yet erased are skipped. The status form lists the sessions and
// log-in state and leaves the objects' properties out.
std::vector<std::string> TCoreServer::ListCommand(bool StatusOnly) {
  std::vector<std::string> Lines;
  if (StatusOnly) {
    int Sessions = 0;
    for (auto& S : FSessions) {
      if (S->Fd < 0)
        continue;
      ++Sessions;
      static const char* const States[] = {"logging in", "logged in", "closing"};
      Lines.push_back("session " + std::to_string(S->Number) + " from " + S->Peer + ": " +
                      States[S->State] + (S->Events.empty() ? "" : ", events: " + S->Events) +
                      (S->Awaiting.empty()
                           ? ""
                           : ", " + std::to_string(S->Awaiting.size()) + " commands unanswered"));
    }
    if (Sessions == 0)
      Lines.push_back("no service connected");
    Lines.push_back(FRefusing ? "log-ins are refused: " + FRefuseReason : "log-ins are accepted");
  }
  TSysObjectList& List = FInstallation.Objects();
  for (std::int32_t I = 0; I < List.Count(); ++I) {
    TCustomSysObject* Obj = List.Items(I);
    Lines.push_back(Describe(*Obj) + ": " + (StatusOnly ? "" : PropertiesText(*Obj) + "; ") +
                    StatusText(*Obj));
  }
  return Lines;
}

// Every pushed message is preceded by a fixed block of Byte 0, Byte 2 and Integer 1. Only sessions
// in Ready receive it; with none, the exception comes before anything is queued or logged. For a
// command, each receiving session gets its own Awaiting entry.
std::string TCoreServer::Push(const std::string& Message, const std::string& Description,
                              bool IsCommand) {
  TBufferProtocol Block(64);
  Block.WriteByte(0);
  Block.WriteByte(2);
  Block.WriteInteger(1);
  std::string Bytes = Content(Block) + Message;
  std::string Sessions;
  for (auto& S : FSessions) {
    if (S->Fd < 0 || S->State != TSession::Ready)
      continue;
    S->Out += Bytes;
    if (IsCommand)
      S->Awaiting.push_back(Description);
    Sessions += (Sessions.empty() ? "" : ", ") + std::to_string(S->Number);
  }
  if (Sessions.empty())
    throw Exception("no service is logged in");
  Log("pushed to session " + Sessions + ": " + Description);
  return "sent to session " + Sessions + ": " + Description;
}

// The message is Boolean true for a command, source byte, the user as a 64-bit integer, the name
// and the parameter block; the user is also added to the description for the logs and the reply.
std::vector<std::string> TCoreServer::PushCommand(const std::string& Name, std::int64_t User,
                                                  const TBufferProtocol& Params,
                                                  const std::string& Description) {
  TBufferProtocol Message(64);
  Message.WriteBoolean(true);
  Message.WriteByte(0);  // from the Core service itself
  Message.WriteInt64(User);
  Message.WriteString(Name);
  Message.WriteBlock(Params, true);
  return {Push(Content(Message), Description + ", user " + std::to_string(User), true)};
}

}  // namespace pelmar::coreservice
