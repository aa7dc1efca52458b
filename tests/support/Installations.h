// Installation files of the development Core service that several tests and the fuzz seeds use.
#pragma once

namespace pelmar::test {

// A small station: one TCP channel, two accounts, a group and three zones.
extern const char* const SmallInstallation;
// Every field the file knows, on every kind of object it takes.
extern const char* const FullInstallation;

}  // namespace pelmar::test
