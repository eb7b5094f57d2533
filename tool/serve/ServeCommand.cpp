// vantrel-tool serve: the whole tool as a page in the user's own browser,
// served on this machine's loopback address only, to the holder of this run's
// token only.
#include <memory>
#include <optional>
#include <thread>

#include "platform/Browser.h"
#include "platform/CancelWait.h"
#include "platform/Files.h"
#include "tool/Command.h"
#include "tool/Failure.h"
#include "tool/serve/Api.h"
#include "tool/serve/JobHost.h"
#include "tool/serve/RequestChecks.h"
#include "tool/serve/Server.h"
#include "tool/serve/ToolJobRunner.h"

namespace tool {

namespace {

struct ServeOptions {
    serve::ListenAddress listen{"127.0.0.1", 0};
    bool browser = true;
    std::vector<std::string> ports;
};

ServeOptions ParseServe(const std::vector<std::string>& args) {
    ServeOptions options;
    const auto value = [&](std::size_t& i, std::string_view name) -> std::string {
        const std::string& arg = args[i];
        if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=') {
            return arg.substr(name.size() + 1);
        }
        if (i + 1 >= args.size()) throw UsageError(std::string(name) + " needs a value", "serve");
        return args[++i];
    };
    const auto is = [](const std::string& arg, std::string_view name) {
        return arg == name ||
               (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=');
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (is(arg, "--listen")) {
            options.listen = serve::ParseListenAddress(value(i, "--listen"));
        } else if (arg == "--no-browser") {
            options.browser = false;
        } else if (is(arg, "--port")) {
            options.ports.push_back(value(i, "--port"));
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError("unknown option " + arg, "serve");
        } else {
            throw UsageError("unexpected argument " + arg + " (ports are given with --port)", "serve");
        }
    }
    return options;
}

std::string Address(const serve::ListenAddress& listen, std::uint16_t port) {
    const std::string host = listen.address == "::1" ? "[::1]" : listen.address;
    return "http://" + host + ":" + std::to_string(port) + "/";
}

// A page that sends the browser on to `address` at once (the address has
// only digits, letters, ':', '/', '.', '[', ']' and '#', nothing to escape).
std::string RedirectPage(const std::string& address) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"refresh\" content=\"0;url=" +
           address +
           "\">\n<title>Vantrel</title></head>\n"
           "<body><p><a href=\"" +
           address + "\">Open Vantrel</a></p></body></html>\n";
}

int Run(const Arguments& arguments, Environment& env) {
    const ServeOptions options = ParseServe(arguments.positional);
    const std::string token = serve::MakeToken();

    serve::net::io_context io(1);
    serve::ServerSettings settings;
    settings.address = options.listen.address;
    settings.port = options.listen.port;
    std::optional<serve::Server> server;
    try {
        server.emplace(io, settings);
    } catch (const std::system_error& e) {
        throw Failure(ErrorKind::Failed, options.listen.address + ":" + std::to_string(options.listen.port),
                      "cannot listen there (" + e.code().message() + ")");
    }

    const std::unique_ptr<serve::JobRunner> runner = serve::MakeToolJobRunner(env);
    serve::JobHost jobs(
        *runner, [&io](std::function<void()> work) { serve::net::post(io, std::move(work)); },
        [&env] { return env.Milliseconds(); });
    serve::Api api({server->Port(), token}, options.ports, env, jobs);
    server->Start(api);

    // The token goes to the browser in a file of the user's alone, never on a
    // command line (which every local user can read) or in the environment;
    // it is printed only for a person at a terminal, never into a pipe or a
    // file (a log).
    const std::string address = Address(options.listen, server->Port());
    const std::string withToken = address + "#token=" + token;
    std::optional<platform::PrivateFile> page;
    try {
        page.emplace("vantrel-serve-", "open.html", RedirectPage(withToken));
    } catch (const platform::FileError& e) {
        throw Failure(ErrorKind::Failed, e.Path(),
                      "cannot write the page's address for the browser (" + e.Message() + ")");
    }
    env.Out("address:    " + address + "\n");
    env.Out("open:       " + page->Path() + "\n");
    if (env.IsTerminal(platform::Stream::Out)) env.Out("with token: " + withToken + "\n");
    if (options.browser && platform::HasDisplay()) {
        if (const std::string problem = platform::OpenInBrowser(page->Path()); !problem.empty()) {
            env.Err("vantrel-tool: no browser opened (" + problem + "): open the file above in one\n");
        }
    }

    auto work = serve::net::make_work_guard(io);
    std::thread thread([&io] {
        // Each handler guards itself (Server.cpp); one that still throws ends
        // only what it was doing, never the server.
        for (;;) {
            try {
                io.run();
                return;
            } catch (...) {}
        }
    });
    // Ctrl-C (or SIGTERM, or closing the console) is the way to end it.
    platform::WaitForCancelRequest();
    env.Err("vantrel-tool: stopping: every job is cancelled and its port put back\n");
    serve::net::post(io, [&] {
        jobs.CancelAll();
        server->Stop();
    });
    jobs.WaitForAll();
    work.reset();
    io.stop();
    thread.join();
    return exit_status::kDone;
}

}  // namespace

const Command& ServeCommand() {
    static const Command kCommand{
        "serve",
        "serve",
        "serve [--listen ADDR] [--no-browser] [--port P]...",
        "the tool in a web page",
        "Serves a page on this machine's loopback address (a free port unless one is\n"
        "given) that lists the ports, identifies the dive computer, backs it up,\n"
        "shows a backup, verifies and restores the computer against it, and resets\n"
        "it. Prints the page's address and the file that holds it with this run's\n"
        "token (in a folder of the user's alone, removed at the end), and opens that\n"
        "file in the default browser; the address with the token is printed only to\n"
        "a terminal. Only that page may drive it: requests from other pages or\n"
        "machines are refused. Ctrl-C ends it, every job cancelled.\n\n"
        "  --listen ADDR   127.0.0.1:PORT or [::1]:PORT (no other address is allowed)\n"
        "  --no-browser    print the address and the file only\n"
        "  --port P        allow the path P as a port besides those `ports` lists (a\n"
        "                  simulator's pseudo-terminal, say); may be repeated\n",
        {},
        0,
        kAnyNumber,
        {},
        &Run,
        true,
    };
    return kCommand;
}

}  // namespace tool
