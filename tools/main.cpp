// fpsensor: the command-line host of the sensor library. It uses the library only as any host
// does: CreateISensor, the ISensor slots and DestroyISensor. Each command (tools/commands/) has
// its options, help and run together; this file parses the command line and runs one.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fpsensor.h"
#include "tools/cli.h"
#include "tools/exit_status.h"
#include "tools/host.h"

namespace fpsensor::tool {
namespace {

// The order here is the order in the program's help. The table holds pointers to the command
// objects themselves, because Run and ChangesSettings tell commands apart by address; a copy of a
// command would not be recognised.
constexpr const Command* kCommands[] = {
    &kListCommand, &kInfoCommand, &kCaptureCommand, &kMonitorCommand, &kCalibrateCommand,
    &kSetCommand,  &kGetCommand,  &kStringsCommand, &kTraceCommand,
};

// The options of every command.
constexpr OptionSpec kCommonOptions[] = {
    {"--device", true},     {"--simulate", false},    {"--sim-finger", true},
    {"--sim-frames", true}, {"--settings-dir", true}, {"--system", false},
    {"--record", true},     {"--replay", true},       {"--replay-fast", false},
};

#ifdef _WIN32
constexpr char kCommonHelp[] =
    "Options for every command:\n"
    "  --device N           device index 0 to 9 (default: search the attached devices)\n"
    "  --simulate           use the simulated sensor in fpsensor.dll instead of the driver\n"
    "                       (the same as setting FPSENSOR_SIMULATOR=1)\n"
    "  --sim-finger on|off  simulated sensor: a finger on it or not (default on); implies\n"
    "                       --simulate\n"
    "  --sim-frames DIR     simulated sensor: replay the raw frames in DIR (each file 121344\n"
    "                       bytes, in name order, round and round); implies --simulate\n"
    "  --system             accepted as on Linux; changes nothing here\n"
    "  --help               this text\n"
    "  --version            print the version of the program and of fpsensor.dll\n"
    "Settings are kept in the Windows directory, in the library's settings file, for every\n"
    "user of the machine.\n";
#else
constexpr char kCommonHelp[] =
    "Options for every command:\n"
    "  --device N           device index 0 to 9 (default: search the attached devices)\n"
    "  --simulate           use the library's simulated sensor instead of the attached ones\n"
    "                       (the same as setting FPSENSOR_SIMULATOR=1)\n"
    "  --sim-finger on|off  simulated sensor: a finger on it or not (default on); implies\n"
    "                       --simulate\n"
    "  --sim-frames DIR     simulated sensor: replay the raw frames in DIR (each file 121344\n"
    "                       bytes, in name order, round and round); implies --simulate\n"
    "  --settings-dir DIR   where the settings file lives, for this run (it sets\n"
    "                       FPSENSOR_SETTINGS_DIR, which every host of the library reads;\n"
    "                       default $FPSENSOR_SETTINGS_DIR, else $XDG_STATE_HOME/fpsensor or\n"
    "                       ~/.local/state/fpsensor)\n"
    "  --system             the machine-wide settings file instead (an administrator's:\n"
    "                       sudo fpsensor calibrate --system); its values serve every user\n"
    "                       who has saved none of their own\n"
    "  --help               this text\n"
    "  --version            print the version of the program and of libfpsensor.so\n";
#endif

constexpr char kTraceHelp[] =
    "  --record FILE        write every call to the device into the trace FILE (the same as\n"
    "                       FPSENSOR_RECORD=FILE); it holds the stored strings and the frames\n"
    "  --replay FILE        answer from the trace FILE instead of a device (the same as\n"
    "                       FPSENSOR_SIMULATOR=trace:FILE)\n"
    "  --replay-fast        with --replay: answer at once, not at the recorded pace\n";

constexpr char kExitText[] =
    "Exit status: 0 on success; the library's result code when it reports a failure (54\n"
    "time-out, 55 device not found, ...); 64 bad arguments; 65 trace refused; 69 library not\n"
    "loaded; 74 file or settings not written; 130 interrupted (Ctrl-C). Without a sensor a\n"
    "command fails with 55: the simulated sensor stands in only when asked for.\n";

void PrintProgramHelp() {
  std::printf("Usage: fpsensor [OPTIONS] COMMAND [ARGS]\n\nCommands:\n");
  for (const Command* c : kCommands) {
    std::printf("  %-10s %s\n", c->name, c->summary);
  }
  std::printf("\n%s%s\n%s\"fpsensor COMMAND --help\" describes a command.\n", kCommonHelp,
              kTraceHelp, kExitText);
}

void PrintCommandHelp(const Command& c) {
  // One line for each form of the command.
  std::string_view usage = c.usage;
  const char* lead = "Usage:";
  while (!usage.empty()) {
    // Without a further newline find returns npos, and substr then takes all that is left.
    const std::string_view line = usage.substr(0, usage.find('\n'));
    std::printf("%-6s fpsensor %.*s\n", lead, static_cast<int>(line.size()), line.data());
    // The newline goes with its line, but the last line may have none, and removing more than the
    // view holds is undefined. For "a\nb" the first pass removes 2 characters and the second 1.
    usage.remove_prefix(line.size() < usage.size() ? line.size() + 1 : line.size());
    lead = "";
  }
  std::printf("\n%s.\n", c.summary);
  if (c.help[0] != '\0') {
    std::printf("\n%s", c.help);
  }
  std::printf("\n%s%s\n%s", kCommonHelp, kTraceHelp, kExitText);
}

const Command* FindCommand(std::string_view name) {
  for (const Command* c : kCommands) {
    if (name == c->name) {
      return c;
    }
  }
  return nullptr;
}

// Matches the full name, dashes included, so abbreviated options are not accepted. Returns null
// when nothing matches.
const OptionSpec* FindOption(std::span<const OptionSpec> options, std::string_view name) {
  for (const OptionSpec& s : options) {
    if (name == s.name) {
      return &s;
    }
  }
  return nullptr;
}

// Which command an option belongs to, for the message when it is given to another one.
const Command* OwnerOf(std::string_view name) {
  // The first command in table order wins when several have an option of this name. ParseArguments
  // takes from that one whether a value follows, before it knows which command was given, so
  // commands that share an option name must agree on takesValue.
  for (const Command* c : kCommands) {
    if (FindOption(c->options, name) != nullptr) {
      return c;
    }
  }
  return nullptr;
}

// Stores one option from kCommonOptions in o. The name must come from that table, because the last
// branch takes whatever is left over without a test.
bool ApplyCommon(Options& o, std::string_view name, const std::string& value, std::string* error) {
  if (name == "--device") {
    return NumberOption(name, value, 0, 9, &o.device, error);
  }
  if (name == "--simulate") {
    o.host.simulate = true;
    return true;
  }
  if (name == "--system") {
    o.host.machine = true;
    return true;
  }
  if (name == "--sim-finger") {
    if (value != "on" && value != "off") {
      *error = "--sim-finger takes on or off, not \"" + value + "\"";
      return false;
    }
    o.host.simulate = true;
    o.host.fingerOn = value == "on";
    return true;
  }
  if (name == "--replay-fast") {
    o.host.replayFast = true;
    return true;
  }
  // An empty string in HostOptions means that the option was not given. Without this test
  // "--record=" would be accepted and then record nothing.
  if (value.empty()) {
    *error = std::string(name) + " needs a non-empty value";
    return false;
  }
  if (name == "--record" || name == "--replay") {
    (name == "--record" ? o.host.record : o.host.replay) = value;
  } else if (name == "--sim-frames") {
    o.host.simulate = true;
    o.host.frames = value;
  } else {
    // What remains here is --settings-dir. A new common option needs a branch of its own above, or
    // its value ends up as the settings directory.
    o.host.settingsDir = value;
  }
  return true;
}

// Parses the command line; false with *error set on a bad one.
bool ParseArguments(int argc, char** argv, Options* o, const Command** command,
                    std::string* error) {
  // An option as found on the command line, kept until the command is known. Options may come
  // before the command name, and the command's defaults have to be in place before any of them is
  // applied.
  struct Given {
    const OptionSpec* spec;
    bool common;
    std::string value;
  };
  std::vector<Given> given;
  std::vector<std::string> unknown;
  bool optionsEnded = false;
  std::string commandName;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A word already taken as the value of the option before it never gets here, so "--record
    // --help" names a file and does not ask for help.
    if (!optionsEnded && (arg == "--help" || arg == "-h")) {
      o->help = true;
    } else if (!optionsEnded && arg == "--version") {
      o->version = true;
    } else if (!optionsEnded && arg == "--") {
      // What follows is the command name or an argument even when it starts with a dash, a second
      // "--" included.
      optionsEnded = true;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      // A lone "-" did not come this way: it counts as a command name or an argument. "--device=3"
      // splits into the name "--device" and the value "3"; without an equals sign the name is the
      // whole word.
      const std::size_t equals = arg.find('=');
      const std::string name = arg.substr(0, equals);
      const OptionSpec* spec = FindOption(kCommonOptions, name);
      const bool common = spec != nullptr;
      if (spec == nullptr) {
        const Command* owner = OwnerOf(name);
        spec = owner != nullptr ? FindOption(owner->options, name) : nullptr;
      }
      if (spec == nullptr) {
        *error = "unknown option " + name;
        return false;
      }
      std::string value;
      if (equals != std::string::npos) {
        if (!spec->takesValue) {
          *error = name + " takes no value";
          return false;
        }
        value = arg.substr(equals + 1);
      } else if (spec->takesValue) {
        if (i + 1 >= argc) {
          *error = name + " needs a value";
          return false;
        }
        // The next word is taken as it stands, even if it looks like an option, and the loop then
        // skips it.
        value = argv[++i];
      }
      given.push_back({spec, common, value});
    } else if (commandName.empty()) {
      commandName = arg;
    } else {
      o->arguments.push_back(arg);
    }
  }
  if (commandName.empty()) {
    // Succeeds with *command still null, which main must test for before it uses the command.
    if (o->help || o->version) {
      return true;
    }
    *error = "no command given";
    return false;
  }
  *command = FindCommand(commandName);
  if (*command == nullptr) {
    *error = "unknown command \"" + commandName + "\"";
    return false;
  }
  const Command& c = **command;
  o->command = c.name;
  // Help or version needs no valid values: an unknown option has already failed above, but the
  // values, the combinations of options and the arguments are not examined.
  if (o->help || o->version) {
    return true;
  }
  // Defaults first, then the options in the order typed, so a given option overrides its default
  // and a repeated one overrides itself: "--record a --record b" records into b.
  c.defaults(*o);
  for (const Given& g : given) {
    if (g.common) {
      if (!ApplyCommon(*o, g.spec->name, g.value, error)) {
        return false;
      }
    } else if (FindOption(c.options, g.spec->name) == nullptr) {
      *error = std::string(g.spec->name) + " is not an option of " + c.name;
      return false;
    } else if (!c.apply(*o, g.spec->name, g.value, error)) {
      return false;
    }
  }
  // Combinations are judged after all options are applied, so the order in which they were typed
  // does not matter.
  const HostOptions& h = o->host;
  if (h.machine && !h.settingsDir.empty()) {
    *error = "--system and --settings-dir name two places for the settings: give one";
    return false;
  }
  // ApplyCommon sets simulate for --sim-finger and --sim-frames too, so this one test covers them
  // all.
  if (!h.replay.empty() && h.simulate) {
    *error = "--replay answers from the trace: it takes no --simulate or --sim-* option";
    return false;
  }
  if (h.replayFast && h.replay.empty()) {
    *error = "--replay-fast goes with --replay";
    return false;
  }
  // The command's own check comes last and sees its defaults, the options and the arguments
  // together.
  return c.check(*o, error);
}

// Only these commands change the settings: after any other a save that fails loses nothing.
bool ChangesSettings(const Command& c) {
  return &c == &kSetCommand || &c == &kCalibrateCommand;
}

// Why the settings file was not read or saved, in a few words.
std::string SettingsProblem(std::int32_t result, std::uint32_t error) {
  switch (result) {
    case kSettingsNotRegular:
      return "not a regular file";
    case kSettingsTooLarge:
      return "larger than 1 MiB";
    case kSettingsNoPath:
      return "the directory's name is too long";
    case kSettingsNoHome:
      return "no directory to keep them in (HOME is not set or names no directory)";
    case kSettingsFailed:
      return SystemErrorText(error);
    default:
      return "result " + std::to_string(result);
  }
}

// What the user can do when the place the settings have cannot be used: point them elsewhere, or
// for the machine-wide file, write it as its owner.
std::string SettingsAdvice(std::int32_t result, bool machine) {
#ifdef _WIN32
  (void)result;
  (void)machine;
  return {};
#else
  // Another directory or another user does not help with a file that is too large or not regular,
  // so those results get no advice.
  if (result != kSettingsNoHome && result != kSettingsFailed) {
    return {};
  }
  return machine ? "; the machine-wide file is written by its owner (as a rule: sudo)"
                 : "; set FPSENSOR_SETTINGS_DIR or use --settings-dir";
#endif
}

// Saves the settings now, as the destruction that follows saves them again, because only a live
// object can say how that went. Settings a command changed and could not save: a warning and
// kExitIo. A file that could not be read: a warning, and the command's own status, because what
// it printed is what the library really uses (the defaults). Nothing to say with a library too
// old to tell (87).
int CheckSettings(const Command& c, const Options& o, ISensor& sensor) {
  SettingsReport report{};
  const std::int32_t r = sensor.GetInfo(kInfoSettings, &report);
  if (r == kResultUnsupportedInfo) {
    return kExitOk;
  }
  const std::string file = SettingsFileName();
  // For a command that changes no settings a failed save is passed over, and the reading is still
  // looked at below.
  if (r != kResultOk && ChangesSettings(c)) {
    std::fprintf(stderr, "fpsensor: warning: settings not saved%s%s: %s%s\n",
                 file.empty() ? "" : " to ", file.c_str(),
                 SettingsProblem(report.saveResult, report.saveError).c_str(),
                 SettingsAdvice(report.saveResult, o.host.machine).c_str());
    return kExitIo;
  }
  // A settings file that does not exist yet is no problem and gives no warning.
  if (report.readResult != kSettingsOk && report.readResult != kSettingsMissing) {
    std::fprintf(stderr, "fpsensor: warning: settings not read%s%s: %s; using the defaults%s\n",
                 file.empty() ? "" : " from ", file.c_str(),
                 SettingsProblem(report.readResult, report.readError).c_str(),
                 SettingsAdvice(report.readResult, o.host.machine).c_str());
  }
  return kExitOk;
}

// The program's version is compiled in, while the library's is read from the file found now, so
// the two can differ. The first line is already printed when the library cannot be found; the exit
// status then tells of the failure.
int PrintVersion() {
  std::printf("fpsensor %s\n", FPSENSOR_VERSION_STRING);
  LibraryFile library;
  HostError error;
  if (!FindLibrary(&library, &error)) {
    std::fprintf(stderr, "fpsensor: %s\n", error.message.c_str());
    return error.status;
  }
  std::printf("library %s (%s)\n", library.version.c_str(), library.path.c_str());
  return kExitOk;
}

// Takes a parsed command from starting the library to the exit status. The order is fixed: start,
// create, open, run, check the settings, destroy. Once the sensor object exists there is no early
// return, so a failed opening still passes through CheckSettings and Destroy.
int Run(const Command& c, Options& o) {
  if (&c == &kTraceCommand) {
    return RunTraceCommand(o);
  }
  Host host;
  HostError hostError;
  if (!host.Start(o.host, &hostError)) {
    std::fprintf(stderr, "fpsensor: %s\n", hostError.message.c_str());
    return hostError.status;
  }
  // Only known after Start, because the environment can ask for the simulated sensor as well as
  // the options. It has to be set before the command runs, which receives it in o.
  o.simulated = host.Simulator().simulated;
  ISensor* sensor = nullptr;
  const std::int32_t created = host.Create(&sensor);
  if (created != kResultOk || sensor == nullptr) {
    // Success without an object counts as a failure too. It is reported as 1, since passing on the
    // 0 would look like success.
    return Fail(o, "creating the sensor object", created != kResultOk ? created : 1);
  }
  // From here an interrupt ends the command through its own path, so the sensor below is always
  // destroyed and its settings written.
  CatchInterrupts();
  int status = kExitOk;
  // A command that opens no device counts as opened, so it goes straight to its run with a sensor
  // object that is not open.
  const std::int32_t opened = c.opensDevice ? sensor->Open(o.device, 1) : kResultOk;
  if (opened != kResultOk) {
    status = Fail(o, "opening the device", opened);
    // The hint at the simulated sensor would make no sense when it, or a replay, is already in
    // use.
    if (opened == kResultDeviceNotFound && !o.simulated) {
      std::fprintf(stderr, "fpsensor: no sensor found; %s\n", SimulatorHint());
    }
  } else {
    status = c.run(o, *sensor);
  }
  // Needs the live object, so it comes before Destroy. Its result is held back in saved and does
  // not replace the command's own status yet.
  const int saved = CheckSettings(c, o, *sensor);
  host.Destroy(sensor);  // also saves the parameters in the settings file
  // Catches an interrupt that the command did not report itself, for instance one that came after
  // its last step. The second test keeps it from being reported twice.
  if (Interrupted() && status != kExitInterrupted) {
    status = ReportInterrupted();
  }
  // An interrupt goes before the command's failure, and that before the settings: a run that ends
  // with 0 and a failed save leave 74, but a time-out and a failed save leave 54.
  if (status == kExitOk) {
    status = saved;
  }
  // Stays behind Destroy, because from here on a closing console may end the process, and the
  // settings are written by then.
  InterruptsHandled();
  return status;
}

}  // namespace
}  // namespace fpsensor::tool

int main(int argc, char** argv) {
  using namespace fpsensor::tool;
  // Stored strings are converted in the user's locale, as the library's text calls expect.
  std::setlocale(LC_CTYPE, "");
  Options options;
  const Command* command = nullptr;
  std::string error;
  HostError garbled;
  // Comes before parsing, so an argument changed on its way here is not taken for an option, a
  // value or a file name.
  if (!ArgumentsIntact(&garbled)) {
    std::fprintf(stderr, "fpsensor: %s\n", garbled.message.c_str());
    return garbled.status;
  }
  if (!ParseArguments(argc, argv, &options, &command, &error)) {
    std::fprintf(stderr, "fpsensor: %s (see fpsensor --help)\n", error.c_str());
    return kExitUsage;
  }
  // Help goes before version when both are given. Both are answered without starting a Host, so
  // neither needs a sensor.
  if (options.help) {
    if (command != nullptr) {
      PrintCommandHelp(*command);
    } else {
      PrintProgramHelp();
    }
    return kExitOk;
  }
  if (options.version) {
    return PrintVersion();
  }
  options.host.commandLine = argv;
  // The command cannot be null here: ParseArguments succeeds without one only for help or version,
  // and both have returned above.
  return Run(*command, options);
}
