/*
 * Turns the argument list into an Options record by means of a table whose rows hold an option's
 * name, whether a value follows it and a function that stores the value. ParseOptions walks the
 * list from left to right, handles --, --help and --version itself and looks everything else up in
 * kOptions. The row functions share ParseCount, Count and ReplyAndTime for numbers and hand back a
 * problem as text, with nullopt meaning success. Only the form of a value is judged here: paths
 * are stored unopened, and whether options fit together is left to the caller.
 */
#include "sim/live/Options.h"

#include <charconv>
#include <chrono>
#include <string_view>

namespace live {
namespace {

// Wants a decimal number that fills the whole text: 12 passes, 12x fails because ptr stops before
// end, and an empty text or a number too large for int fails through ec. from_chars accepts a
// minus sign, hence the test for value >= 0. By then -3 has already been stored in value, so value
// means nothing after a false return.
bool ParseCount(const std::string& text, int& value) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc{} && ptr == end && value >= 0;
}

// An option: its name, whether a value follows it, and what it does with the
// value; an error text when the value will not do. A new option is one row
// here and one line in kUsage.
struct Option {
    std::string_view name;
    // When false, apply still gets a value argument, an empty string, which its function ignores.
    bool takesValue;
    // A plain function pointer, so the lambdas in the table cannot capture anything: whatever they
    // change has to be reached through options.
    std::optional<std::string> (*apply)(Options& options, const std::string& value);
};

// The options that take a count: what they do with it.
std::optional<std::string> Count(const std::string& name, const std::string& value, int& count) {
    // The count goes straight into the caller's variable, often a field of Options. A refused
    // negative number may be left there, which does no harm as ParseOptions then drops the whole
    // record.
    if (!ParseCount(value, count)) return name + " needs a count, not " + value;
    return std::nullopt;
}

// "N:MS": a reply's number (from 1) and a time in milliseconds.
std::optional<std::string> ReplyAndTime(const std::string& name, const std::string& value, int& reply,
                                        sim::Time& time) {
    // For 2:150 the colon is at 1, so reply becomes 2 and ms 150. With 1:2:3 the second part is
    // 2:3, which ParseCount refuses.
    const std::size_t colon = value.find(':');
    int ms = 0;
    // The test for a missing colon has to come first: npos + 1 wraps to 0, so a bare 5 would
    // otherwise be read as both parts and pass as 5:5. Reply 0 is refused because replies count
    // from 1, while a time of 0 ms is accepted.
    if (colon == std::string::npos || !ParseCount(value.substr(0, colon), reply) || reply == 0 ||
        !ParseCount(value.substr(colon + 1), ms)) {
        return name + " needs N:MS (a reply from 1, milliseconds), not " + value;
    }
    time = std::chrono::milliseconds(ms);
    return std::nullopt;
}

// Names are compared whole, so the order of the rows does not matter, but each name must appear
// once: with two equal rows the later one would win. The lambdas that return both a text and
// nullopt spell out their return type, since it could not be deduced from the two.
const Option kOptions[] = {
    {"--computer", true,
     [](Options& o, const std::string& value) -> std::optional<std::string> {
         auto computer = sim::ParseComputer(value);
         if (!computer) return "unknown computer " + value + " (D9, D6, Cobra2, Vyper2 or none)";
         // Replaces the default D9. The interface type is not set along with it: unless
         // --interface is given it stays empty and is derived from the computer later, so the two
         // options may come in either order.
         o.computer = *computer;
         return std::nullopt;
     }},
    {"--interface", true,
     [](Options& o, const std::string& value) -> std::optional<std::string> {
         if (value == "d" || value == "D") {
             o.interface = sim::InterfaceType::D;
         } else if (value == "c2v2" || value == "C2V2") {
             o.interface = sim::InterfaceType::C2V2;
         } else {
             return "unknown interface " + value + " (d or c2v2)";
         }
         return std::nullopt;
     }},
    {"--silent-identifications", true,
     [](Options& o, const std::string& value) {
         return Count("--silent-identifications", value, o.faults.silentIdentifications);
     }},
    {"--bad-checksum", false,
     [](Options& o, const std::string&) -> std::optional<std::string> {
         // There is no number to give here, so the fault applies to all replies rather than to a
         // chosen one.
         o.faults.badChecksumReplies = sim::Faults::kEvery;
         return std::nullopt;
     }},
    {"--partial-reply", true,
     [](Options& o, const std::string& value) -> std::optional<std::string> {
         // Read into a local int because the field is a size_t. ParseCount has refused negative
         // numbers, so the cast below cannot wrap, and the fault is switched on only once its
         // length is known to be good.
         int count = 0;
         if (auto error = Count("--partial-reply", value, count)) return error;
         o.faults.partialReplies = sim::Faults::kEvery;
         o.faults.partialReplyLength = static_cast<std::size_t>(count);
         return std::nullopt;
     }},
    {"--unplug-after", true,
     [](Options& o, const std::string& value) { return Count("--unplug-after", value, o.faults.unplugAfterRequests); }},
    {"--unplug-at-write", true,
     [](Options& o, const std::string& value) { return Count("--unplug-at-write", value, o.faults.unplugAtWrite); }},
    {"--auto-direction", false,
     [](Options& o, const std::string&) -> std::optional<std::string> {
         o.faults.autoDirection = true;
         return std::nullopt;
     }},
    {"--late-reply", true,
     [](Options& o, const std::string& value) {
         return ReplyAndTime("--late-reply", value, o.faults.lateReply, o.faults.lateReplyBy);
     }},
    {"--stray-byte", true,
     [](Options& o, const std::string& value) { return Count("--stray-byte", value, o.faults.strayByteAfterReply); }},
    {"--duplicate-reply", true,
     [](Options& o, const std::string& value) { return Count("--duplicate-reply", value, o.faults.duplicatedReply); }},
    {"--trickle-reply", true,
     [](Options& o, const std::string& value) {
         return ReplyAndTime("--trickle-reply", value, o.faults.tricklingReply, o.faults.trickleGap);
     }},
    {"--break-flood", false,
     [](Options& o, const std::string&) -> std::optional<std::string> {
         o.breakFlood = true;
         return std::nullopt;
     }},
    {"--log", true,
     [](Options& o, const std::string& value) -> std::optional<std::string> {
         o.logPath = value;
         return std::nullopt;
     }},
    {"--link", true,
     [](Options& o, const std::string& value) -> std::optional<std::string> {
         o.linkPath = value;
         return std::nullopt;
     }},
    {"--memory", true,
     [](Options& o, const std::string& value) -> std::optional<std::string> {
         o.memoryPath = value;
         return std::nullopt;
     }},
    {"--save-memory", true,
     [](Options& o, const std::string& value) -> std::optional<std::string> {
         o.saveMemoryPath = value;
         return std::nullopt;
     }},
    {"--expect-resets", true,
     [](Options& o, const std::string& value) -> std::
                                                  optional<std::string> {
                                                      // Count needs an int to write to, while the field is
                                                      // an optional. Keeping the two apart lets
                                                      // --expect-resets 0 mean that no reset may happen,
                                                      // which differs from not asking at all.
                                                      int count = 0;
                                                      if (auto error = Count("--expect-resets", value, count))
                                                          return error;
                                                      o.expectResets = count;
                                                      return std::nullopt;
                                                  }},
};

}  // namespace

