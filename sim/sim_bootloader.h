// The simulated sensor's boot loader. The sensor enters it on the update-mode command EA FF E9
// of its configuration dialogue and leaves it only by starting a new program (end frame) or by
// being switched off (the reset pin).
//
// In the boot loader the sensor first waits for the connect byte B5 and answers it with C5; it
// then erases its application region (0x0000-0x39FF) and takes frames:
//   - a block frame of 67 bytes: block number low and high byte, 64 bytes, the 8-bit sum of the
//     66 bytes before. A frame with the right sum and a block number inside the application is
//     stored at address 64 * number and answered 00; a wrong sum or a number beyond the
//     application is answered FF and not stored.
//   - the end frame FF FF (no block number starts so): the new program is started; no answer.
// The upper region 0x3A00-0x3FFF holds the boot loader itself and is never written. A line quiet
// for more than a second returns the boot loader to waiting for the connect byte.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace kimbx::sim {

class SimBootLoader {
public:
    static constexpr std::uint32_t kProgramMemorySize = 0x4000;
    static constexpr std::uint32_t kApplicationSize = 0x3A00;
    static constexpr int kBlocks = kApplicationSize / 64;

    // How the boot loader can be told to misbehave with a chosen block.
    enum class BlockFault {
        FaultyOnce,    // the next frame of the block is answered FF, the repeat is accepted
        FaultyAlways,  // every frame of the block is answered FF
        UnknownAnswer, // the block's frame is answered 01
        UnknownOnce,   // the block's next frame is answered 01, the frames after it are taken
        Silent,        // the block's frame gets no answer
    };
    // ... and with the connect byte.
    enum class ConnectFault { None, WrongAnswer /* B5 answered C4 */, Silent };

    SimBootLoader();

    // The update-mode command was received: wait for the connect byte.
    void enter();
    // One byte has arrived completely at time tUs; returns the bytes the boot loader sends back.
    std::vector<std::uint8_t> receive(std::uint8_t byte, std::int64_t tUs);
    // True once the end frame has started the new program (until the next enter()).
    bool finished() const { return finished_; }
    bool connected() const { return connected_; }

    void failBlock(int block, BlockFault fault) { blockFaults_[block] = fault; }
    ConnectFault connectFault = ConnectFault::None;

    // The sensor's program memory: the application region and the boot loader above it. Before
    // the first update it holds the factory program.
    std::array<std::uint8_t, kProgramMemorySize>& programMemory() { return memory_; }
    // Every block frame taken, by block number in the order received (stored or not).
    const std::vector<int>& blocksReceived() const { return received_; }
    // How often a new program was started by the end frame.
    int programStarts() const { return starts_; }

private:
    std::vector<std::uint8_t> takeFrameByte(std::uint8_t byte);

    std::array<std::uint8_t, kProgramMemorySize> memory_{};
    std::map<int, BlockFault> blockFaults_;
    std::vector<std::uint8_t> frame_;
    std::vector<int> received_;
    std::int64_t lastByteUs_ = -1;
    bool connected_ = false;
    bool finished_ = false;
    int starts_ = 0;
};

} // namespace kimbx::sim
