/*
 * Answers the running process's identity from Linux calls: its pid, the kernel's thread id and the
 * executable path behind /proc/self/exe. It also hands free heap memory back and raises the
 * open-descriptor limit.
 */
#include "Process.h"

#include <algorithm>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pelmar {

std::uint32_t GetCurrentProcessId() {
  return static_cast<std::uint32_t>(getpid());
}

std::uint32_t GetCurrentThreadId() {
  return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

std::string GetModuleFileName() {
  char Path[4096];
  ssize_t N = readlink("/proc/self/exe", Path, sizeof Path - 1);
  // readlink adds no terminator, so the length it answers bounds the copy; a failure gives an
  // empty path.
  if (N <= 0)
    return {};
  return std::string(Path, static_cast<size_t>(N));
}

std::string ExtractFileName(const std::string& Path) {
  auto Slash = Path.rfind('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

void ReleaseFreeMemory() {
  malloc_trim(0);
}

std::uint64_t RaiseOpenFileLimit(std::uint64_t Wanted) {
  rlimit Limit{};
  // Answers 0 when the limit cannot be read; when setrlimit refuses, the previous limit is
  // answered.
  if (getrlimit(RLIMIT_NOFILE, &Limit) != 0)
    return 0;
  if (Limit.rlim_cur != RLIM_INFINITY && Limit.rlim_cur < Wanted) {
    rlimit Raised = Limit;
    Raised.rlim_cur =
        Limit.rlim_max == RLIM_INFINITY ? Wanted : std::min<rlim_t>(Wanted, Limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &Raised) == 0)
      Limit = Raised;
  }
  return Limit.rlim_cur;
}

}  // namespace pelmar
