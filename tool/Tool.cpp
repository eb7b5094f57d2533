/*
 * Takes the command line from its raw words to an exit status. RunTool first moves leading options
 * behind the command's name, then Run answers help and version itself or finds the command, parses
 * its arguments against the options it declares and calls its function. Errors travel as
 * exceptions up to RunTool, where each kind becomes a message and a status through Fail. Since
 * parsing may be what failed, the output format for an error is found by scanning the words again.
 * A run that returns normally still passes through Checked, which turns lost output into a
 * failure.
 */
#include "tool/Tool.h"

#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "platform/Text.h"
#include "tool/Command.h"
#include "tool/Failure.h"
#include "tool/Output.h"

#ifndef VANTREL_VERSION
// Used only when the build does not define the version itself.
#define VANTREL_VERSION "1.0.0"
#endif

namespace tool {

namespace {

constexpr std::string_view kProgram = "vantrel-tool";

// The order here is the order in the main help. The list is built on first use, inside the
// function, so it does not depend on the order in which static objects of other files are set up.
const std::vector<const Command*>& Commands() {
    static const std::vector<const Command*> kCommands = {&PortsCommand(),  &IdentifyCommand(), &BackupCommand(),
                                                          &VerifyCommand(), &RestoreCommand(),  &ShowCommand(),
                                                          &ServeCommand()};
    return kCommands;
}

// Exact names only, no abbreviations. Null means unknown, and the callers word that error.
const Command* Find(std::string_view name) {
    for (const Command* command : Commands()) {
        if (command->name == name) return command;
    }
    return nullptr;
}

std::string MainHelp() {
    std::string text =
        "Usage: vantrel-tool COMMAND [ARGUMENTS]\n"
        "       vantrel-tool --help | --version | COMMAND --help\n"
        "Options may also come before COMMAND.\n\n"
        "Finds the serial port of a dive computer's download interface, identifies the\n"
        "computer, backs up its whole memory, verifies a backup and restores one. Only\n"
        "restore writes to the dive computer.\n\nCommands:\n";
    for (const Command* command : Commands()) {
        std::string synopsis(command->synopsis);
        // Pads to 26 columns but keeps at least two blanks: "restore PORT FILE" has 17 characters
        // and is filled up to 26, while a synopsis of 30 would become 32 and push its summary to
        // the right.
        synopsis.resize(std::max<std::size_t>(synopsis.size() + 2, 26), ' ');
        text += "  " + synopsis + std::string(command->summary) + "\n";
    }
    text +=
        "\nExit status: 0 done, 1 the port, the device or the file failed, 2 usage error,\n"
        "130 cancelled (Ctrl-C, or a restore not confirmed); verify and restore\n"
        "--dry-run as cmp: 0 identical, 1 different, 2 trouble. With several ports,\n"
        "0 only when every port succeeded.\n";
    return text;
}

std::string CommandHelp(const Command& command) {
    return "Usage: vantrel-tool " + std::string(command.usage) + "\n\n" + std::string(command.help);
}

const Option* FindOption(const Command& command, std::string_view name) {
    for (const Option& option : command.options) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

// Sorts the words after the command's name (index 0) into flags, values and operands, and throws
// UsageError on the first that does not fit. A help option is only noted in help and the loop goes
// on, so an unknown option beside it is still an error.
Arguments Parse(const Command& command, const std::vector<std::string>& args, bool& help) {
    Arguments parsed;
    bool operandsOnly = false;
    const std::string name(command.name);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The first "--" is dropped and makes all later words operands, so a file whose name
        // begins with a dash can be given. A second "--" is then an operand itself.
        if (!operandsOnly && arg == "--") {
            operandsOnly = true;
        } else if (!operandsOnly && (arg == "--help" || arg == "-h")) {
            // The size test leaves a lone "-" to be an operand.
            help = true;
        } else if (!operandsOnly && arg.size() > 1 && arg[0] == '-') {
            // Split at the first "=": "--from=a=b" gives the name "--from" and the value "a=b".
            // Without one, find returns npos and the whole word is the name.
            const std::string::size_type equals = arg.find('=');
            const std::string optionName = arg.substr(0, equals);
            const Option* option = FindOption(command, optionName);
            if (option == nullptr) throw UsageError("unknown option " + platform::ShownName(optionName), name);
            if (option->value.empty()) {
                if (equals != std::string::npos) throw UsageError(optionName + " takes no value", name);
                parsed.flags.insert(optionName);
            } else if (equals != std::string::npos) {
                // Given twice, the later value replaces the earlier one. "--from=" stores an empty
                // value and is not an error here.
                parsed.values[optionName] = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                // Takes the next word whatever it looks like, even one with a leading dash, and
                // skips it in the loop.
                parsed.values[optionName] = args[++i];
            } else {
                throw UsageError(optionName + " needs " + std::string(option->value), name);
            }
        } else {
            parsed.positional.push_back(arg);
        }
    }
    // Someone asking for help need not have given the operands.
    if (help) return parsed;
    const std::size_t count = parsed.positional.size();
    if (count < command.fewestOperands) {
        // The operands found so far index the first missing one: with {"PORT", "FILE"}, two
        // required and one given, operands[1] names FILE. The min repeats the last name when more
        // are required than are named.
        throw UsageError("missing " + std::string(command.operands[std::min(count, command.operands.size() - 1)]),
                         name);
    }
    if (count > command.mostOperands) {
        throw UsageError("unexpected argument " + platform::ShownName(parsed.positional[count - 1]), name);
    }
    return parsed;
}

// An option that some command takes, by its name.
const Option* AnyCommandsOption(std::string_view name) {
    // The command is not known yet while leading options are read, so the first command that has
    // the option decides whether a value follows. Commands that share an option's name must
    // therefore agree on that.
    for (const Command* command : Commands()) {
        if (const Option* option = FindOption(*command, name)) return option;
    }
    return nullptr;
}

// Options may also come before the command (vantrel-tool --json identify COM3),
// as many tools allow: they move to just after its name, where the command's
// own parsing checks them. An option that no command knows stays first, for
// Run to refuse.
std::vector<std::string> CommandFirst(const std::vector<std::string>& args) {
    // Counts the leading words to move. "--interface d identify COM3" stops at i = 2 and becomes
    // "identify --interface d COM3".
    std::size_t i = 0;
    while (i < args.size() && args[i].size() > 1 && args[i][0] == '-' && args[i] != "--") {
        const std::string::size_type equals = args[i].find('=');
        const Option* option = AnyCommandsOption(std::string_view(args[i]).substr(0, equals));
        // The unknown option then takes the command's place: "--json --bogus identify" becomes
        // "--bogus --json identify", and Run names --bogus in its error.
        if (option == nullptr) break;
        // One word for a flag or for "--name=value", two when the value is a word of its own.
        i += option->value.empty() || equals != std::string::npos ? 1 : 2;
    }
    if (i == 0) return args;
    // Nothing but options. The index can pass the end, as "--interface" alone counts as two words,
    // hence >= and not ==.
    if (i >= args.size()) throw UsageError("no command given", "");
    const auto leading = args.begin() + static_cast<std::ptrdiff_t>(i);
    std::vector<std::string> line(leading, leading + 1);
    line.insert(line.end(), args.begin(), leading);
    line.insert(line.end(), leading + 1, args.end());
    return line;
}

int Run(const std::vector<std::string>& args, Environment& env) {
    if (args.empty()) throw UsageError("no command given", "");
    const std::string& first = args[0];
    if (first == "--help" || first == "-h" || first == "help") {
        // Only the word "help" looks at what follows: "help restore" prints that command's page,
        // "--help restore" the main one.
        if (first == "help" && args.size() > 1) {
            const Command* command = Find(args[1]);
            if (command == nullptr) throw UsageError("unknown command " + platform::ShownName(args[1]), "");
            env.Out(CommandHelp(*command));
            return exit_status::kDone;
        }
        env.Out(MainHelp());
        return exit_status::kDone;
    }
    if (first == "--version" || first == "-V") {
        env.Out(std::string(kProgram) + " " + VANTREL_VERSION + "\n");
        return exit_status::kDone;
    }
    const Command* command = Find(first);
    if (command == nullptr) {
        if (first.size() > 1 && first[0] == '-') throw UsageError("unknown option " + platform::ShownName(first), "");
        throw UsageError("unknown command " + platform::ShownName(first), "");
    }
    bool help = false;
    Arguments parsed;
    // Such a command gets its words unparsed, as operands, "--" included. Only a request for help
    // before a "--" is picked out here; flags and values stay empty and the operand limits are not
    // applied.
    if (command->ownArguments) {
        for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i)
            help = help || args[i] == "--help" || args[i] == "-h";
        parsed.positional.assign(args.begin() + 1, args.end());
    } else {
        parsed = Parse(*command, args, help);
    }
    // Comes before the call, so a command asked for its help does none of its work.
    if (help) {
        env.Out(CommandHelp(*command));
        return exit_status::kDone;
    }
    return command->run(parsed, env);
}

// verify and restore --dry-run answer as cmp does.
bool AnswersAsCmp(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    if (args[0] == "verify") return true;
    if (args[0] != "restore") return false;
    // Scans the words, not parsed Arguments, so it also works for a line that was never parsed.
    // After "--" the same text would be an operand.
    for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] == "--dry-run") return true;
    }
    return false;
}