// The extern declaration in Options.h gives this constant external linkage; without it a const at
// namespace scope would be private to this source, and main could not print it.
const char* const kUsage =
    "usage: vantrel-sim [--computer D9|D6|Cobra2|Vyper2|none] [--interface d|c2v2]\n"
    "                   [--silent-identifications N] [--bad-checksum] [--partial-reply K]\n"
    "                   [--unplug-after N] [--unplug-at-write N] [--auto-direction]\n"
    "                   [--late-reply N:MS] [--stray-byte N] [--duplicate-reply N]\n"
    "                   [--trickle-reply N:MS] [--break-flood] [--memory FILE]\n"
    "                   [--save-memory FILE] [--log FILE] [--link PATH]\n"
    "                   [--expect-resets N] [-- command args...]\n"
    "       vantrel-sim --help | --version\n"
    "\n"
    "Plays a download interface with a dive computer behind it on a pseudo-terminal.\n"
    "Prints \"port: /dev/pts/N\" on stderr; logs DTR/RTS and the bytes on the wire with\n"
    "their times (ms) to FILE, or to stderr. With a command, runs it with the port in\n"
    "place of {port} (or appended) and the modem-line library preloaded, and exits\n"
    "with its status; otherwise runs until SIGINT or SIGTERM. A reset sets the\n"
    "computer's settings (0x0100-0x011F) to 0x00 and erases its dive log's index\n"
    "(0x0200-0x03FF, to 0xFF); the rest of its memory stays as it was.\n"
    "\n"
    "  --computer M              the dive computer (default D9); none: an interface alone\n"
    "  --interface d|c2v2        the interface type (default: the computer's)\n"
    "  --silent-identifications N  the first N identify requests get no answer\n"
    "  --bad-checksum            every reply has a wrong checksum\n"
    "  --partial-reply K         every reply is cut after K bytes\n"
    "  --unplug-after N          the interface is pulled out at the Nth request frame\n"
    "  --unplug-at-write N       the same at the Nth write request (which is written)\n"
    "  --auto-direction          the interface turns its line by itself: bytes pass both\n"
    "                            ways whatever RTS says\n"
    "  --late-reply N:MS         the Nth reply (counted from 1) starts MS ms late\n"
    "  --stray-byte N            the Nth reply has one stray byte (0xFF) behind it\n"
    "  --duplicate-reply N       the Nth reply goes out twice\n"
    "  --trickle-reply N:MS      the bytes of the Nth reply start MS ms apart\n"
    "  --break-flood             the line to the host is held in break: a break and a\n"
    "                            framing error counted for TIOCGICOUNT every 4 ms, and\n"
    "                            every byte toward the host arrives as a break (0x00)\n"
    "  --memory FILE             the computer's memory from address 0: 32767 bytes behind a\n"
    "                            D-type interface, 32760 behind a C2/V2-type one, or a\n"
    "                            vantrel-tool backup of that type (default: a fixed pattern\n"
    "                            with the identity block in place)\n"
    "  --save-memory FILE        at the end, write the memory to FILE as --memory takes it\n"
    "  --log FILE                the wire log (default: stderr)\n"
    "  --link PATH               a symlink to the port, e.g. a Wine prefix's dosdevices/com7\n"
    "  --expect-resets N         exit 1 when the command succeeds but the computer was\n"
    "                            not reset exactly N times\n";

