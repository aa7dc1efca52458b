// The status socket: the running service answers "PelCIDSvc /STATUS" over a Unix socket under
// /run, reachable by root and the service's user only, and nothing listens on the network.
//
// The socket is "<directory>/status.sock" for the default settings store (/etc/pelmar) and
// "<directory>/status-<hash of the store's directory>.sock" for another, so that tests and a
// second instance on one machine do not collide. The directory is the service's runtime
// directory: systemd's (RUNTIME_DIRECTORY, /run/pelcid for the packaged unit), /run/pelcid for a
// service run as root, $XDG_RUNTIME_DIR/pelcid for one run by another user.
//
// A request is one line, "text", "json" or "metrics"; the answer is the status code on a line of
// its own and then the text, and the connection closes. The server checks the asking process's
// user (root or its own) besides the socket's mode (0600).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <thread>
#include <vector>

namespace pelmar {

// "status.sock" or "status-<16 hex digits>.sock" for the settings store at SettingsRoot.
std::string StatusSocketName(const std::string& SettingsRoot);
// The directories the socket may be in, the service's own first: where the service makes it, and
// where "/STATUS" looks for it.
std::vector<std::string> StatusSocketDirectories();

// Answers a request ("text", "json", "metrics"): the text, and the code in Code.
using TStatusAnswer = std::function<std::string(const std::string& Request, int& Code)>;

// The service's side: a thread that listens on the socket and answers every request through
// Answer, one at a time, each within a second, and runs Periodic every PeriodMs between them.
class TStatusServer {
 public:
  // Makes the socket in the first of StatusSocketDirectories() it can use (making the directory,
  // mode 0755, when it has to) and starts the thread. Raises Exception naming the path and the
  // reason when none can be used.
  TStatusServer(const std::string& SettingsRoot, TStatusAnswer Answer);
  // Stops the thread and removes the socket.
  ~TStatusServer();
  TStatusServer(const TStatusServer&) = delete;
  TStatusServer& operator=(const TStatusServer&) = delete;

  const std::string& Path() const { return FPath; }
  // Runs Job on the server's thread every PeriodMs (0: never); before the thread starts only.
  void SetPeriodic(std::uint32_t PeriodMs, std::function<void()> Job);
  void Start();

 private:
  void Serve();
  void AnswerOne(int Client);

  std::string FPath;
  TStatusAnswer FAnswer;
  std::uint32_t FPeriodMs = 0;
  std::function<void()> FPeriodic;
  int FListener = -1;
  int FWake = -1;  // an eventfd that ends the thread
  std::thread FThread;
};

// "PelCIDSvc /STATUS [--json|--metrics]": asks the service of the settings store at
// SettingsRoot and prints its answer to Out; problems go to Err. Answers the exit code: the
// service's, 3 when no service answers on the socket, 4 when the answer does not come within a
// second, asking is refused, or an argument is not known (then with the usage).
int RunStatusCommand(const std::string& SettingsRoot, const std::vector<std::string>& Args,
                     std::ostream& Out, std::ostream& Err);

// Writes Text to Path atomically: a temporary file beside it, flushed to disk, renamed over it;
// mode 0644 (the reader is another user). Raises Exception naming the path and the reason.
void WriteFileAtomically(const std::string& Path, const std::string& Text);

}  // namespace pelmar
