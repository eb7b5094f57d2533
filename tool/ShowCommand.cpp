// vantrel-tool show FILE: a backup file's header, with every check the format
// allows (magic, version, sizes, both CRCs).
#include <cstdio>

#include "platform/Clock.h"
#include "tool/BackupFile.h"
#include "tool/Command.h"
#include "tool/Failure.h"

namespace tool {

std::string IdentityJson(const Identity& identity);  // IdentifyCommand.cpp

namespace {

int Run(const Arguments& arguments, Environment& env) {
    const std::string& file = arguments.positional[0];
    const Backup backup = ReadBackupFile(env, file);
    const BackupHeader& h = backup.header;
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08X", static_cast<unsigned>(h.memoryCrc));
    if (arguments.Has("--json")) {
        // A time that is no date is null; utc_seconds has it as it stands.
        const std::string time =
            platform::UtcInDateRange(h.utcSeconds) ? JsonString(platform::FormatUtc(h.utcSeconds)) : "null";
        env.Out("{\"file\":" + JsonString(file) + ",\"format_version\":" + std::to_string(backup_format::Version) + "," +
                IdentityJson(h.identity) + ",\"memory_size\":" + std::to_string(h.memorySize) +
                ",\"memory_crc32\":" + std::to_string(h.memoryCrc) + ",\"time\":" + time +
                ",\"utc_seconds\":" + std::to_string(h.utcSeconds) + "}\n");
        return exit_status::Done;
    }
    std::string text = "file:            " + file + "\n";
    text += "format version:  " + std::to_string(backup_format::Version) + "\n";
    text += DescribeIdentity(h.identity);
    text += "memory size:     " + std::to_string(h.memorySize) + " bytes\n";
    text += "memory CRC-32:   " + std::string(crc) + " (checked)\n";
    text += "backed up:       " + platform::FormatUtc(h.utcSeconds) + "\n";
    env.Out(text);
    return exit_status::Done;
}

}  // namespace

const Command& ShowCommand() {
    static const Command command{
        "show",
        "show FILE [--json]",
        "check the backup FILE and show its header",
        "Reads the backup FILE (no port is used), checks its magic, format version,\n"
        "sizes and CRCs, and prints its header: interface type, model code, identity\n"
        "fields, memory size and CRC-32, and the UTC time of the backup. A damaged or\n"
        "truncated file is an error that says what is wrong.\n\n"
        "  --json   one JSON object with the same fields instead\n",
        {"FILE"},
        {"--json"},
        &Run,
    };
    return command;
}

}  // namespace tool
