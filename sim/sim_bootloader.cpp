/*
 * Runs the simulated boot loader byte by byte: receive() first applies the line's timing, dropping
 * a half-received frame after 100 ms of quiet and the connection after a second, then either waits
 * for the connect byte or hands the byte to takeFrameByte(), which gathers 67-byte block frames
 * and the two-byte end frame. frame_, connected_, finished_ and lastByteUs_ carry the state
 * between bytes. Once the end frame has come, every byte is ignored until enter() is called again.
 */
#include "sim/sim_bootloader.h"

#include <algorithm>

namespace kimbx::sim {

namespace {

constexpr std::uint8_t kConnect = 0xB5;
constexpr std::uint8_t kConnectAnswer = 0xC5;
constexpr std::uint8_t kConnectWrongAnswer = 0xC4;
constexpr std::uint8_t kAccepted = 0x00;
constexpr std::uint8_t kFaulty = 0xFF;
constexpr std::uint8_t kUnknown = 0x01;
// Two bytes of block number, 64 data bytes and one sum byte.
constexpr std::size_t kFrameSize = 67;

// A frame broken off for this long starts anew; after this long the host is gone.
constexpr std::int64_t kFrameGapUs = 100'000;
constexpr std::int64_t kIdleUs = 1'000'000;

} // namespace

SimBootLoader::SimBootLoader() {
    // The factory program and the boot loader: some plausible non-erased content.
    for (std::uint32_t a = 0; a < kProgramMemorySize; ++a)
        memory_[a] = static_cast<std::uint8_t>((a * 13u + (a >> 8) * 7u + 0x5Au) & 0xFF);
}

void SimBootLoader::enter() {
    connected_ = false;
    finished_ = false;
    frame_.clear();
    lastByteUs_ = -1;
}

std::vector<std::uint8_t> SimBootLoader::receive(std::uint8_t byte, std::int64_t tUs) {
    // After enter() lastByteUs_ is -1, so the first byte is never measured against a gap.
    if (lastByteUs_ >= 0) {
        const std::int64_t quiet = tUs - lastByteUs_;
        if (quiet > kFrameGapUs) frame_.clear();
        // More than a second of quiet also exceeds the frame gap, so the partial frame is gone
        // too, and the next byte must be B5 again.
        if (quiet > kIdleUs) connected_ = false;
    }
    lastByteUs_ = tUs;
    // The quiet checks above still run, but nothing is answered until enter().
    if (finished_) return {};
    if (!connected_) {
        if (byte != kConnect) return {};
        // A connect fault leaves connected_ false, so each later B5 meets the same fault.
        switch (connectFault) {
        case ConnectFault::Silent:
            return {};
        case ConnectFault::WrongAnswer:
            return {kConnectWrongAnswer};
        case ConnectFault::None:
            break;
        }
        connected_ = true;
        frame_.clear();
        // The old program is gone from here on: an interrupted update leaves none.
        std::fill(memory_.begin(), memory_.begin() + kApplicationSize, 0xFF);
        return {kConnectAnswer};
    }
    return takeFrameByte(byte);
}

std::vector<std::uint8_t> SimBootLoader::takeFrameByte(std::uint8_t byte) {
    frame_.push_back(byte);
    // Checked at the second byte: a valid block number is below 232, so its high byte is 0 and
    // never FF.
    if (frame_.size() == 2 && frame_[0] == 0xFF && frame_[1] == 0xFF) { // end frame
        frame_.clear();
        finished_ = true;
        connected_ = false;
        ++starts_;
        return {};
    }
    if (frame_.size() < kFrameSize) return {};

    // Little-endian: the bytes 05 01 give 261, which is not below kBlocks (232), so the frame is
    // answered FF.
    const int block = frame_[0] | (frame_[1] << 8);
    unsigned sum = 0;
    for (std::size_t k = 0; k + 1 < kFrameSize; ++k) sum += frame_[k];
    // The sum of the first 66 bytes modulo 256 must equal the last byte: a sum of 0x1234 needs
    // 0x34.
    const bool sound = (sum & 0xFF) == frame_[kFrameSize - 1] && block < kBlocks;
    // Recorded whether or not the frame is sound, so blocksReceived() also lists rejected frames.
    received_.push_back(block);

    std::uint8_t answer = sound ? kAccepted : kFaulty;
    bool silent = false;
    // Faults act only on sound frames: a FaultyOnce block whose frame has a wrong sum keeps its
    // fault for the next frame.
    if (const auto fault = blockFaults_.find(block); sound && fault != blockFaults_.end()) {
        switch (fault->second) {
        case BlockFault::FaultyOnce:
            answer = kFaulty;
            blockFaults_.erase(fault);
            break;
        case BlockFault::FaultyAlways:
            answer = kFaulty;
            break;
        case BlockFault::UnknownAnswer:
            answer = kUnknown;
            break;
        case BlockFault::UnknownOnce:
            answer = kUnknown;
            blockFaults_.erase(fault);
            break;
        case BlockFault::Silent:
            silent = true;
            break;
        }
    }
    // Only an accepted frame is stored; Silent leaves the answer at 00, so its data is stored
    // without a reply. Block 231 fills 0x39C0-0x39FF, the last application bytes.
    if (answer == kAccepted)
        std::copy(frame_.begin() + 2, frame_.begin() + 66, memory_.begin() + block * 64);
    frame_.clear();
    if (silent) return {};
    return {answer};
}

} // namespace kimbx::sim
