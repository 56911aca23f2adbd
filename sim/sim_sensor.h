// A model of the sensor's side of the line: its modes, its EEPROM, its live values and its
// answers to every request frame. The simulated adapter feeds it the bytes that arrive and
// sends its answers back on the same half-duplex line.
#pragma once

#include "sim/sim_bootloader.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace kimbx::sim {

// Live measurement values as the sensor reports them in its readout answer.
struct LiveValues {
    std::uint16_t p[3] = {512, 300, 700};     // channel values, 10 bit
    std::uint16_t adcTemp = 512;              // temperature ADC value, 0 = none
    std::uint16_t maxLo[3] = {100, 120, 140}; // channel ranges
    std::uint16_t maxHi[3] = {700, 720, 740};
    std::uint16_t max[3] = {400, 420, 440}; // channel maxima
    std::uint16_t summe = 1200;
    std::uint8_t status = 0x04 | (3 << 5); // output off, closer/opener bit, cycles
    std::uint8_t dynTime = 0;              // 0 = static mode
    std::uint16_t refMin = 150;
    std::uint16_t refMax = 1900;
    std::uint16_t levelMin = 1100;
    std::uint16_t levelMax = 1300;
    std::uint16_t ref1Mess = 1850;
    std::uint16_t dac = 512;
    std::uint16_t dacLin = 600;
    std::uint16_t summeTK = 1210;
};

// Ways the sensor can be told to misbehave on its next answers.
enum class AnswerFault {
    Silent,      // no answer at all
    Short,       // the last byte is missing
    BadChecksum, // the last byte is off by one
};

// What happens to write frames for a chosen address.
enum class WriteFault {
    Drop,    // the write is lost
    Corrupt, // the byte is stored with its lowest bit flipped
};

class SimSensor {
public:
    enum class Mode { Reset, Operating, Config, Boot };

    explicit SimSensor(std::uint32_t seed = 1);

    Mode mode() const { return mode_; }

    // The adapter's CBUS pin levels changed (bit k = pin k). Pin 2 holds the sensor in reset
    // while low; when it is released the sensor samples pin 3: high starts the configuration
    // dialogue, low the operating mode.
    void setPins(std::uint8_t levels);

    // One byte has arrived completely at time tUs; returns the bytes the sensor sends back.
    std::vector<std::uint8_t> receive(std::uint8_t byte, std::int64_t tUs);

    // The next `count` answers suffer `fault`.
    void failNextAnswers(AnswerFault fault, int count = 1);
    // The next answer is exactly these bytes, whatever the request (for tests of bad input).
    void replaceNextAnswer(std::vector<std::uint8_t> bytes) {
        scripted_.push_back(std::move(bytes));
    }
    // The next `count` EEPROM write frames are lost.
    void dropNextWrites(int count = 1) { dropWrites_ += count; }
    // Every write to `address` from now on suffers `fault`.
    void failWritesTo(std::uint8_t address, WriteFault fault) { writeFaults_[address] = fault; }

    std::array<std::uint8_t, 256>& eeprom() { return eeprom_; }
    std::uint16_t id() const {
        return static_cast<std::uint16_t>(eeprom_[200] << 8 | eeprom_[201]);
    }
    void setId(std::uint16_t id);
    // The factory EEPROM: the default parameter block, the factory ID and the information bytes.
    void resetEeprom();
    // The ID the factory EEPROM holds (each sensor of a simulated station has its own).
    std::uint16_t factoryId = 258;
    // Runs after a frame from the line changed EEPROM bytes (a write, a reference taken, the
    // gain adjusted), so that the memory can be kept at once (see sim_memory.h).
    std::function<void()> eepromChanged;

