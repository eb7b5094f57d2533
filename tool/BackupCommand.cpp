// vantrel-tool backup PORT FILE: the dive computer's whole memory into a backup
// file, written so that a failure at any point leaves FILE as it was.
#include "tool/BackupFile.h"
#include "tool/Command.h"
#include "tool/Failure.h"
#include "tool/Session.h"

namespace tool {

namespace {

Failure FileFailure(const platform::FileError& e) {
    const bool exists = dynamic_cast<const platform::DestinationExists*>(&e) != nullptr;
    return Failure(exists ? ErrorKind::DestinationExists : ErrorKind::FileError, e.Path(), e.Message());
}

int Run(const Arguments& arguments, Environment& env) {
    const std::string& port = arguments.positional[0];
    const std::string& file = arguments.positional[1];

    // Where the file goes is settled, and its room on the disk taken, before
    // the device is touched.
    std::unique_ptr<platform::OutputFile> output;
    try {
        output = env.CreateOutputFile(file, backup_format::LargestFileSize, arguments.Has("--force"));
    } catch (const platform::FileError& e) {
        throw FileFailure(e);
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
    } catch (const platform::DestinationExists& e) {
        throw Failure(ErrorKind::DestinationExists, e.Path(),
                      "another program made this file during the backup; it is left as it is, and the backup was "
                      "not saved");
    } catch (const platform::FileError& e) {
        throw FileFailure(e);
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
        "the highest, into FILE (about three minutes). The new file, and its room on\n"
        "the disk, are made in FILE's folder before the port is opened; it takes FILE's\n"
        "name only once the last read has succeeded. On any failure or Ctrl-C, FILE is\n"
        "left as it was, and a file that another program makes at FILE meanwhile is\n"
        "kept (the backup then fails). Progress shows on stderr.\n\n"
        "  --force   replace FILE when it is a regular file (it keeps its permissions);\n"
        "            a link, a device or a folder is never replaced\n",
        {"PORT", "FILE"},
        {"--force"},
        &Run,
    };
    return command;
}

}  // namespace tool
