// The simulator program's files: the script of answers it reads and the log of
// requests it writes.
//
// Script file, one JSON object:
//   {
//     "/api/2/users/me": [ {"status": 503}, {"status": 200, "body": {"tenant_id": "t"}} ],
//     "defaults": { "/api/infra_manager/v1/accounts:failover": {"status": 202} }
//   }
// Every member named by a path holds the answers scripted for that path, used
// once each in order; "defaults" replaces paths' default answers. An answer:
//   "status"   integer, 200 when absent
//   "reason"   reason phrase; absent: the standard one
//   "headers"  {"Name": "value", ...} or [["Name", "value"], ...] (repeats allowed)
//   "body"     text sent as it is, or any other JSON value sent as compact JSON
//   "gzip"     true: the body is sent gzip-compressed with Content-Encoding gzip
//   "delay_ms" wait before answering
//   "drop"     true: close the connection without answering
// Unknown members are refused, so that a misspelt one cannot pass unnoticed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "sim/mock-storage-manager.h"

namespace sim {

struct SimulatorScript {
    std::vector<std::pair<std::string, std::vector<ScriptedAnswer>>> scripted;
    std::vector<std::pair<std::string, ScriptedAnswer>> defaults;
};

// Reads a script file's text. Returns an error naming the offending member
// when the text is not JSON or does not have the form above.
Result<SimulatorScript> parseScript(std::string_view text);

// Scripts the answers and replaces the defaults of script in simulator.
void applyScript(const SimulatorScript& script, MockStorageManager& simulator);

// One line of the request log, without line end: {"method": ..., "target": ...,
// "headers": [[name, value], ...], "body": ...}. Bytes of the body that are not
// UTF-8 are written as U+FFFD.
std::string requestLogLine(const RecordedRequest& request);

}  // namespace sim
