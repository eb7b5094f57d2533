// vantrel-tool backup PORT FILE: the dive computer's whole memory into a backup
// file, written so that a failure at any point leaves FILE as it was.
#include "tool/BackupFile.h"
#include "tool/Command.h"
#include "tool/Failure.h"
#include "tool/Session.h"

namespace tool {

namespace {

int Run(const Arguments& arguments, Environment& env) {
    const std::string& port = arguments.positional[0];
    const std::string& file = arguments.positional[1];

    // Where the file goes is settled before the device is touched.
    if (const std::string problem = env.CheckDestination(file, arguments.Has("--force")); !problem.empty()) {
        throw Failure(file + ": " + problem);
    }
    std::unique_ptr<platform::OutputFile> output;
    try {
        output = env.CreateOutputFile(file);
    } catch (const platform::FileError& e) {
        throw Failure(e.what());
    }

    Identity identity;
    std::vector<std::uint8_t> memory;
    {
        Session session(port, env);
        identity = session.Id();
        memory = session.ReadMemory("backup");
    }  // the port is put back before the file is written

    const std::vector<std::uint8_t> bytes = EncodeBackup(identity, env.UtcSeconds(), memory);
    try {
        output->Write(bytes.data(), bytes.size());
        output->Commit();
    } catch (const platform::FileError& e) {
        throw Failure(e.what());
    }
    env.Out("backed up " + std::to_string(memory.size()) + " bytes of the " + std::string(InterfaceName(identity.type)) +
            " computer on " + port + " to " + file + "\n");
    return exit_status::Done;
}

}  // namespace

const Command& BackupCommand() {
    static const Command command{
        "backup",
        "backup PORT FILE [--force]",
        "back up its whole memory into FILE",
        "Identifies the dive computer on PORT and reads its whole memory, address 0 to\n"
        "the highest, into FILE (about three minutes). The bytes go to a temporary file\n"
        "beside FILE, which replaces FILE only once the last read has succeeded; on any\n"
        "failure or Ctrl-C, FILE is left as it was. Progress shows on stderr.\n\n"
        "  --force   replace FILE when it exists\n",
        {"PORT", "FILE"},
        {"--force"},
        &Run,
    };
    return command;
}

}  // namespace tool
