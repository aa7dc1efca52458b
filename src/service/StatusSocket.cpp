/*
 * Makes, serves and queries the status socket, and writes files atomically. The server's
 * constructor takes the first directory of StatusSocketDirectories() where it can make the socket,
 * refuses when a live service already answers there, binds it with mode 0600 and makes an eventfd.
 * Start runs Serve on a thread of its own, which polls the listener and the eventfd, answers one
 * client at a time through AnswerOne and runs the periodic job between clients. The destructor
 * signals the eventfd and joins the thread before closing and unlinking. RunStatusCommand finds
 * the socket by the same name and directories, sends one request line and reads "<code>\n<text>"
 * until the server closes.
 */
#include "StatusSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "Clock.h"
#include "Debug.h"
#include "Exception.h"
#include "Format.h"
#include "SocketUtils.h"

namespace pelmar {

namespace {

// The default store gets the plain name "status.sock"; any other root gets a hashed name.
constexpr const char* DefaultSettingsRoot = "/etc/pelmar";
// The longest a request or an answer may take on the socket (ms).
constexpr int ExchangeMs = 1000;

std::string ErrnoText(int Error) {
  return std::strerror(Error);
}

// FNV-1a, 64 bits: the same text gives the same name on every machine and in every build.
std::uint64_t Hash(const std::string& Text) {
  // The FNV-1a offset basis; each byte is XORed in and then multiplied by the FNV prime.
  std::uint64_t H = 14695981039346656037ull;
  for (unsigned char C : Text) {
    H ^= C;
    H *= 1099511628211ull;
  }
  return H;
}

// Text without a trailing "/" (but "/" stays).
std::string WithoutSlash(std::string Text) {
  // "/etc/pelmar/" becomes "/etc/pelmar", so it still matches the default root; "///" becomes "/".
  while (Text.size() > 1 && Text.back() == '/')
    Text.pop_back();
  return Text;
}

sockaddr_un AddressOf(const std::string& Path) {
  sockaddr_un A{};
  A.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path exactly its size is rejected too; the
  // copy of size + 1 bytes includes that NUL.
  if (Path.size() >= sizeof(A.sun_path))
    throw Exception("The status socket's path is too long: " + Path);
  std::memcpy(A.sun_path, Path.c_str(), Path.size() + 1);
  return A;
}

// A deadline ExchangeMs from now on the process clock, so that tests can move it.
TSocketDeadline ExchangeDeadline() {
  return TSocketDeadline(GetTickCount(), ExchangeMs, TTimeoutRounding::AfterTimeout);
}

// Waits until Fd has Events or the deadline passes; false then.
bool WaitFor(int Fd, short Events, const TSocketDeadline& Deadline) {
  return WaitForSocket(Fd, Events, Deadline, 50) == TSocketWait::Ready;
}

// Sends all of Text before the deadline; false when it could not.
bool SendAll(int Fd, const std::string& Text, const TSocketDeadline& Deadline) {
  std::size_t Sent = 0;
  while (Sent < Text.size()) {
    if (!WaitFor(Fd, POLLOUT, Deadline))
      return false;
    // MSG_NOSIGNAL makes a peer that has closed give EPIPE instead of a SIGPIPE that would end the
    // process; EINTR and EAGAIN go round the loop to wait again.
    const ssize_t N = ::send(Fd, Text.data() + Sent, Text.size() - Sent, MSG_NOSIGNAL);
    if (N < 0 && errno != EINTR && errno != EAGAIN)
      return false;
    if (N > 0)
      Sent += static_cast<std::size_t>(N);
  }
  return true;
}

// Reads until the peer closes, a line feed when ToLine, Limit bytes or the deadline; false for
// the deadline or an error.
bool Receive(int Fd, std::string& Text, bool ToLine, std::size_t Limit,
             const TSocketDeadline& Deadline) {
  char Buffer[4096];
  // Limit is checked only before each read, and one read can add up to 4096 bytes, so Text may
  // pass Limit by up to 4095 bytes.
  while (Text.size() < Limit) {
    // Checked before waiting, so a line that has already fully arrived returns without another
    // poll.
    if (ToLine && Text.find('\n') != std::string::npos)
      return true;
    if (!WaitFor(Fd, POLLIN, Deadline))
      return false;
    const ssize_t N = ::recv(Fd, Buffer, sizeof(Buffer), MSG_DONTWAIT);
    // The peer closed; this counts as success even when no line feed came.
    if (N == 0)
      return true;
    if (N < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return false;
    }
    Text.append(Buffer, static_cast<std::size_t>(N));
  }
  return true;
}

std::string UserName(uid_t Uid) {
  if (const passwd* P = ::getpwuid(Uid))
    return P->pw_name;
  // Without a passwd entry the numeric user id is used.
  return std::to_string(Uid);
}

}  // namespace

std::string StatusSocketName(const std::string& SettingsRoot) {
  // "", "/etc/pelmar" and "/etc/pelmar/" all give "status.sock".
  const std::string Root = WithoutSlash(SettingsRoot.empty() ? DefaultSettingsRoot : SettingsRoot);
  if (Root == DefaultSettingsRoot)
    return "status.sock";
  static const char* const Digits = "0123456789abcdef";
  std::string Name = "status-";
  const std::uint64_t H = Hash(Root);
  // Sixteen hex digits, most significant nibble first: Shift runs 60, 56, ... 0.
  for (int Shift = 60; Shift >= 0; Shift -= 4)
    Name += Digits[(H >> Shift) & 0xF];
  return Name + ".sock";
}

std::vector<std::string> StatusSocketDirectories() {
  std::vector<std::string> Dirs;
  if (const char* Runtime = std::getenv("RUNTIME_DIRECTORY"); Runtime != nullptr && *Runtime) {
    // systemd may name several, separated by ":"; the service's is the first.
    const std::string All = Runtime;
    // Without a ":", find gives npos and substr takes the whole value.
    Dirs.push_back(All.substr(0, All.find(':')));
  }
  // /run/pelcid is always listed; the XDG directory comes last and only when that variable is set
  // and not empty.
  Dirs.push_back("/run/pelcid");
  if (const char* User = std::getenv("XDG_RUNTIME_DIR"); User != nullptr && *User)
    Dirs.push_back(WithoutSlash(User) + "/pelcid");
  return Dirs;
}

// ---------------------------------------------------------------------------------------------
// The server

TStatusServer::TStatusServer(const std::string& SettingsRoot, TStatusAnswer Answer)
    : FAnswer(std::move(Answer)) {
  const std::string Name = StatusSocketName(SettingsRoot);
  std::string Problems;
  for (const std::string& Dir : StatusSocketDirectories()) {
    // A directory that cannot be made is noted in Problems and the next one is tried.
    if (::mkdir(Dir.c_str(), 0755) != 0 && errno != EEXIST) {
      Problems += Format("; %s: %s", Dir, ErrnoText(errno));
      continue;
    }
    const std::string Path = Dir + "/" + Name;
    const int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (Fd < 0)
      throw Exception("The status socket cannot be made: " + ErrnoText(errno));
    const sockaddr_un A = AddressOf(Path);
    // A socket left by a service that died is replaced; a running one answers: then this is a
    // second instance on the same settings, which must not take the first one's socket.
    const int Probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A blocking connect that succeeds means a listener is alive; a file left by a dead service
    // gives ECONNREFUSED, so it is unlinked and replaced.
    const bool Taken =
        Probe >= 0 && ::connect(Probe, reinterpret_cast<const sockaddr*>(&A), sizeof(A)) == 0;
    if (Probe >= 0)
      ::close(Probe);
    if (Taken) {
      ::close(Fd);
      throw Exception("Another service of the same settings answers on " + Path);
    }
    ::unlink(Path.c_str());
    // Made with mode 0600: root and the service's user only.
    const mode_t Old = ::umask(0177);
    const bool Bound = ::bind(Fd, reinterpret_cast<const sockaddr*>(&A), sizeof(A)) == 0;
    // Saved at once, so that the reason reported is bind's even after the umask call.
    const int BindError = errno;
    ::umask(Old);
    if (!Bound || ::listen(Fd, 16) != 0) {
      Problems += Format("; %s: %s", Path, ErrnoText(Bound ? errno : BindError));
      ::close(Fd);
      continue;
    }
    // The first directory that works wins; the loop stops there.
    FListener = Fd;
    FPath = Path;
    break;
  }
  // Every directory failed: the message lists each one as "; <path>: <reason>".
  if (FListener < 0)
    throw Exception("The status socket cannot be made" + Problems);
  // When the eventfd fails, the socket file that was just bound is removed before throwing.
  FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWake < 0) {
    const int Error = errno;
    ::close(FListener);
    ::unlink(FPath.c_str());
    throw Exception("The status socket's thread cannot be woken: " + ErrnoText(Error));
  }
}