// A result that did not all reach where standard output is kept (a full disk,
// a file too large) is a failure, whatever the command found; a compare could
// not give its answer.
int Checked(int status, const std::vector<std::string>& args, Environment& env) {
    const std::optional<int> lost = env.LostOutput();
    // A cancelled run keeps its own status even if output was lost.
    if (!lost || status == exit_status::kCancelled) return status;
    ErrorLine(env, std::string("cannot write the output: ") + std::strerror(*lost));
    // For a compare, the ordinary failure status 1 would read as "different", so it reports
    // trouble, 2.
    return AnswersAsCmp(args) ? exit_status::kTrouble : exit_status::kFailed;
}

// Whether the command line asks for JSON on stdout (--json) or stderr
// (--progress=json), also when it cannot be parsed.
bool Asks(const std::vector<std::string>& args, std::string_view option) {
    for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        if (option == "--json" && args[i] == option) return true;
        // Accepts both spellings that Parse does, "--progress=json" and "--progress json".
        if (option == "--progress" &&
            (args[i] == "--progress=json" || (args[i] == option && i + 1 < args.size() && args[i + 1] == "json"))) {
            return true;
        }
    }
    return false;
}

// A failure before any job ran (or of a command without jobs): the error line,
// and with --json the error object as the result.
int Fail(Environment& env, const std::vector<std::string>& args, ErrorKind kind, const std::string& subject,
         const std::string& message, const std::string& line, int status) {
    // The two formats are independent: with both options the error object goes to stdout and the
    // event to stderr. Only --progress suppresses the plain error line.
    if (Asks(args, "--json")) {
        Json error = {{"kind", std::string(ErrorKindName(kind))}, {"port", Json()}};
        if (!subject.empty()) error["file"] = subject;
        error["message"] = message;
        env.Out(JsonText(Json{{"error", std::move(error)}}) + "\n");
    }
    if (Asks(args, "--progress")) {
        // Only JSON lines on stderr, as the caller asked.
        Json error = {{"kind", std::string(ErrorKindName(kind))}, {"port", Json()}, {"message", message}};
        Json event = {{"event", "failed"}, {"port", Json()}, {"job", args.empty() ? "" : args[0]}, {"error", error}};
        env.Err(JsonText(event) + "\n");
        return status;
    }
    ErrorLine(env, line);
    return status;
}

}  // namespace

