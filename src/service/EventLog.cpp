/*
 * Sends event log entries to the systemd journal as separate fields when the journal's socket
 * exists, and otherwise to syslog under a process-wide lock. JournalFields and JournalPriority
 * build what the journal receives, and EventLogSink hands out the process state's sink when one is
 * set, else one static system sink.
 */
#include "EventLog.h"

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <mutex>

#include "ServiceProcess.h"

namespace pelmar {
namespace {

constexpr const char* JournalSocket = "/run/systemd/journal/socket";

TSystemEventLog& SystemSink() {
  static TSystemEventLog Sink;
  return Sink;
}

// syslog has one identifier per process; each entry sets its own under this lock.
std::mutex SyslogLock;

}  // namespace

int JournalPriority(TLogEventType EventType) {
  switch (EventType) {
    case letError:
      return LOG_ERR;
    case letWarning:
      return LOG_WARNING;
    case letAuditSuccess:
      return LOG_NOTICE;
    case letAuditFailure:
      return LOG_WARNING;
    case letInformation:
      break;
  }
  // Any value outside the cases, and letInformation, gives LOG_INFO.
  return LOG_INFO;
}

std::vector<std::string> JournalFields(const TEventLogEntry& Entry) {
  return {
      "MESSAGE=" + Entry.Message,
      "PRIORITY=" + std::to_string(JournalPriority(Entry.EventType)),
      "SYSLOG_IDENTIFIER=" + Entry.Source,
      "PELMAR_CATEGORY=" + std::to_string(Entry.Category),
      "PELMAR_EVENT_ID=" + std::to_string(Entry.ID),
  };
}

void TSystemEventLog::Write(const TEventLogEntry& Entry) {
  if (access(JournalSocket, F_OK) == 0) {
    std::vector<std::string> Fields = JournalFields(Entry);
    // Each iovec points into Fields, which must outlive the send; the send's result is dropped
    // because a sink reports no failure.
    std::vector<iovec> Parts;
    for (std::string& F : Fields)
      Parts.push_back(iovec{F.data(), F.size()});
    sd_journal_sendv(Parts.data(), static_cast<int>(Parts.size()));
    return;
  }
  std::lock_guard Guard(SyslogLock);
  // Opened per entry so that each entry's Source becomes the identifier, then closed before the
  // lock is released.
  openlog(Entry.Source.c_str(), LOG_PID, LOG_DAEMON);
  syslog(JournalPriority(Entry.EventType), "%s", Entry.Message.c_str());
  closelog();
}

TEventLogSink& EventLogSink() {
  TEventLogSink* Sink = ServiceProcess().EventLog.load();
  return Sink != nullptr ? *Sink : SystemSink();
}

}  // namespace pelmar
