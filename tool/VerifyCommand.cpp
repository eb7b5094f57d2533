// vantrel-tool verify PORT FILE: the dive computer's memory against a backup.
// Read-only: nothing is written to the computer.
#include <cstdio>

#include "tool/BackupFile.h"
#include "tool/Command.h"
#include "tool/Failure.h"
#include "tool/Session.h"

namespace tool {

namespace {

constexpr std::size_t kListed = 10;

int Run(const Arguments& arguments, Environment& env) {
    const std::string& port = arguments.positional[0];
    const std::string& file = arguments.positional[1];
    // A file that cannot be compared is found out before the device is touched.
    const Backup backup = ReadBackupFile(env, file);

    std::vector<std::uint8_t> memory;
    {
        Session session(port, env);
        CheckSameComputer(backup.header.identity, session.Id(), file, port);
        memory = session.ReadMemory("verify");
    }

    std::size_t differing = 0;
    std::string listed;
    for (std::size_t a = 0; a < memory.size(); ++a) {
        if (memory[a] == backup.memory[a]) continue;
        if (++differing <= kListed) {
            char line[80];
            std::snprintf(line, sizeof line, "  0x%04zX: backup 0x%02X, device 0x%02X\n", a, backup.memory[a],
                          memory[a]);
            listed += line;
        }
    }
    if (differing == 0) {
        env.Out(Coloured(env, platform::Stream::Out, "32", "identical") + "\n");
        return exit_status::Done;
    }
    env.Out(Coloured(env, platform::Stream::Out, "31",
                     std::to_string(differing) + (differing == 1 ? " byte differs" : " bytes differ")) +
            (differing > kListed ? " (the first 10):\n" : ":\n") + listed);
    return exit_status::Failed;
}

}  // namespace

const Command& VerifyCommand() {
    static const Command command{
        "verify",
        "verify PORT FILE",
        "compare its memory with the backup FILE",
        "Checks that the dive computer on PORT is the one FILE was made from (interface\n"
        "type and identity), reads its whole memory as backup does, and compares: prints\n"
        "\"identical\", or the number of differing bytes and the first ten differing\n"
        "addresses with both values. Exit status 1 when anything differs.\n",
        {"PORT", "FILE"},
        {},
        &Run,
    };
    return command;
}

}  // namespace tool