TStatusServer::~TStatusServer() {
  // Joinable only after Start. Writing 1 makes FWake readable, so Serve returns; the join comes
  // before the closes, so the thread never polls closed descriptors.
  if (FThread.joinable()) {
    const std::uint64_t One = 1;
    (void)!::write(FWake, &One, sizeof(One));
    FThread.join();
  }
  ::close(FListener);
  ::close(FWake);
  ::unlink(FPath.c_str());
}

// Takes no lock: Serve reads these fields on its own thread.
void TStatusServer::SetPeriodic(std::uint32_t PeriodMs, std::function<void()> Job) {
  FPeriodMs = PeriodMs;
  FPeriodic = std::move(Job);
}

void TStatusServer::Start() {
  FThread = std::thread([this] { Serve(); });
}

void TStatusServer::Serve() {
  using Clock = std::chrono::steady_clock;
  // The first job runs one period after the thread starts, not at once.
  auto NextJob = Clock::now() + std::chrono::milliseconds(FPeriodMs);
  for (;;) {
    pollfd P[2] = {{FListener, POLLIN, 0}, {FWake, POLLIN, 0}};
    // With no job, poll waits forever (-1); otherwise it waits for the time left until NextJob,
    // never below 0. With a 5000 ms period and 1200 ms elapsed, Timeout is 3800.
    const int Timeout =
        FPeriodic && FPeriodMs > 0
            ? static_cast<int>(std::max<std::int64_t>(
                  0, std::chrono::duration_cast<std::chrono::milliseconds>(NextJob - Clock::now())
                         .count()))
            : -1;
    const int R = ::poll(P, 2, Timeout);
    // On EINTR the loop polls again.
    if (R < 0 && errno != EINTR) {
      DebugLog("The status socket's wait failed: " + ErrnoText(errno));
      return;
    }
    // The wake is checked before the listener, so a client still waiting at shutdown is not
    // answered.
    if ((P[1].revents & POLLIN) != 0)
      return;
    if ((P[0].revents & POLLIN) != 0) {
      const int Client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (Client >= 0) {
        // One client at a time: a slow client holds the thread for up to about a second
        // (ExchangeMs) before the next client or job.
        AnswerOne(Client);
        ::close(Client);
      }
    }
    // The job waits until any client has been answered. The next run is timed from when this one
    // ends, so late runs do not pile up.
    if (FPeriodic && FPeriodMs > 0 && Clock::now() >= NextJob) {
      try {
        FPeriodic();
      } catch (const std::exception& E) {
        DebugLog(std::string("The status socket's periodic job failed: ") + E.what());
      }
      NextJob = Clock::now() + std::chrono::milliseconds(FPeriodMs);
    }
  }
}

