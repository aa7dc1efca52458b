/*
 * Runs project programs as children and collects what they print. TToolProcess forks and execs the
 * program over three pipes. Its reader thread splits standard output into FLines, appends standard
 * error to FErrors and finally sets FOutputClosed, all under FLock, notifying FChanged so that
 * WaitLine, WaitExit and Errors can wait. Reap polls waitpid to record the exit code, and the
 * destructor signals, reaps and joins. TControlSocket buffers reply bytes in FIn until an "ok" or
 * "error:" line.
 */
#include "ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Wait.h"

namespace pelmar::test {

using TSteady = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string BuiltToolPath(const std::string& Name) {
  // From a test binary in build/tests this gives build/tests/../tools/Name, normalised to
  // build/tools/Name.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / "tools" / Name)
      .lexically_normal()
      .string();
}

TTempDir::TTempDir() {
  std::string Template = (std::filesystem::temp_directory_path() / "pelmar-test-XXXXXX").string();
  if (mkdtemp(Template.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  FPath = Template;
}

TTempDir::~TTempDir() {
  std::error_code Ignored;
  std::filesystem::remove_all(FPath, Ignored);
}

std::string TTempDir::File(const std::string& Name, const std::string& Content) const {
  std::string Path = (FPath / Name).string();
  if (!Content.empty())
    std::ofstream(Path, std::ios::binary) << Content;
  return Path;
}

std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

TToolProcess::TToolProcess(const std::string& Program, const std::vector<std::string>& Args) {
  std::vector<std::string> All = {Program};
  All.insert(All.end(), Args.begin(), Args.end());
  std::vector<char*> Argv;
  // Argv points into All's strings, which stay alive until execv; execv takes Argv[0] as the
  // program and needs the trailing nullptr.
  for (std::string& A : All)
    Argv.push_back(A.data());
  Argv.push_back(nullptr);

  int In[2], Out[2], Err[2];
  // O_CLOEXEC closes the original pipe descriptors at exec; the dup2 copies do not carry the flag,
  // so the child keeps only its descriptors 0, 1 and 2.
  if (pipe2(In, O_CLOEXEC) != 0 || pipe2(Out, O_CLOEXEC) != 0 || pipe2(Err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  FPid = fork();
  if (FPid == 0) {
    dup2(In[0], STDIN_FILENO);
    dup2(Out[1], STDOUT_FILENO);
    dup2(Err[1], STDERR_FILENO);
    execv(Argv[0], Argv.data());
    // Reached only when execv failed; 127 reports that as the exit code, and _exit skips exit
    // handlers in the forked copy.
    _exit(127);
  }
  // The parent closes the child's ends; otherwise the reader would never see end of file on the
  // output pipes and the destructor's join would not return.
  close(In[0]);
  close(Out[1]);
  close(Err[1]);
  FStdin = In[1];
  FReader = std::thread([this, OutFd = Out[0], ErrFd = Err[0]] { ReadOutput(OutFd, ErrFd); });
}

TToolProcess::~TToolProcess() {
  if (FStdin >= 0)
    close(FStdin);
  // Standard input is closed first; a child not yet reaped then gets SIGTERM, 5 s to end, and
  // SIGKILL after that.
  if (!FExited) {
    kill(FPid, SIGTERM);
    if (!Reap(5s)) {
      kill(FPid, SIGKILL);
      Reap(Patience);
    }
  }
  FReader.join();
}

std::string TToolProcess::WaitLine(const std::string& Text) {
  std::unique_lock<std::mutex> Lock(FLock);
  std::string Found;
  // Rescans every line on each wake-up, so a match printed before the call counts; ends with ""
  // when output closes or Patience expires without one.
  FChanged.wait_for(Lock, Patience, [&] {
    for (const std::string& L : FLines)
      if (L.find(Text) != std::string::npos) {
        Found = L;
        return true;
      }
    return FOutputClosed;
  });
  return Found;
}

std::vector<std::string> TToolProcess::Lines() {
  std::lock_guard<std::mutex> Guard(FLock);
  return FLines;
}

std::uint16_t TToolProcess::Port(const std::string& Text) {
  std::string Line = WaitLine(Text);
  std::size_t Colon = Line.rfind(':');
  return Colon == std::string::npos ? 0
                                    : static_cast<std::uint16_t>(std::stoi(Line.substr(Colon + 1)));
}

int TToolProcess::Stop() {
  if (!FExited)
    kill(FPid, SIGTERM);
  return WaitExit();
}

bool TToolProcess::HasLine(const std::string& Text) {
  for (const std::string& L : Lines())
    if (L.find(Text) != std::string::npos)
      return true;
  return false;
}

std::string TToolProcess::Output() {
  std::string All;
  for (const std::string& L : Lines())
    All += L + "\n";
  return All;
}

void TToolProcess::Signal(int Number) {
  if (!Exited())
    kill(FPid, Number);
}

bool TToolProcess::Exited() {
  if (FExited)
    return true;
  siginfo_t Info{};
  // WNOWAIT leaves the child unreaped for Reap; si_pid stays 0 in the zeroed Info when nothing
  // changed, and an error from waitid also counts as ended.
  return waitid(P_PID, static_cast<id_t>(FPid), &Info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         Info.si_pid != 0;
}

int TToolProcess::WaitExit() {
  if (!FExited && !Reap(Patience))
    return -1;
  // The child's last lines are read before its exit is reported.
  std::unique_lock<std::mutex> Lock(FLock);
  FChanged.wait_for(Lock, Patience, [&] { return FOutputClosed; });
  return FExitCode;
}

std::string TToolProcess::Errors() {
  std::unique_lock<std::mutex> Lock(FLock);
  FChanged.wait_for(Lock, Patience, [&] { return FOutputClosed; });
  return FErrors;
}

bool TToolProcess::WriteStdin(const std::string& Line) {
  std::string Text = Line + "\n";
  return write(FStdin, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
}

bool TToolProcess::Reap(std::chrono::milliseconds Wait) {
  // Checks waitpid every 5 ms; a child killed by SIGTERM (15) is given 128 + 15 = 143.
  return WaitUntil(Wait, 5ms, [this] {
    int Status = 0;
    if (waitpid(FPid, &Status, WNOHANG) != FPid)
      return false;
    FExited = true;
    FExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    return true;
  });
}

void TToolProcess::ReadOutput(int OutFd, int ErrFd) {
  std::string Partial;
  pollfd Fds[2] = {{OutFd, POLLIN, 0}, {ErrFd, POLLIN, 0}};
  while (Fds[0].fd >= 0 || Fds[1].fd >= 0) {
    // An interrupted poll is retried; any other poll error ends the reading, as end of file would.
    if (poll(Fds, 2, -1) < 0 && errno != EINTR)
      break;
    for (pollfd& P : Fds) {
      if (P.fd < 0 || P.revents == 0)
        continue;
      char Buf[4096];
      ssize_t N = read(P.fd, Buf, sizeof Buf);
      // 0 is end of file and a negative count an error; either closes that descriptor, and poll
      // then ignores the entry with fd -1.
      if (N <= 0) {
        close(P.fd);
        P.fd = -1;
        continue;
      }
      std::lock_guard<std::mutex> Guard(FLock);
      if (&P == &Fds[1]) {
        FErrors.append(Buf, static_cast<std::size_t>(N));
        continue;
      }
      Partial.append(Buf, static_cast<std::size_t>(N));
      // Only text ended by a line feed becomes a line; a piece without one waits in Partial for
      // the next read.
      for (std::size_t End; (End = Partial.find('\n')) != std::string::npos;) {
        FLines.push_back(Partial.substr(0, End));
        Partial.erase(0, End + 1);
      }
    }
    FChanged.notify_all();
  }
  std::lock_guard<std::mutex> Guard(FLock);
  // Set under FLock and announced, so every waiter whose predicate checks FOutputClosed wakes.
  FOutputClosed = true;
  FChanged.notify_all();
}

TControlSocket::TControlSocket(const std::string& Path) {
  FFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un A{};
  A.sun_family = AF_UNIX;
  std::strncpy(A.sun_path, Path.c_str(), sizeof A.sun_path - 1);
  // The socket exists once the tool printed its port; connect at once.
  if (connect(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
    throw std::runtime_error("cannot connect to the control socket " + Path);
}

TControlSocket::~TControlSocket() {
  close(FFd);
}

std::vector<std::string> TControlSocket::Command(const std::string& Line) {
  std::string Text = Line + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // test process.
  if (send(FFd, Text.data(), Text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Text.size()))
    return {"error: send failed"};
  std::vector<std::string> Reply;
  for (auto Deadline = TSteady::now() + Patience; TSteady::now() < Deadline;) {
    // FIn keeps bytes across calls, so text received after a final line is read by the next
    // command.
    for (std::size_t End; (End = FIn.find('\n')) != std::string::npos;) {
      Reply.push_back(FIn.substr(0, End));
      FIn.erase(0, End + 1);
      if (Reply.back() == "ok" || Reply.back().rfind("error:", 0) == 0)
        return Reply;
    }
    pollfd P{FFd, POLLIN, 0};
    if (poll(&P, 1, 50) <= 0)
      continue;
    char Buf[4096];
    ssize_t N = recv(FFd, Buf, sizeof Buf, 0);
    // The peer closed or failed; the lines so far come back with "error: no complete reply"
    // appended.
    if (N <= 0)
      break;
    FIn.append(Buf, static_cast<std::size_t>(N));
  }
  Reply.push_back("error: no complete reply");
  return Reply;
}

}  // namespace pelmar::test
