/*
 * Holds two installation files as raw string literals of JSON text, so tests can pass the text on
 * unchanged, for example to StartCore, which writes it into the test's directory for the Core
 * service.
 */
#include "Installations.h"

namespace pelmar::test {

// Groups and zones point at their account through its id (200 or 300), so every object here
// belongs to one of the two accounts; the second account leaves out several fields that the first
// one sets.
const char* const SmallInstallation = R"({
  "service": { "name": "ContactID test", "versionMajor": 1 },
  "channels": [
    { "id": 101, "name": "TCP receiver", "enabled": true, "comType": "tcp",
      "comAddress": "127.0.0.1:10001", "ackEvents": true, "receiverTimeout": 45 }
  ],
  "accounts": [
    { "id": 200, "name": "Shop", "enabled": true, "number": "1234", "testReport": "08:00" },
    { "id": 300, "name": "Store", "number": "12B4", "maintenance": true }
  ],
  "groups": [ { "id": 210, "name": "Sales floor", "account": 200, "number": "01" } ],
  "zones": [
    { "id": 220, "name": "Front door", "account": 200, "number": "001", "zoneType": 7 },
    { "id": 221, "name": "Window", "account": 200, "number": "010" },
    { "id": 320, "name": "Gate", "account": 300, "number": "001" }
  ]
})";

// Values sit at the edges of their widths: 32767 is the largest 16-bit signed value, 2147483647
// and -2147483648 are the ends of the 32-bit signed range, and the two attribute bytes are 255 and
// 0; the description is an explicit null.
const char* const FullInstallation = R"({
  "service": { "name": "ContactID", "description": null, "enabled": true, "versionMajor": 2,
               "versionMinor": 7, "buildDate": "2024-02-29 13:45:10", "infoText": "station 3",
               "infoDate": "2024-03-01", "config": "01 02 AB", "attrFlag": true,
               "attrByte1": 255, "attrByte2": 0 },
  "channels": [ { "id": 101, "name": "Serial", "enabled": false, "comType": "serial",
                  "comAddress": "1/9600-8-N-1", "ackEvents": false, "receiverTimeout": 32767,
                  "description": "by the door" } ],
  "accounts": [ { "id": 200, "number": "ffff", "testReport": "23:59:59", "maintenance": true,
                  "link": 9 } ],
  "groups": [ { "id": 210, "account": 200, "number": "FF", "link": 2147483647 } ],
  "zones": [ { "id": 220, "account": 200, "number": "fff", "zoneType": -2147483648, "link": 3 } ]
})";

}  // namespace pelmar::test
