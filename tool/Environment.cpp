#include "tool/Environment.h"

#include "platform/Browser.h"
#include "platform/Clock.h"
#include "tool/CancelBridge.h"

namespace tool {

namespace {

class NativeEnvironment final : public Environment {
public:
    // A first Ctrl-C (SIGINT, SIGTERM...) asks for a cancel; a second one ends
    // the program at once, every open port put back.
    NativeEnvironment() { bridge_.HandleInterruptions(platform::Interruption::RequestCancel); }

    platform::Platform& Os() override { return bridge_; }
    void Write(platform::Stream stream, std::string_view text) override { platform::WriteStream(stream, text); }
    bool IsTerminal(platform::Stream stream) override { return platform::IsTerminal(stream); }
    int TerminalWidth(platform::Stream stream) override { return platform::TerminalWidth(stream); }
    bool Colour(platform::Stream stream) override { return platform::ColourAllowed(stream); }
    std::int64_t UtcSeconds() override { return platform::UtcSecondsNow(); }
    std::int64_t Milliseconds() override { return platform::MonotonicMilliseconds(); }
    std::uint8_t* CancelFlag() override { return bridge_.Flag(); }
    std::vector<std::uint8_t> ReadFile(const std::string& path, std::size_t limit) override {
        return platform::ReadRegularFile(path, limit);
    }
    void CheckDestination(const std::string& path, bool replace) override { platform::CheckDestination(path, replace); }
    std::unique_ptr<platform::OutputFile> CreateOutputFile(const std::string& destination, std::uint64_t size,
                                                           bool replace) override {
        return platform::CreateOutputFile(destination, size, replace);
    }
    std::vector<platform::SerialPortInfo> ListSerialPorts() override { return platform::ListSerialPorts(); }
    bool InputIsTerminal() override { return platform::InputIsTerminal(); }
    std::optional<std::string> ReadInputLine() override {
        std::string line;
        if (!platform::ReadInputLine(line, [this] { return *bridge_.Flag() != 0; })) return std::nullopt;
        return line;
    }
    bool StartedFromTheDesktop() override { return platform::StartedFromTheDesktop(); }

private:
    CancelBridge bridge_{platform::Native()};
};

}  // namespace

std::unique_ptr<Environment> MakeNativeEnvironment() { return std::make_unique<NativeEnvironment>(); }

}  // namespace tool
