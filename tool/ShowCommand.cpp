// vantrel-tool show FILE: a backup file's header, with every check the format
// allows (magic, version, sizes, both CRCs); with --raw the memory alone.
#include "platform/Clock.h"
#include "platform/Text.h"
#include "tool/BackupFile.h"
#include "tool/Command.h"
#include "tool/Failure.h"
#include "tool/Output.h"

namespace tool {

namespace {

// Reads the file completely before anything is printed, so a file that ReadBackupFile throws on
// leaves no partial output. The operand at index 0 exists because the command asks for exactly
// one.
int Run(const Arguments& arguments, Environment& env) {
    const std::string& file = arguments.positional[0];
    // Both want stdout for themselves, raw bytes or one JSON object; refused before the file is
    // opened.
    if (arguments.Has("--raw") && arguments.Has("--json"))
        throw UsageError("--raw and --json exclude each other", "show");
    const Backup backup = ReadBackupFile(env, file);
    const BackupHeader& h = backup.header;
    if (arguments.Has("--raw")) {
        // Every byte as it is: no line break, no text.
        env.WriteBinary(platform::Stream::Out,
                        std::string_view(reinterpret_cast<const char*>(backup.memory.data()), backup.memory.size()));
        return exit_status::kDone;
    }
    if (arguments.Has("--json")) {
        Json json = {{"file", file}, {"format_version", backup_format::kVersion}};
        // Merges the identity's fields into the same object, at the top level beside "file", not
        // in an object of their own.
        json.update(IdentityJson(h.identity));
        json["memory_size"] = h.memorySize;
        json["memory_crc32"] = h.memoryCrc;
        // A time that is no date is null; utc_seconds has it as it stands.
        json["time"] = platform::UtcInDateRange(h.utcSeconds) ? Json(platform::FormatUtc(h.utcSeconds)) : Json();
        json["utc_seconds"] = h.utcSeconds;
        env.Out(JsonText(json) + "\n");
        return exit_status::kDone;
    }
    // Labels are padded to 17 columns so the values line up; a new label needs the same width.
    std::string text = "file:            " + platform::ShownName(file) + "\n";
    text += "format version:  " + std::to_string(backup_format::kVersion) + "\n";
    text += DescribeIdentity(h.identity);
    text += "memory size:     " + std::to_string(h.memorySize) + " bytes\n";
    // Eight digits show all 32 bits, leading zeros included. "(checked)" rests on ReadBackupFile
    // having returned.
    text += "memory CRC-32:   " + Hex(h.memoryCrc, 8) + " (checked)\n";
    text += "backed up:       " + platform::FormatUtc(h.utcSeconds) + "\n";
    env.Out(text);
    return exit_status::kDone;
}

// Builds on CommonOptions, not SearchOptions: no port is searched, so --interface and --progress
// are refused as unknown here.
std::vector<Option> Options() {
    std::vector<Option> options = CommonOptions();
    options.push_back({"--raw", ""});
    return options;
}

}  // namespace

const Command& ShowCommand() {
    // The two 1s are the fewest and most operands, which Parse enforces before Run is called.
    static const Command kCommand{
        "show",
        "show FILE",
        "show FILE [--json | --raw]",
        "check the backup FILE and show its header",
        "Reads the backup FILE (no port is used), checks its magic, format version,\n"
        "sizes and CRCs, and prints its header: interface type, model code, identity\n"
        "fields, memory size and CRC-32, and the UTC time of the backup. A damaged or\n"
        "truncated file is an error that says what is wrong.\n\n"
        "  --json   one JSON object with the same fields instead\n"
        "  --raw    the memory bytes alone, address 0 first, once every check passed:\n"
        "           vantrel-tool show --raw FILE > image.bin\n",
        {"FILE"},
        1,
        1,
        Options(),
        &Run,
    };
    return kCommand;
}

}  // namespace tool
