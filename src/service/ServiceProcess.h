// The service host's process state: what the process has once, whoever runs in it. The program
// entry and the service application's start-up fill it in; the console writer, the service
// objects and the application read it through ServiceProcess(). Nothing here owns an object of
// the service host: the links point at objects whose owners are named beside them.
//
// A test that needs a fresh world makes a TServiceProcessScope instead of resetting fields.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pelmar {

class TDDService;
class TEventLogSink;
class TServiceApplication;
class TSystemdControl;

struct TServiceProcess {
  // The program's arguments, its own name first (FindSwitch), and the DEBUG switch. Set by the
  // start-up before other threads exist.
  std::vector<std::string> CommandLine;
  bool DebugMode = false;
  // The administrator test of IsAdmin; empty: the effective user is root.
  std::function<bool()> AdminTest;

  // The console writer (DDConsole). ConsoleLevel: the highest message level printed (0 errors,
  // 1 outcome lines, 2 progress lines, 3 diagnostic lines). ClosingByWindow: the terminal is
  // being closed, so no closing prompt. IsConsole: the console-program mark, without which
  // nothing is printed. ConsoleInit opens the console on ConsoleOutput and ConsoleInput, which a
  // test sets before it.
  std::atomic<std::uint8_t> ConsoleLevel{1};
  std::atomic<bool> ClosingByWindow{false};
  std::atomic<bool> IsConsole{false};
  int ConsoleOutput = STDOUT_FILENO;
  int ConsoleInput = STDIN_FILENO;
  std::mutex ConsoleLock;                // keeps each line and its colour change together
  std::atomic<bool> ConsoleOpen{false};  // written under ConsoleLock

  // The service application between its start-up and its tear-down; owned by the caller of
  // ServiceApplicationStartup. The console close handler reads it on a thread of its own.
  std::mutex ApplicationLock;
  TServiceApplication* Application = nullptr;  // written under ApplicationLock
  // The stop event: set when the application is destroyed. The close handler waits for it.
  bool ApplicationGone = false;  // guarded by ApplicationLock
  std::condition_variable ApplicationGoneEvent;

  // The service module that ServiceLogInfo, ServiceLogWarning and ServiceLogError write through.
  std::mutex ServiceLogLock;
  TDDService* ServiceLog = nullptr;  // guarded by ServiceLogLock

  // The service framework (DDSvcMgr): the number of TDDService objects, and the state (a
  // TServiceRunState) of the last status report of any service, start-pending at first.
  std::atomic<int> ServiceInstanceCount{0};
  std::atomic<int> LastReportedState{1};

  // The event log and systemd in force: a test's stand-in, or nullptr for the system's.
  std::atomic<TEventLogSink*> EventLog{nullptr};
  std::atomic<TSystemdControl*> Systemd{nullptr};
};

// The process state in force: the process's own, or that of the innermost live scope.
TServiceProcess& ServiceProcess();

// Tests: a fresh process state in force while the object lives; then the previous one is back.
// REQUIRES: made and destroyed while no other thread uses the process state.
class TServiceProcessScope {
 public:
  TServiceProcessScope();
  ~TServiceProcessScope();
  TServiceProcessScope(const TServiceProcessScope&) = delete;
  TServiceProcessScope& operator=(const TServiceProcessScope&) = delete;

  TServiceProcess& operator*() { return FState; }
  TServiceProcess* operator->() { return &FState; }

 private:
  TServiceProcess FState;
  TServiceProcess* FPrevious;
};

}  // namespace pelmar