void TStatusServer::AnswerOne(int Client) {
  const TSocketDeadline Deadline = ExchangeDeadline();
  ucred Peer{};
  socklen_t Length = sizeof(Peer);
  // The connecting process's user id; any user other than root or the service's own user gets code
  // 4 and a "refused:" text, which RunStatusCommand reports on Err.
  if (::getsockopt(Client, SOL_SOCKET, SO_PEERCRED, &Peer, &Length) != 0 ||
      (Peer.uid != 0 && Peer.uid != ::geteuid())) {
    SendAll(Client,
            Format("4\nrefused: only root and the service's user (%s) may ask\n",
                   UserName(::geteuid())),
            Deadline);
    return;
  }
  std::string Request;
  // A request longer than 64 bytes or with no line feed before the deadline is dropped without an
  // answer.
  if (!Receive(Client, Request, true, 64, Deadline))
    return;
  // Only the first line counts; without a line feed, find gives npos and the whole text is kept.
  Request = Request.substr(0, Request.find('\n'));
  // 4 stays the code when Answer does not set one.
  int Code = 4;
  std::string Text;
  try {
    Text = FAnswer(Request, Code);
  } catch (const std::exception& E) {
    Code = 4;
    Text = std::string("the status could not be made: ") + E.what() + "\n";
  }
  SendAll(Client, Format("%d\n", Code) + Text, Deadline);
}

// ---------------------------------------------------------------------------------------------
// The command

