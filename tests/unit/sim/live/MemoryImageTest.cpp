/*
 * Checks how a memory image gets from disk into the simulated dive computer and back.
 * LoadMemoryImage accepts either raw bytes of the size the interface type calls for or a backup
 * made by EncodeBackup; ApplyMemoryImage then puts the bytes at the start of the computer's
 * memory, and SaveMemoryImage writes that range out again. Refusals arrive as std::runtime_error,
 * and ErrorOf turns them into strings so that the tests can compare the full message. The last
 * test makes its loads through Alone, because a load that went wrong there could wait forever or
 * use up the memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/host/TempDir.h"
#include "sim/live/MemoryImage.h"
#include "tests/support/Alone.h"
#include "tool/BackupFile.h"

namespace {

// Fills the file with i * 31 cut to a byte. As 31 is odd, 256 neighbouring bytes all differ, so an
// image shifted by a few bytes would not compare equal. The stream closes on return, so the file
// is complete before the caller opens it.
std::string WriteImage(const std::string& name, std::size_t size) {
    std::string path = ::testing::TempDir() + name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 31));
    return path;
}

// Gives the message of a refused load, or an empty string when the load succeeds. An exception of
// another type is not caught and fails the test.
std::string ErrorOf(const std::string& path, sim::Computer computer, sim::InterfaceType type) {
    try {
        live::LoadMemoryImage(path, computer, type);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(MemoryImage, TheClassSizeIsTakenAndPutAtAddressZero) {
    const std::string path = WriteImage("vantrel-d9.bin", 32767);
    const auto image = live::LoadMemoryImage(path, sim::Computer::D9, sim::InterfaceType::D);
    ASSERT_EQ(image.size(), 32767u);
    sim::DiveComputer computer(sim::Computer::D9);
    // 0x7FFF is 32767, the first address past an image whose last byte lies at 0x7FFE. Its value
    // is taken before the image is applied, to show afterwards that nothing was written there.
    const std::uint8_t top = computer.Memory()[0x7FFF];
    live::ApplyMemoryImage(computer, image);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), computer.Memory().begin()));
    EXPECT_EQ(computer.Memory()[0x7FFF], top);  // above the image: the default pattern
    std::remove(path.c_str());
}

TEST(MemoryImage, AWrongSizeOrNoComputerIsAClearError) {
    const std::string d = WriteImage("vantrel-short.bin", 32760);
    EXPECT_EQ(ErrorOf(d, sim::Computer::D9, sim::InterfaceType::D),
              d + ": a D9 memory image has 32767 bytes, this file has 32760");
    // The same 32760 bytes are the right size for this interface type, so the load succeeds and
    // the message is empty.
    EXPECT_EQ(ErrorOf(d, sim::Computer::Cobra2, sim::InterfaceType::C2V2), "");
    // The size follows the interface type, not the computer; the computer just gives its name to
    // the message.
    EXPECT_EQ(ErrorOf(d, sim::Computer::Vyper2, sim::InterfaceType::D),
              d + ": a Vyper2 memory image has 32767 bytes, this file has 32760");
    // The file has the wrong size for this type as well, yet the missing computer is what gets
    // reported.
    EXPECT_EQ(ErrorOf(d, sim::Computer::None, sim::InterfaceType::D), "--memory needs a dive computer, not none");
    EXPECT_EQ(ErrorOf("/nonexistent/image.bin", sim::Computer::D9, sim::InterfaceType::D),
              "/nonexistent/image.bin: the memory image: cannot open: No such file or directory");
    std::remove(d.c_str());
}

TEST(MemoryImage, ASavedImageIsWhatTheNextRunLoads) {
    // Both interface types are run because their images differ in size: 32767 bytes for D and
    // 32760 for C2V2.
    for (const auto& [computer, type] : {std::pair{sim::Computer::D9, sim::InterfaceType::D},
                                         std::pair{sim::Computer::Cobra2, sim::InterfaceType::C2V2}}) {
        sim::DiveComputer before(computer);
        before.Memory()[0] = 0xA5;
        // Flipping all the bits makes the last byte of the image differ from its default whatever
        // that was. With the first byte set too, a save that missed either end would show.
        before.Memory()[live::MemoryImageSize(type) - 1] ^= 0xFF;
        const std::string path = ::testing::TempDir() + "vantrel-saved.bin";
        live::SaveMemoryImage(path, before, type);
        const auto image = live::LoadMemoryImage(path, computer, type);
        ASSERT_EQ(image.size(), live::MemoryImageSize(type));
        EXPECT_TRUE(std::equal(image.begin(), image.end(), before.Memory().begin()));
        std::remove(path.c_str());
    }
    sim::DiveComputer computer(sim::Computer::D9);
    try {
        live::SaveMemoryImage("/nonexistent/after.bin", computer, sim::InterfaceType::D);
        // Without this line the test would pass if the save wrongly reported success, since the
        // check of the message sits in the handler.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "/nonexistent/after.bin: cannot write the memory image: No such file or directory");
    }
}

// A backup of vantrel-tool's is taken too: its memory, once its header holds up.
TEST(MemoryImage, ABackupFileGivesItsMemory) {
    std::vector<std::uint8_t> memory(32767);
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i * 7 + 3);
    tool::Identity identity;
    identity.type = tool::InterfaceKind::D;
    identity.modelCode = 2;
    const std::vector<std::uint8_t> sound = tool::EncodeBackup(identity, 1'797'000'000, memory);
    const std::string path = ::testing::TempDir() + "vantrel-backup.vantrel";
    // Each call replaces the whole file, so a short case such as the 40-byte one keeps no tail of
    // the case before. The stream closes when the lambda ends, ahead of the load.
    const auto write = [&](const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    write(sound);
    // What comes back is the memory alone, without the backup's header, so it can be applied just
    // like a raw image.
    EXPECT_EQ(live::LoadMemoryImage(path, sim::Computer::D9, sim::InterfaceType::D), memory);

    struct Case {
        const char* name;
        // Damages a copy of the sound backup in place; the first case leaves it whole and asks for
        // the wrong interface type instead.
        std::function<void(std::vector<std::uint8_t>&)> spoil;
        sim::InterfaceType type;
        std::string error;  // after "PATH: the backup file "
    };
    // The memory is taken to start at offset 64, so b[64 + 100] spoils memory byte 100 and leaves
    // the header alone, while b[20] lies in the header. Dropping the last byte must be reported as
    // 32766 bytes of memory, not as a CRC-32 mismatch, and a changed byte 8 as another format
    // version, not as a damaged header. The order of the checks in the loader matters for these
    // messages.
    const std::vector<Case> cases = {
        {"another type", [](std::vector<std::uint8_t>&) {}, sim::InterfaceType::C2V2,
         "is of a D-type interface, this simulator plays a C2/V2-type one"},
        {"header", [](std::vector<std::uint8_t>& b) { b[20] ^= 1; }, sim::InterfaceType::D,
         "has a damaged header (its CRC-32 does not match)"},
        {"memory", [](std::vector<std::uint8_t>& b) { b[64 + 100] ^= 1; }, sim::InterfaceType::D,
         "has damaged memory (its CRC-32 does not match)"},
        {"cut", [](std::vector<std::uint8_t>& b) { b.resize(40); }, sim::InterfaceType::D, "is cut short (40 bytes)"},
        {"short memory", [](std::vector<std::uint8_t>& b) { b.resize(b.size() - 1); }, sim::InterfaceType::D,
         "holds 32766 bytes of memory, not 32767"},
        {"version", [](std::vector<std::uint8_t>& b) { b[8] = 2; }, sim::InterfaceType::D,
         "is of another format version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps the damage of one from reaching the next.
        std::vector<std::uint8_t> bytes = sound;
        c.spoil(bytes);
        write(bytes);
        // The computer is chosen to suit the interface type, so that the refusal comes from the
        // file and not from an odd pairing.
        const sim::Computer computer = c.type == sim::InterfaceType::D ? sim::Computer::D9 : sim::Computer::Cobra2;
        EXPECT_EQ(ErrorOf(path, computer, c.type), path + ": the backup file " + c.error);
    }
    std::remove(path.c_str());
}

// --memory takes a regular file no larger than a backup: a huge file, a FIFO
// without a writer or a device is refused before a byte of it is read.
TEST(MemoryImage, WhatIsNoSmallRegularFileIsRefusedUnread) {
    const host::TempDir folder("vantrel-image");
    {
        std::ofstream(folder.File("huge.bin")).close();
        // The shift is done in long long because 2 << 30 is 2147483648, one more than a 32-bit int
        // can hold. The same number stands in the expected message.
        ASSERT_EQ(::truncate(folder.File("huge.bin").c_str(), 2LL << 30), 0);  // 2 GiB, no room taken
    }
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
    ASSERT_EQ(::mkfifo(folder.File("fifo").c_str(), 0600), 0);
    // Making a device node needs root's rights, so that case is added for root and left out
    // otherwise.
    const bool root = ::geteuid() == 0;
    // A device node of the test's own with the zero device's numbers: endless.
    if (root) {
        ASSERT_EQ(::mknod(folder.File("zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);
    }
    struct Case {
        std::string name;
        std::string error;  // after the path
    };
    std::vector<Case> cases = {
        {"huge.bin", ": a D9 memory image has 32767 bytes, this file has 2147483648"},
        {"fifo", ": the memory image: is a FIFO, not a file"},
    };
    if (root) cases.push_back({"zero", ": the memory image: is a device, not a file"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.File(c.name);
        // The caller gets just a number back from Alone, so a wrong message is printed to stderr
        // here before it is reduced to false.
        const auto load = [&] {
            const std::string got = ErrorOf(path, sim::Computer::D9, sim::InterfaceType::D);
            if (got == path + c.error) return true;
            std::fprintf(stderr, "got \"%s\"\n", got.c_str());
            return false;
        };
        // On Linux 14, 6 and 9 are the numbers of SIGALRM, SIGABRT and SIGKILL.
        EXPECT_EQ(test_support::Alone(load), 0) << "1: another result, 14: it waited, 6 or 9: it ran out of memory";
    }
}

}  // namespace