std::vector<Option> CommonOptions() { return {{"--json", ""}, {"--quiet", ""}, {"--verbose", ""}}; }

// The second member is the text shown when the value is missing ("--interface needs d|c2v2").
// Parse does not compare a given value with it.
std::vector<Option> SearchOptions() {
    std::vector<Option> options = CommonOptions();
    options.push_back({"--interface", "d|c2v2"});
    options.push_back({"--progress", "json"});
    return options;
}

int RunTool(const std::vector<std::string>& commandLine, Environment& env) {
    // Declared outside the try so that the handlers can read it. If CommandFirst throws, the
    // assignment never happens and Fail scans the words as they were typed.
    std::vector<std::string> args = commandLine;
    try {
        // A double-click gives no command line and a console window that closes
        // with the program: the page is what such a user wants, not the usage.
        if (args.empty() && env.StartedFromTheDesktop()) return Run({"serve"}, env);
        args = CommandFirst(commandLine);
        // Run has finished, and its output has been handed over, before Checked asks whether any
        // of it was lost.
        return Checked(Run(args, env), args, env);
    } catch (const UsageError& e) {
        const std::string help = e.command.empty() ? "--help" : e.command + " --help";
        return Fail(env, args, ErrorKind::Usage, "", e.what(),
                    std::string(e.what()) + " (see: vantrel-tool " + help + ")", exit_status::kUsage);
    } catch (const Cancelled&) {
        return Fail(env, args, ErrorKind::Cancelled, "", "cancelled", "cancelled", exit_status::kCancelled);
    } catch (const Failure& e) {
        // The plain line puts the subject before the message in its displayable form, while Fail
        // gets it unchanged for the JSON.
        const std::string line =
            e.Subject().empty() ? e.Message() : platform::ShownName(e.Subject()) + ": " + e.Message();
        return Fail(env, args, e.Kind(), e.Subject(), e.Message(), line, exit_status::kFailed);
    } catch (const std::bad_alloc&) {
        // Must stand before the std::exception handler, which would catch it too and report the
        // general kind instead.
        return Fail(env, args, ErrorKind::OutOfMemory, "", "out of memory", "out of memory", exit_status::kFailed);
    } catch (const std::exception& e) {
        return Fail(env, args, ErrorKind::Failed, "", e.what(), e.what(), exit_status::kFailed);
    } catch (...) {
        return Fail(env, args, ErrorKind::Failed, "", "unexpected failure", "unexpected failure", exit_status::kFailed);
    }
}

}  // namespace tool
