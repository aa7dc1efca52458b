// The event log's journal fields and the replaceable sink.
#include "EventLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EventLogRecorder.h"

namespace pelmar {
namespace {

// Each event type maps to one journal priority. The fields always come out in this order: message,
// priority, identifier taken from the entry's source, then category and event ID as decimal text.
TEST(EventLogTest, JournalFieldsCarryTextPrioritySourceCategoryAndId) {
  struct TCase {
    TLogEventType Type;
    const char* Priority;
  } Cases[] = {
      {letError, "PRIORITY=3"},        {letWarning, "PRIORITY=4"},
      {letInformation, "PRIORITY=6"},  {letAuditSuccess, "PRIORITY=5"},
      {letAuditFailure, "PRIORITY=4"},
  };
  // Every case builds the same entry with category 2 and event ID 17, so only the PRIORITY field
  // may differ between cases. The streamed type names the failing case.
  for (const TCase& C : Cases) {
    TEventLogEntry Entry{"PelCID", C.Type, 2, 17, "Channel 3 offline"};
    EXPECT_EQ((std::vector<std::string>{"MESSAGE=Channel 3 offline", C.Priority,
                                        "SYSLOG_IDENTIFIER=PelCID", "PELMAR_CATEGORY=2",
                                        "PELMAR_EVENT_ID=17"}),
              JournalFields(Entry))
        << "type " << C.Type;
  }
}

TEST(EventLogTest, MessagesKeepTheirLineBreaks) {
  // The CR LF inside the text passes into the MESSAGE field unchanged, and JournalFields puts that
  // field first.
  TEventLogEntry Entry{"PelCIDSvc", letError, 1, 0, "Unhandled exception!\r\nClass: E"};
  EXPECT_EQ("MESSAGE=Unhandled exception!\r\nClass: E", JournalFields(Entry).front());
}

TEST(EventLogTest, AnInstalledSinkTakesTheEntriesUntilItGoes) {
  // System records the sink in place before any recorder, so the end can check that it is restored
  // once both recorders are gone.
  TEventLogSink* System = &EventLogSink();
  {
    test::TEventLogRecorder Recorder;
    EXPECT_EQ(&Recorder, &EventLogSink());
    {
      // Sinks nest like a stack. Constructing a recorder installs it, and destroying it puts back
      // whichever sink was current when it was made.
      test::TEventLogRecorder Inner;
      EXPECT_EQ(&Inner, &EventLogSink());
    }
    EXPECT_EQ(&Recorder, &EventLogSink()) << "the one installed before is back";
    EventLogSink().Write(TEventLogEntry{"Src", letWarning, 2, 0, "careful"});
    ASSERT_EQ(1u, Recorder.Entries().size());
    EXPECT_EQ("Src", Recorder.Entries()[0].Source);
    EXPECT_EQ(letWarning, Recorder.Entries()[0].EventType);
  }
  EXPECT_EQ(System, &EventLogSink());
}

}  // namespace
}  // namespace pelmar
