#include "NTService.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "DDSvcApplication.h"
#include "Debug.h"
#include "Exception.h"

namespace pelmar {

TPelCID::TPelCID(TServiceSettingsSource Settings)
    : FSettingsSource(std::move(Settings)), FHostLink(*this) {
  SetName("PelCID");
  SetServiceName("PelCID");
  SetDisplayName("Pelmar ContactID Service");
  SetDescription("Pelmar system module for ContactID");
  SetAllowPause(false);
  TServiceLogOptions Options = LogOptions();
  Options.EventLogName = "PelMar";
  Options.MessagesLibrary = "PelMarMessages.dll";
  SetLogOptions(Options);
  // A failed or hung service comes back by itself: every acknowledged report is in the database
  // before its acknowledgement, so a kill loses nothing.
  SetFailureActions({TFailureAction(faRestart, 2000)});
  TFailureOptions Failure;
  Failure.NonCrashFailures = true;
  SetFailureOptions(Failure);
  TServiceUnitOptions Unit;
  Unit.Documentation = "man:PelCIDSvc(8)";
  Unit.WatchdogSec = ServiceWatchdogSec;
  SetUnitOptions(Unit);
  if (getpwnam(ServiceUserName) != nullptr)
    RunAsServiceUser();
  SetOnExecute([this](TDDService& Sender) { ServiceExecute(Sender); });
  // "systemctl reload" (SIGHUP): the channels' encryption keys are read again. Served by the
  // worker's loop, so the main module is the one running.
  SetOnParamChange([this](TDDService& /*Sender*/) {
    if (TDataModule1* Module = DataModule1())
      Module->ReloadChannelKeys();
  });
}

void TPelCID::RunAsServiceUser() {
  SetServiceStartName(ServiceUserName);
  TServiceUnitOptions Unit = UnitOptions();
  Unit.SupplementaryGroups = {"dialout"};
  Unit.Sandbox = {
      "NoNewPrivileges=yes",
      "ProtectSystem=strict",
      "ProtectHome=yes",
      "PrivateTmp=yes",
      "PrivateMounts=yes",
      // Serial receivers: on-board ports, USB adapters and modems; others by a drop-in.
      "DevicePolicy=closed",
      "DeviceAllow=char-ttyS rw",
      "DeviceAllow=char-ttyUSB rw",
      "DeviceAllow=char-ttyACM rw",
      // The settings store is rewritten when an older layout is brought up to date.
      "ReadWritePaths=-/etc/pelmar",
      // The metrics for node-exporter's textfile collector, when that is installed.
      "ReadWritePaths=-/var/lib/prometheus/node-exporter",
      // The status socket of PelCIDSvc /STATUS: /run/pelcid/status.sock, mode 0600.
      "RuntimeDirectory=pelcid",
      "RuntimeDirectoryMode=0755",
      std::string("StateDirectory=") + ServiceStateDirectory,
      "UMask=0077",
      "CapabilityBoundingSet=",
      "AmbientCapabilities=",
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
      "RestrictNamespaces=yes",
      "RestrictRealtime=yes",
      "RestrictSUIDSGID=yes",
      "LockPersonality=yes",
      "MemoryDenyWriteExecute=yes",
      "RemoveIPC=yes",
      "ProtectKernelTunables=yes",
      "ProtectKernelModules=yes",
      "ProtectKernelLogs=yes",
      "ProtectControlGroups=yes",
      "ProtectClock=yes",
      "ProtectHostname=yes",
      "ProtectProc=invisible",
      "SystemCallArchitectures=native",
      "SystemCallFilter=@system-service",
      "SystemCallFilter=~@privileged @resources",
      "SystemCallErrorNumber=EPERM",
  };
  SetUnitOptions(Unit);
}

TPelCID::~TPelCID() = default;

void TPelCID::ServiceExecute(TDDService& /*Sender*/) {
  if (FSettingsSource)
    FSettings = FSettingsSource();
  if (!FStatusServer)
    StartStatusServer();
  auto Module = std::make_unique<TDataModule1>(FHostLink, FSettings);
  Module->SetStatus(&FStatus);
  FDataModule1 = Module.get();
  // The module is freed also when its run raises; the worker thread then logs the failure.
  std::exception_ptr Failure;
  try {
    Module->RunService();
  } catch (...) {
    Failure = std::current_exception();
  }
  FDataModule1 = nullptr;
  Module.reset();
  if (Failure)
    std::rethrow_exception(Failure);
}

void TPelCID::StartStatusServer() {
  try {
    auto Server = std::make_unique<TStatusServer>(FSettings.SettingsRoot,
                                                  [this](const std::string& Request, int& Code) {
                                                    const TStatusView View = FStatus.View();
                                                    std::vector<std::string> Reasons;
                                                    Code = StatusCodeOf(View, Reasons);
                                                    if (Request == "json")
                                                      return StatusJson(View);
                                                    if (Request == "metrics")
                                                      return StatusMetrics(View);
                                                    return StatusText(View);
                                                  });
    if (!FSettings.MetricsFile.empty())
      Server->SetPeriodic(FSettings.MetricsInterval * 1000, [this, File = FSettings.MetricsFile] {
        try {
          WriteFileAtomically(File, StatusMetrics(FStatus.View()));
          FMetricsProblem.clear();
        } catch (const std::exception& E) {
          // Said once, not at every interval.
          if (FMetricsProblem != E.what()) {
            FMetricsProblem = E.what();
            ServiceLogWarning(std::string("The metrics are not written: ") + E.what());
          }
        }
      });
    Server->Start();
    DebugLog("Status socket: " + Server->Path());
    FStatusServer = std::move(Server);
  } catch (const std::exception& E) {
    ServiceLogWarning(std::string("PelCIDSvc /STATUS will not answer: ") + E.what());
  }
}

TPelCID::THostLink::THostLink(TDDService& Service) : FService(Service) {
#ifdef PELMAR_TEST_HOOKS
  if (const char* File = std::getenv("PELMAR_TEST_HANG"))
    FHangFile = File;
#endif
}

void TPelCID::THostLink::ServeRequests() {
  FService.ProcessRequests(false);
  // The hang file is removed first, so the service started next runs normally, and the tests
  // see the watchdog kill this one.
  if (!FHangFile.empty() && unlink(FHangFile.c_str()) == 0)
    for (;;)
      pause();
  // The loop is alive as long as it gets here.
  FWatchdog.Cycle();
}

bool TPelCID::THostLink::Terminated() const {
  return FService.Terminated();
}

void TPelCID::THostLink::LogInfo(const std::string& Text) {
  ServiceLogInfo(Text);
}

void TPelCID::THostLink::LogWarning(const std::string& Text) {
  ServiceLogWarning(Text);
}

void TPelCID::THostLink::LogError(const std::string& Text) {
  ServiceLogError(Text);
}

void TPelCID::THostLink::SetStatusText(const std::string& Text) {
  if (int Error = NotifyStatusText(Text); Error != 0)
    DebugLogFmt("STATUS=%s not sent to the service manager: %s", Text, SysErrorMessage(Error));
}

}  // namespace pelmar
