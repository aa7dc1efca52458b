// The program's one service module, "PelCID": its work is to make the service main module and
// run it until the service is asked to stop. The settings it hands to the main module are asked
// for when the work starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "DDSvcMgr.h"
#include "ServiceMain.h"
#include "ServiceStatus.h"
#include "StatusSocket.h"

namespace pelmar {

// The system user the packaged service runs as, and the directory of its own data (an embedded
// database), /var/lib/<ServiceStateDirectory>.
inline constexpr const char* ServiceUserName = "pelcid";
inline constexpr const char* ServiceStateDirectory = "pelmar-contactid";
// The watchdog period of the unit: longer than the longest legitimate pause of the worker's loop,
// a database connect to a server that does not answer (the Firebird client gives up after its
// ConnectionTimeout, 180 s by default; the kernel's SYN retries end after about 127 s).
inline constexpr std::uint32_t ServiceWatchdogSec = 240;

// The settings of the service as they stand now (the program's settings object answers).
using TServiceSettingsSource = std::function<TServiceSettings()>;

class TPelCID : public TDDService {
 public:
  // Settings: asked when the work starts; without it the main module gets the defaults. The
  // unit runs the service as ServiceUserName, sandboxed, when that user exists.
  explicit TPelCID(TServiceSettingsSource Settings = nullptr);
  ~TPelCID() override;

  // Makes the unit run the service as ServiceUserName, a member of "dialout" for the serial
  // ports, under systemd's sandbox: only the settings store and the state directory writable,
  // no capabilities, Internet and local sockets only, the system calls of system services.
  void RunAsServiceUser();

  // The OnExecute handler; on the worker thread.
  void ServiceExecute(TDDService& Sender);

  // The service main module while ServiceExecute runs; nullptr otherwise.
  TDataModule1* DataModule1() const { return FDataModule1.load(); }
  // What /STATUS reports, and the socket it asks on (null until the first run, or when it could
  // not be made).
  TStatusBoard& Status() { return FStatus; }
  const TStatusServer* StatusServer() const { return FStatusServer.get(); }

 private:
  // The main module's view of this service: requests, the stop flag and the event log.
  class THostLink : public TServiceHostLink {
   public:
    explicit THostLink(TDDService& Service);
    void ServeRequests() override;
    bool Terminated() const override;
    void LogInfo(const std::string& Text) override;
    void LogWarning(const std::string& Text) override;
    void LogError(const std::string& Text) override;
    void SetStatusText(const std::string& Text) override;

   private:
    TDDService& FService;
    TWatchdogPing FWatchdog;
    // Test builds (PELMAR_TEST_HOOKS) take it from $PELMAR_TEST_HANG: once the file exists,
    // the loop stops as in a deadlock. Empty otherwise.
    std::string FHangFile;
  };

  // Makes the status socket (and the metrics file's writer) for FSettings; a failure is said in
  // the journal and the service goes on without it.
  void StartStatusServer();

  TServiceSettingsSource FSettingsSource;
  THostLink FHostLink;
  TServiceSettings FSettings;
  // The status outlives the main modules of successive runs; the socket's thread reads it, so it
  // goes first.
  TStatusBoard FStatus;
  std::unique_ptr<TStatusServer> FStatusServer;
  std::string FMetricsProblem;  // the last failure to write the metrics file (socket thread)
  std::atomic<TDataModule1*> FDataModule1{nullptr};  // owned by ServiceExecute while it runs
};

}  // namespace pelmar
