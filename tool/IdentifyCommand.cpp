// vantrel-tool identify PORT: which interface and dive computer answer on the
// port, without a reset.
#include "tool/Command.h"
#include "tool/Failure.h"
#include "tool/Session.h"

namespace tool {

std::string IdentityJson(const Identity& identity) {
    std::string text = "\"interface\":" + JsonString(InterfaceName(identity.type)) +
                       ",\"model_code\":" + std::to_string(identity.modelCode);
    for (const IdentityField& f : FieldsOf(identity.record).field) {
        text += ",\"" + std::string(f.jsonKey) + "\":" + std::to_string(f.value);
    }
    return text;
}

namespace {

int Run(const Arguments& arguments, Environment& env) {
    const std::string& port = arguments.positional[0];
    Identity identity;
    {
        Session session(port, env);
        identity = session.Id();
    }  // the port is put back before anything is printed
    if (arguments.Has("--json")) {
        env.Out("{\"port\":" + JsonString(port) + "," + IdentityJson(identity) + "}\n");
    } else {
        env.Out("port:            " + port + "\n" + DescribeIdentity(identity));
    }
    return exit_status::Done;
}

}  // namespace

const Command& IdentifyCommand() {
    static const Command command{
        "identify",
        "identify PORT [--json]",
        "identify the dive computer on PORT",
        "Searches PORT for a D-type interface, then for a C2/V2-type one, as the reset\n"
        "tool does, and prints the interface type, the model code and every identity\n"
        "field (hex and decimal). Nothing is reset or written.\n\n"
        "  --json   one JSON object with the same fields instead\n",
        {"PORT"},
        {"--json"},
        &Run,
    };
    return command;
}

}  // namespace tool
