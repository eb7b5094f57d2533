#include "tool/Tool.h"

#include <exception>
#include <new>

#include "tool/BackupFile.h"
#include "tool/Command.h"
#include "tool/Failure.h"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "1.0.0"
#endif

namespace tool {

namespace {

constexpr std::string_view kProgram = "vantrel-tool";

const std::vector<const Command*>& Commands() {
    static const std::vector<const Command*> commands = {&PortsCommand(), &IdentifyCommand(), &BackupCommand(),
                                                         &VerifyCommand(), &RestoreCommand(), &ShowCommand(), &ServeCommand()};
    return commands;
}

const Command* Find(std::string_view name) {
    for (const Command* command : Commands()) {
        if (command->name == name) return command;
    }
    return nullptr;
}

std::string MainHelp() {
    std::string text = "Usage: vantrel-tool COMMAND [ARGUMENTS]\n"
                       "       vantrel-tool --help | --version | COMMAND --help\n\n"
                       "Finds the serial port of a dive computer's download interface, identifies the\n"
                       "computer, backs up its whole memory, verifies a backup and restores one. Only\n"
                       "restore writes to the dive computer.\n\nCommands:\n";
    for (const Command* command : Commands()) {
        std::string synopsis(command->synopsis);
        synopsis.resize(std::max<std::size_t>(synopsis.size() + 2, 30), ' ');
        text += "  " + synopsis + std::string(command->summary) + "\n";
    }
    text += "\nExit status: 0 done (verify, restore --dry-run: identical), 1 the port, the\n"
            "device or the file failed (verify, restore --dry-run: differences), 2 usage\n"
            "error, 130 cancelled (Ctrl-C, or a restore not confirmed).\n";
    return text;
}

std::string CommandHelp(const Command& command) {
    return "Usage: vantrel-tool " + std::string(command.synopsis) + "\n\n" + std::string(command.help);
}

Arguments Parse(const Command& command, const std::vector<std::string>& args, bool& help) {
    Arguments parsed;
    bool operandsOnly = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!operandsOnly && arg == "--") {
            operandsOnly = true;
        } else if (!operandsOnly && (arg == "--help" || arg == "-h")) {
            help = true;
        } else if (!operandsOnly && arg.size() > 1 && arg[0] == '-') {
            bool known = false;
            for (std::string_view flag : command.flags) known = known || flag == arg;
            if (!known) throw UsageError("unknown option " + arg, std::string(command.name));
            parsed.flags.insert(arg);
        } else {
            parsed.positional.push_back(arg);
        }
    }
    if (help) return parsed;
    if (parsed.positional.size() < command.operands.size()) {
        throw UsageError("missing " + std::string(command.operands[parsed.positional.size()]),
                         std::string(command.name));
    }
    if (parsed.positional.size() > command.operands.size()) {
        throw UsageError("unexpected argument " + parsed.positional[command.operands.size()],
                         std::string(command.name));
    }
    return parsed;
}

int Run(const std::vector<std::string>& args, Environment& env) {
    if (args.empty()) throw UsageError("no command given", "");
    const std::string& first = args[0];
    if (first == "--help" || first == "-h" || first == "help") {
        if (first == "help" && args.size() > 1) {
            const Command* command = Find(args[1]);
            if (command == nullptr) throw UsageError("unknown command " + args[1], "");
            env.Out(CommandHelp(*command));
            return exit_status::Done;
        }
        env.Out(MainHelp());
        return exit_status::Done;
    }
    if (first == "--version" || first == "-V") {
        env.Out(std::string(kProgram) + " " + VANTREL_VERSION + "\n");
        return exit_status::Done;
    }
    const Command* command = Find(first);
    if (command == nullptr) {
        if (first.size() > 1 && first[0] == '-') throw UsageError("unknown option " + first, "");
        throw UsageError("unknown command " + first, "");
    }
    bool help = false;
    Arguments parsed;
    if (command->ownArguments) {
        for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) help = help || args[i] == "--help" || args[i] == "-h";
        parsed.positional.assign(args.begin() + 1, args.end());
    } else {
        parsed = Parse(*command, args, help);
    }
    if (help) {
        env.Out(CommandHelp(*command));
        return exit_status::Done;
    }
    return command->run(parsed, env);
}

void Error(Environment& env, const std::string& text) {
    env.Err(Coloured(env, platform::Stream::Err, "1;31", std::string(kProgram) + ":") + " " + text + "\n");
}

}  // namespace

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string Coloured(Environment& env, platform::Stream stream, std::string_view sgr, std::string_view text) {
    if (!env.Colour(stream)) return std::string(text);
    return "\x1b[" + std::string(sgr) + "m" + std::string(text) + "\x1b[0m";
}

int RunTool(const std::vector<std::string>& args, Environment& env) {
    try {
        // A double-click gives no command line and a console window that closes
        // with the program: the page is what such a user wants, not the usage.
        if (args.empty() && env.StartedFromTheDesktop()) return Run({"serve"}, env);
        return Run(args, env);
    } catch (const UsageError& e) {
        const std::string help = e.Command.empty() ? "--help" : e.Command + " --help";
        Error(env, std::string(e.what()) + " (see: vantrel-tool " + help + ")");
        return exit_status::Usage;
    } catch (const Cancelled&) {
        Error(env, "cancelled");
        return exit_status::Cancelled;
    } catch (const Failure& e) {
        Error(env, e.what());
        return exit_status::Failed;
    } catch (const std::bad_alloc&) {
        Error(env, "out of memory");
        return exit_status::Failed;
    } catch (const std::exception& e) {
        Error(env, e.what());
        return exit_status::Failed;
    } catch (...) {
        Error(env, "unexpected failure");
        return exit_status::Failed;
    }
}

}  // namespace tool
