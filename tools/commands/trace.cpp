// fpsensor trace: look at a recorded trace, or check it, without loading the library: a user
// reads what the sensor did before sending the trace to anyone.
#include <cstdio>

#include "tools/cli.h"
#include "tools/exit_status.h"
#include "trace/trace_format.h"

namespace fpsensor::tool {
namespace {

constexpr char kHelp[] =
    "  show FILE   one line a call: time, thread, request, value and index, lengths, result;\n"
    "              frames summarised, stored strings in full\n"
    "  check FILE  validates the trace: header, version, every record's lengths and checksum\n"
    "Exit status 65 when the trace is truncated, corrupt or of another version.\n";

// RunTraceCommand indexes arguments[0] and arguments[1] without looking, so this must have passed
// first. The command's own name is not among the arguments: "trace show a.trc" arrives as the two
// entries "show" and "a.trc".
bool Check(Options& o, std::string* error) {
  if (o.arguments.size() != 2 || (o.arguments[0] != "show" && o.arguments[0] != "check")) {
    *error = "trace takes \"show FILE\" or \"check FILE\"";
    return false;
  }
  return true;
}

// Never called: the trace commands need no sensor (see RunTraceCommand).
int Unused(const Options& /*o*/, ISensor& /*sensor*/) {
  return kExitUsage;
}

}  // namespace

int RunTraceCommand(const Options& o) {
  const std::string& path = o.arguments[1];
  // The file is parsed as a whole before anything is printed, so a trace refused for a late record
  // gives the message and no partial listing.
  const trace::ParseResult loaded = trace::LoadTraceFile(path);
  if (!loaded.ok) {
    std::fprintf(stderr, "fpsensor: trace %s refused: %s\n", path.c_str(), loaded.error.c_str());
    return kExitData;
  }
  unsigned long long calls = 0;
  unsigned long long threads = 0;
  for (const trace::Record& r : loaded.records) {
    if (o.arguments[0] == "show") {
      if (r.kind == trace::Kind::kNote) {
        std::printf("          %s\n", trace::DescribeRecord(r).c_str());
      } else {
        // The count is raised after the printing, hence the + 1. Notes take no number: a call, a
        // note and a call print as #1, an unnumbered line and #2.
        std::printf("#%-6llu %s\n", calls + 1, trace::DescribeRecord(r).c_str());
      }
    }
    calls += r.kind != trace::Kind::kNote ? 1 : 0;
    // The highest thread number serves as the thread count: records from threads 1, 2 and 1 give
    // 2, and a trace without records gives 0.
    threads = r.thread > threads ? r.thread : threads;
  }
  std::printf("%s: a valid trace of %llu calls from %llu threads\n", path.c_str(), calls, threads);
  return kExitOk;
}

// Run in main.cpp knows this command by its address and branches to RunTraceCommand before it
// makes a Host.
const Command kTraceCommand = {"trace",
                               "show or check a recorded trace",
                               "trace show|check FILE",
                               kHelp,
                               {},
                               NoDefaults,
                               NoOptions,
                               Check,
                               false,
                               Unused};

}  // namespace fpsensor::tool