    std::uint8_t firmwareVersion = 13; // V1.3
    // The simulated line's convention for the version an image was built for: the text
    // "KIMBX-FW V" followed by a digit, a point and a digit ("KIMBX-FW V1.3") anywhere in the
    // program the boot loader took. Once that program starts, the sensor reports that version;
    // an image without the text leaves the version as it was.
    static std::optional<std::uint8_t> ImageVersion(const std::uint8_t* program, std::size_t n);
    // Readout words forced to a value whatever the sensor measures (a test line's unit whose
    // value lies outside its limits): the byte offset in the readout answer, the width (1 or
    // 2 bytes) and the value.
    struct ForcedValue {
        int offset;
        int width;
        int value;
    };
    std::vector<ForcedValue> forcedLive;
    std::uint8_t managerVersion = 25; // needs manager V2.5
    LiveValues live;
    // When true, the live values move a little with every readout (reproducibly from the seed):
    // an object passes now and then and switches the output; the temperature drifts slowly up
    // and down (TemperatureDrift) and the sums follow it; and in phases of 16 readouts the
    // sensor passes through static mode, dynamic mode, static mode again, and dynamic mode
    // that begins with four readouts without a temperature reading.
    bool animate = true;

    // Calibration. The lower (EE) and the upper (EF) reference are taken from the present sum;
    // the sensor refuses one (status 1, the sum as value) that would come closer to the other
    // reference than this distance. The upper one also takes the temperature reference from
    // the temperature reading, when there is one.
    int minReferenceDistance = 100;
    // The gain adjustment (EB) moves the three potentiometers to positions of the sensor's
    // own choice, within the useful range; set this to make it end at chosen positions.
    std::optional<std::array<std::uint8_t, 3>> gainResult;
    // Per channel the acquisition-delay code (0..3) at which the channel's range is narrowest;
    // the codes differ between the channels. The delay byte (EEPROM 11) sets the range ends.
    std::array<int, 3> bestDelay{};
    // The next reference calibration answers with this status and takes nothing.
    void answerNextCalibrationWith(std::uint8_t status) { calibrationStatus_ = status; }

    // The 75-byte readout answer for the present state (checksum included).
    std::vector<std::uint8_t> readoutAnswer();
    // The boot loader, entered with the update-mode command; its program memory, and faults it
    // can be told.
    SimBootLoader bootLoader;

    // Frames received in configuration mode, for tests.
    const std::vector<std::array<std::uint8_t, 3>>& frames() const { return frames_; }

private:
    std::vector<std::uint8_t> answerFrame(const std::array<std::uint8_t, 3>& f);
    std::vector<std::uint8_t> withFault(std::vector<std::uint8_t> answer);
    void step();
    std::uint32_t random();
    std::vector<std::uint8_t> takeReference(bool upper);
    std::vector<std::uint8_t> adjustGain();
    // The channel ranges for the delay codes in EEPROM 11, around the channel maxima.
    void updateRanges(bool noise);
    void countInfo(int address);

    Mode mode_ = Mode::Operating;
    std::uint8_t pins_ = 0x0F;
    std::array<std::uint8_t, 256> eeprom_{};
    std::vector<std::uint8_t> frame_;
    std::int64_t lastByteUs_ = -1;
    std::deque<AnswerFault> faults_;
    std::deque<std::vector<std::uint8_t>> scripted_;
    std::uint16_t temperature_ = 0;     // the reading while one is available
    std::uint16_t base_[3] = {0, 0, 0}; // channel values with no object in front
    bool baseSet_ = false;
    int dropWrites_ = 0;
    std::map<std::uint8_t, WriteFault> writeFaults_;
    std::uint32_t rng_;
    std::uint32_t tick_ = 0;
    std::uint32_t driftStart_ = 0; // where in its period the temperature drift starts
    std::optional<std::uint8_t> calibrationStatus_;
    std::vector<std::array<std::uint8_t, 3>> frames_;
};

// The slow temperature drift: one period of kDriftPeriod readouts, up to kDriftSpan counts of
// the raw temperature reading either way (about one degree at room temperature), so that a
// logger run of a minute sees the temperature rise, turn and fall.
constexpr std::uint32_t kDriftPeriod = 24;
constexpr int kDriftSpan = 10;
// The drift at a readout, in counts of the raw reading (negative = warmer).
int TemperatureDrift(std::uint32_t tick);

// Appends the 8-bit sum of all bytes.
void appendSum(std::vector<std::uint8_t>& bytes);

} // namespace kimbx::sim