int RunStatusCommand(const std::string& SettingsRoot, const std::vector<std::string>& Args,
                     std::ostream& Out, std::ostream& Err) {
  std::string Request = "text";
  // Only one of the two flags is allowed: "--json --json" fails because Request is no longer
  // "text".
  for (const std::string& Arg : Args) {
    if (Arg == "--json" && Request == "text") {
      Request = "json";
    } else if (Arg == "--metrics" && Request == "text") {
      Request = "metrics";
    } else {
      Err << "PelCIDSvc /STATUS: unexpected argument \"" << Arg
          << "\"\nusage: PelCIDSvc /STATUS [--json | --metrics]\n";
      return 4;
    }
  }
  const std::string Name = StatusSocketName(SettingsRoot);
  std::string Path;
  for (const std::string& Dir : StatusSocketDirectories()) {
    struct stat S {};
    const std::string Candidate = Dir + "/" + Name;
    // Searched in the server's order, so the first directory that holds a socket is the one used.
    if (::stat(Candidate.c_str(), &S) == 0 && S_ISSOCK(S.st_mode)) {
      Path = Candidate;
      break;
    }
    // A directory that cannot be searched stops the search with a refusal, not "not running".
    if (errno == EACCES) {
      Err << "PelCIDSvc /STATUS: " << Candidate << ": " << ErrnoText(EACCES)
          << ": only root and the service's user may ask\n";
      return 4;
    }
  }
  if (Path.empty()) {
    Out << "PelCIDSvc: not running (no status socket " << Name << " in "
        << StatusSocketDirectories().front() << ")\n";
    return 3;
  }
  const int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) {
    Err << "PelCIDSvc /STATUS: " << ErrnoText(errno) << "\n";
    return 4;
  }
  // Closes Fd on every return below.
  struct TCloser {
    int Fd;
    ~TCloser() { ::close(Fd); }
  } Closer{Fd};
  const sockaddr_un A = AddressOf(Path);
  if (::connect(Fd, reinterpret_cast<const sockaddr*>(&A), sizeof(A)) != 0) {
    const int Error = errno;
    // ECONNREFUSED: the file remains but nothing listens, as after a crash; ENOENT: the file was
    // removed between the stat and the connect.
    if (Error == ECONNREFUSED || Error == ENOENT) {
      Out << "PelCIDSvc: not running (nothing answers on " << Path << ")\n";
      return 3;
    }
    if (Error == EACCES || Error == EPERM) {
      struct stat S {};
      // Names the socket file's owner, or "?" when the stat fails.
      const std::string Owner = ::stat(Path.c_str(), &S) == 0 ? UserName(S.st_uid) : "?";
      Err << "PelCIDSvc /STATUS: " << Path << ": " << ErrnoText(Error)
          << ": only root and the service's user (" << Owner << ") may ask\n";
      return 4;
    }
    Err << "PelCIDSvc /STATUS: " << Path << ": " << ErrnoText(Error) << "\n";
    return 4;
  }
  const TSocketDeadline Deadline = ExchangeDeadline();
  std::string Answer;
  if (!SendAll(Fd, Request + "\n", Deadline) ||
      !Receive(Fd, Answer, false, 16 * 1024 * 1024, Deadline)) {
    Err << "PelCIDSvc /STATUS: the service did not answer within 1 s\n";
    return 4;
  }
  const std::size_t Line = Answer.find('\n');
  char* End = nullptr;
  const long Code = Line == std::string::npos ? -1 : std::strtol(Answer.c_str(), &End, 10);
  // The code must run up to the first line feed and fit an exit code (0 to 255): "3\nstopped\n"
  // gives 3, while "x\n" or "3 \n" cannot be read.
  if (Line == std::string::npos || End != Answer.c_str() + Line || Code < 0 || Code > 255) {
    Err << "PelCIDSvc /STATUS: the service's answer cannot be read\n";
    return 4;
  }
  const std::string Text = Answer.substr(Line + 1);
  // A refusal goes to Err with exit code 4, whatever code came with it.
  if (Text.rfind("refused: ", 0) == 0) {
    Err << "PelCIDSvc /STATUS: " << Text;
    return 4;
  }
  Out << Text;
  return static_cast<int>(Code);
}

void WriteFileAtomically(const std::string& Path, const std::string& Text) {
  // The process id in the name keeps two processes writing the same path from sharing a temporary
  // file.
  const std::string Temporary = Path + Format(".tmp.%d", static_cast<int>(::getpid()));
  const int Fd = ::open(Temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0)
    throw Exception(Format("%s cannot be written: %s", Path, ErrnoText(errno)));
  // O_CREAT's mode is masked by the umask and does not change a file that already exists, so 0644
  // is set explicitly.
  bool Ok = ::fchmod(Fd, 0644) == 0;
  std::size_t Written = 0;
  while (Ok && Written < Text.size()) {
    const ssize_t N = ::write(Fd, Text.data() + Written, Text.size() - Written);
    if (N < 0 && errno == EINTR)
      continue;
    // A write of 0 bytes counts as a failure, which ends the loop.
    Ok = N > 0;
    if (Ok)
      Written += static_cast<std::size_t>(N);
  }
  Ok = Ok && ::fsync(Fd) == 0;
  // Saved before close, so the reason reported is the write's or the fsync's.
  const int Error = errno;
  ::close(Fd);
  // The rename comes only after the fsync, so Path holds either the old contents or all of the new
  // ones; on failure the temporary file is removed.
  if (!Ok || ::rename(Temporary.c_str(), Path.c_str()) != 0) {
    const int Failure = Ok ? errno : Error;
    ::unlink(Temporary.c_str());
    throw Exception(Format("%s cannot be written: %s", Path, ErrnoText(Failure)));
  }
}

}  // namespace pelmar
