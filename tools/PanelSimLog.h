// The panel simulator's record of what happened: one line per event, written to the log file (if
// any) with a single write each, so that a line is complete on disk as soon as the event happened,
// and echoed to standard output for the person watching.
//
//   log file:  <unix-time-ms> <EVENT> <panel> <seq> <details>   1718000000123 ACK 1234 0001 ...
//   output:    <hh:mm:ss.mmm> <EVENT> <panel> <seq> <details>
//
// <panel> is the panel's account, <seq> the message's sequence number; "-" where an event has
// none (a connection, the summary).
#pragma once

#include <string>

namespace pelmar::panelsim {

class TEventLog {
 public:
  TEventLog() = default;
  ~TEventLog();
  TEventLog(const TEventLog&) = delete;
  TEventLog& operator=(const TEventLog&) = delete;

  // Creates or empties File. Raises std::runtime_error with the system's reason.
  void OpenFile(const std::string& File);
  // Events are echoed to standard output unless switched off.
  void SetEcho(bool Value) { FEcho = Value; }

  // One event line.
  void Event(const std::string& Name, const std::string& Panel, const std::string& Sequence,
             const std::string& Details);
  // A line for the person only, on standard output: "PanelSim: " and Text.
  void Say(const std::string& Text);

 private:
  int FFile = -1;
  bool FEcho = true;
};

}  // namespace pelmar::panelsim
