#include "tool/Environment.h"

#include "platform/Cancel.h"
#include "platform/Clock.h"

namespace tool {

namespace {

class NativeEnvironment final : public Environment {
public:
    NativeEnvironment() { platform::InstallCancelHandler(); }

    platform::Platform& Os() override { return platform::Native(); }
    void Write(platform::Stream stream, std::string_view text) override { platform::WriteStream(stream, text); }
    bool IsTerminal(platform::Stream stream) override { return platform::IsTerminal(stream); }
    int TerminalWidth(platform::Stream stream) override { return platform::TerminalWidth(stream); }
    bool Colour(platform::Stream stream) override { return platform::ColourAllowed(stream); }
    std::int64_t UtcSeconds() override { return platform::UtcSecondsNow(); }
    std::int64_t Milliseconds() override { return platform::MonotonicMilliseconds(); }
    std::uint8_t* CancelFlag() override { return platform::CancelFlag(); }
    std::vector<std::uint8_t> ReadFile(const std::string& path) override { return platform::ReadWholeFile(path); }
    std::string CheckDestination(const std::string& path, bool replace) override {
        return platform::CheckDestination(path, replace);
    }
    std::unique_ptr<platform::OutputFile> CreateOutputFile(const std::string& destination) override {
        return platform::CreateOutputFile(destination);
    }
    std::vector<platform::SerialPortInfo> ListSerialPorts() override { return platform::ListSerialPorts(); }
};

}  // namespace

std::unique_ptr<Environment> MakeNativeEnvironment() { return std::make_unique<NativeEnvironment>(); }

}  // namespace tool
