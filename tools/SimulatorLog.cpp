/*
 * Writes event lines to an optional log file and echoes them to standard output. File lines carry
 * Unix milliseconds and echoed lines carry the local time, both taken from the same instant. Say
 * writes plain, program-named lines to standard output only.
 */
#include "SimulatorLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace pelmar::sim {

namespace {

// Writes all of Text, going on after interruptions; a failing log cannot stop the simulation.
void WriteAll(int Fd, const std::string& Text) {
  // Continues after partial writes and interruptions; an error or a zero-byte write drops the rest
  // of the line silently.
  std::size_t Done = 0;
  while (Done < Text.size()) {
    ssize_t N = write(Fd, Text.data() + Done, Text.size() - Done);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      return;
    Done += static_cast<std::size_t>(N);
  }
}

}  // namespace

TEventLog::~TEventLog() {
  if (FFile >= 0)
    close(FFile);
}

void TEventLog::OpenFile(const std::string& File) {
  // O_APPEND together with one write per line keeps each line whole. The new file is opened before
  // the old one is closed, so a failed open keeps the old log.
  int Fd = open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (Fd < 0)
    throw std::runtime_error("cannot write " + File + ": " + std::strerror(errno));
  if (FFile >= 0)
    close(FFile);
  FFile = Fd;
}

void TEventLog::Event(const std::string& Name, const std::string& Details) {
  // Nothing is formatted when the line would go nowhere.
  if (FFile < 0 && !FEcho)
    return;
  auto Now = std::chrono::system_clock::now();
  auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now.time_since_epoch()).count();
  std::string Rest = Name + (Details.empty() ? "" : " " + Details) + "\n";
  if (FFile >= 0)
    WriteAll(FFile, std::to_string(Ms) + " " + Rest);
  if (!FEcho)
    return;
  std::time_t Seconds = static_cast<std::time_t>(Ms / 1000);
  std::tm Local{};
  // localtime_r fills Local without a shared static buffer.
  localtime_r(&Seconds, &Local);
  char Stamp[32];
  // Milliseconds 1718000000123 give the suffix ".123" after the local hour, minute and second.
  std::snprintf(Stamp, sizeof Stamp, "%02d:%02d:%02d.%03d ", Local.tm_hour, Local.tm_min,
                Local.tm_sec, static_cast<int>(Ms % 1000));
  std::fputs((Stamp + Rest).c_str(), stdout);
  std::fflush(stdout);
}

void TEventLog::Say(const std::string& Text) {
  std::fputs((FProgram + ": " + Text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace pelmar::sim