// There are three ways out besides plain success: help set, version set in the record, or nullopt
// with error filled in. The first argument that decides ends the walk, so --help before a bad
// option still shows the help, while a bad option before --help is an error. An option given twice
// keeps its last value.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error, bool& help) {
    Options options;
    help = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            // Everything behind -- belongs to the command, even words that look like options: from
            // --log f -- tool --help, the command is tool --help.
            options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            // An empty command later means running until a signal, so a lone -- is refused instead
            // of silently choosing that mode.
            if (options.command.empty()) {
                error = "no command after --";
                return std::nullopt;
            }
            break;
        }
        if (arg == "--help" || arg == "-h") {
            // The record may be only partly filled here, so the caller must look at help, and
            // likewise at version, before it uses anything else.
            help = true;
            return options;
        }
        if (arg == "--version" || arg == "-V") {
            options.version = true;
            return options;
        }
        const Option* option = nullptr;
        for (const auto& o : kOptions) {
            if (o.name == arg) option = &o;
        }
        if (!option) {
            error = "unknown option " + arg;
            return std::nullopt;
        }
        std::string value;
        if (option->takesValue) {
            // The next argument is taken as the value whatever it looks like: --log --link makes
            // --link the log's path. Only the end of the list counts as a missing value.
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return std::nullopt;
            }
            // Moves i onto the value, so that the loop's own step then passes over it.
            value = args[++i];
        }
        if (auto failure = option->apply(options, value)) {
            error = *failure;
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace live
