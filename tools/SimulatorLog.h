// A simulator's record of what happened (the receiver simulator's, the panel simulator's): one
// line per event, written to the log file (if any) with a single write each, so that a line is
// complete on disk as soon as the event happened, and echoed to standard output for the person
// watching.
//
//   log file:  <unix-time-ms> <EVENT> <details>   1718000000123 ACK 3 1234:E130:01:015 attempts=1
//   output:    <hh:mm:ss.mmm> <EVENT> <details>
#pragma once

#include <string>
#include <utility>

namespace pelmar::sim {

class TEventLog {
 public:
  // Program: the name that starts the lines of Say ("ReceiverSim").
  explicit TEventLog(std::string Program) : FProgram(std::move(Program)) {}
  ~TEventLog();
  TEventLog(const TEventLog&) = delete;
  TEventLog& operator=(const TEventLog&) = delete;

  // Creates or empties File. Raises std::runtime_error with the system's reason.
  void OpenFile(const std::string& File);
  // Events are echoed to standard output unless switched off.
  void SetEcho(bool Value) { FEcho = Value; }

  // One event line.
  void Event(const std::string& Name, const std::string& Details);
  // A line for the person only, on standard output: the program's name, ": " and Text.
  void Say(const std::string& Text);

 private:
  std::string FProgram;
  int FFile = -1;
  bool FEcho = true;
};

}  // namespace pelmar::sim
