#include "sim/sim_sensor.h"

#include <cctype>

#include <cstring>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kimbx::sim {

namespace {

// A new frame starts when the line has been quiet this long.
constexpr std::int64_t kFrameGapUs = 100'000;

// A plausible factory parameter block (EEPROM 0..23).
constexpr std::uint8_t kDefaultBlock[24] = {
    0x00, 0x64,      // reference 0 = 100
    0x07, 0xD0,      // reference 1 = 2000
    0x12, 0x34,      // carried word
    0x56, 0x78,      // carried word
    3,               // 8 measuring cycles
    0x41,            // auto reference, output PNP
    0,               // minimum on-time off
    0x15,            // acquisition delays 1, 1, 1
    100,  50,   30,  // offsets min, max, dyn
    63,   1,    31,  // slopes min, max, dyn
    128,  128,  128, // gain potentiometers
    0x02, 0x00,      // temperature reference 512
    100,             // temperature factor
};

void putWord(std::vector<std::uint8_t>& out, std::uint16_t w) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w & 0xFF));
}

std::uint16_t clamp10(int v) {
    return static_cast<std::uint16_t>(std::clamp(v, 0, 1023));
}

// Information bytes: how often the gain was adjusted, the lower and the upper reference were
// taken, and the firmware was updated.
constexpr int kInfoGain = 252, kInfoRefMin = 253, kInfoRefMax = 254;
constexpr int kDelayAddress = 11;
constexpr int kRangeBest = 20;    // width of a channel's range at its best delay
constexpr int kRangePerStep = 96; // wider per code away from it
constexpr int kReferenceTop = 3069;

} // namespace

void appendSum(std::vector<std::uint8_t>& bytes) {
    unsigned sum = 0;
    for (auto b : bytes) sum += b;
    bytes.push_back(static_cast<std::uint8_t>(sum & 0xFF));
}

SimSensor::SimSensor(std::uint32_t seed) : rng_(seed ? seed : 1), driftStart_(seed % kDriftPeriod) {
    resetEeprom();
    for (int n = 0; n < 3; ++n)
        bestDelay[static_cast<std::size_t>(n)] = static_cast<int>((seed + n) % 4);
}

void SimSensor::resetEeprom() {
    eeprom_.fill(0);
    std::copy(std::begin(kDefaultBlock), std::end(kDefaultBlock), eeprom_.begin());
    setId(factoryId);
    eeprom_[252] = 0x01;
    eeprom_[253] = 0x02;
    eeprom_[254] = 0x13; // read-only information bytes
    eeprom_[255] = 0x25;
}

void SimSensor::setId(std::uint16_t id) {
    eeprom_[200] = static_cast<std::uint8_t>(id >> 8);
    eeprom_[201] = static_cast<std::uint8_t>(id & 0xFF);
}

void SimSensor::setPins(std::uint8_t levels) {
    const bool resetWas = !(pins_ & 0x04);
    const bool resetNow = !(levels & 0x04);
    pins_ = levels & 0x0F;
    if (!resetWas && resetNow) {
        mode_ = Mode::Reset;
        frame_.clear();
    } else if (resetWas && !resetNow) {
        mode_ = (levels & 0x08) ? Mode::Config : Mode::Operating;
        frame_.clear();
    }
}

void SimSensor::failNextAnswers(AnswerFault fault, int count) {
    for (int i = 0; i < count; ++i) faults_.push_back(fault);
}

std::uint32_t SimSensor::random() {
    rng_ = rng_ * 1664525u + 1013904223u;
    return rng_ >> 8;
}

std::vector<std::uint8_t> SimSensor::receive(std::uint8_t byte, std::int64_t tUs) {
    if (lastByteUs_ >= 0 && tUs - lastByteUs_ > kFrameGapUs) frame_.clear();
    lastByteUs_ = tUs;
    if (mode_ == Mode::Boot) {
        std::vector<std::uint8_t> answer = bootLoader.receive(byte, tUs);
        if (bootLoader.finished()) { // the new program runs
            mode_ = Mode::Operating;
            const auto& program = bootLoader.programMemory();
            if (const auto v = ImageVersion(program.data(), program.size())) firmwareVersion = *v;
        }
        return answer;
    }
    if (mode_ != Mode::Config) {
        frame_.clear();
        return {};
    }
    frame_.push_back(byte);
    if (frame_.size() < 3) return {};
    const std::array<std::uint8_t, 3> f{frame_[0], frame_[1], frame_[2]};
    frame_.clear();
    if (static_cast<std::uint8_t>(f[0] + f[1]) != f[2]) return {}; // damaged frame: ignored
    frames_.push_back(f);
    if (!eepromChanged) return answerFrame(f);
    const std::array<std::uint8_t, 256> before = eeprom_;
    std::vector<std::uint8_t> answer = answerFrame(f);
    if (eeprom_ != before) eepromChanged();
    return answer;
}

std::vector<std::uint8_t> SimSensor::answerFrame(const std::array<std::uint8_t, 3>& f) {
    const std::uint8_t b0 = f[0];
    const std::uint8_t b1 = f[1];
    if (b1 == 0xFE) { // read one EEPROM byte: the value twice
        return withFault({eeprom_[b0], eeprom_[b0]});
    }
    if (b1 != 0xFF) { // write b0 to address b1 (0xFE/0xFF are never addresses here)
        const auto fault = writeFaults_.find(b1);
        if (dropWrites_ > 0)
            --dropWrites_;
        else if (fault == writeFaults_.end())
            eeprom_[b1] = b0;
        else if (fault->second == WriteFault::Corrupt)
            eeprom_[b1] = b0 ^ 0x01;
        if (b1 == kDelayAddress) updateRanges(animate);
        return {};
    }
    switch (b0) {
    case 0xF0: // connect / identify
    case 0x02: // version query
    {
        std::vector<std::uint8_t> a{firmwareVersion, eeprom_[200], eeprom_[201], managerVersion};
        appendSum(a);
        return withFault(std::move(a));
    }
    case 0xED: // full readout
        return withFault(readoutAnswer());
    case 0xEA: // update mode: acknowledged with the command code, then the boot loader runs
        mode_ = Mode::Boot;
        bootLoader.enter();
        return withFault({0xEA});
    case 0xEC: // EEPROM dump, no checksum
        return withFault(std::vector<std::uint8_t>(eeprom_.begin(), eeprom_.end()));
    case 0xEE: // take the lower reference
        return withFault(takeReference(false));
    case 0xEF: // take the upper reference and the temperature reference
        return withFault(takeReference(true));
    case 0xEB: // adjust the gain; acknowledged with the command code, no checksum
        return withFault(adjustGain());
    default:
        return {};
    }
}

void SimSensor::countInfo(int address) {
    auto& b = eeprom_[static_cast<std::size_t>(address)];
    if (b < 0xFF) ++b;
}

// Answer: the value (high, low), the status, the 8-bit sum of the three.
std::vector<std::uint8_t> SimSensor::takeReference(bool upper) {
    if (animate) step(); // the sensor measures once more for it
    const int sum = std::clamp<int>(live.summe, 0, kReferenceTop);
    const std::size_t own = upper ? 2 : 0, other = upper ? 0 : 2;
    const int otherRef = eeprom_[other] << 8 | eeprom_[other + 1];
    std::uint8_t status = 0;
    if (calibrationStatus_) {
        status = *calibrationStatus_;
        calibrationStatus_.reset();
    } else if (std::abs(sum - otherRef) < minReferenceDistance) {
        status = 1;
    }
    if (status == 0) {
        eeprom_[own] = static_cast<std::uint8_t>(sum >> 8);
        eeprom_[own + 1] = static_cast<std::uint8_t>(sum & 0xFF);
        if (upper && live.adcTemp != 0) {
            eeprom_[21] = static_cast<std::uint8_t>(live.adcTemp >> 8);
            eeprom_[22] = static_cast<std::uint8_t>(live.adcTemp & 0xFF);
        }
        countInfo(upper ? kInfoRefMax : kInfoRefMin);
    }
    std::vector<std::uint8_t> a;
    putWord(a, static_cast<std::uint16_t>(sum));
    a.push_back(status);
    appendSum(a);
    return a;
}

// The search over the positions runs in the sensor; it ends inside the useful range unless
// told otherwise. The acknowledgement is sent when the command has been accepted.
std::vector<std::uint8_t> SimSensor::adjustGain() {
    for (std::size_t k = 0; k < 3; ++k) {
        eeprom_[18 + k] = gainResult ? (*gainResult)[k]
                                     : static_cast<std::uint8_t>(24 + random() % 97); // 24..120
    }
    countInfo(kInfoGain);
    return {0xEB};
}

// Each channel's range is narrowest at its best delay code and wider the further the code
// in EEPROM 11 lies from it; a moving sensor adds a little noise to both ends.
void SimSensor::updateRanges(bool noise) {
    for (int n = 0; n < 3; ++n) {
        const auto k = static_cast<std::size_t>(n);
        const int code = (eeprom_[kDelayAddress] >> (2 * n)) & 0x03;
        const int width = kRangeBest + kRangePerStep * std::abs(code - bestDelay[k]);
        int lo = live.max[k] - width / 2;
        int hi = lo + width;
        if (noise) {
            lo += static_cast<int>(random() % 7) - 3;
            hi += static_cast<int>(random() % 7) - 3;
        }
        live.maxLo[k] = static_cast<std::uint16_t>(std::max(lo, 0));
        live.maxHi[k] = static_cast<std::uint16_t>(std::max(hi, 0));
    }
}

std::vector<std::uint8_t> SimSensor::withFault(std::vector<std::uint8_t> answer) {
    if (!scripted_.empty()) {
        answer = std::move(scripted_.front());
        scripted_.pop_front();
        return answer;
    }
    if (faults_.empty() || answer.empty()) return answer;
    const AnswerFault fault = faults_.front();
    faults_.pop_front();
    switch (fault) {
    case AnswerFault::Silent:
        return {};
    case AnswerFault::Short:
        answer.pop_back();
        return answer;
    case AnswerFault::BadChecksum:
        answer.back() = static_cast<std::uint8_t>(answer.back() + 1);
        return answer;
    }
    return answer;
}

// Moves the live values as a belt passing the sensor would: an object covers the channels
// for four readouts out of sixteen (the output switches off while it passes), with a little
// noise on every value. The temperature drifts slowly up and down around the reading the
// sensor started with; the channels, and with them the sum, follow it, and the compensated
// sum keeps only a small part of that drift.
void SimSensor::step() {
    ++tick_;
    if (!baseSet_) {
        for (int c = 0; c < 3; ++c) base_[c] = live.p[c];
        baseSet_ = true;
    }
    if (temperature_ == 0) temperature_ = live.adcTemp ? live.adcTemp : 512;
    const std::uint32_t phase = (tick_ / 16) % 4;
    live.dynTime = (phase == 1 || phase == 3) ? 20 : 0;
    auto jitter = [this](int span) { return static_cast<int>(random() % (2 * span + 1)) - span; };
    // The reading falls as the temperature rises; each count warmer adds three to every
    // channel.
    const int drift = TemperatureDrift(tick_ + driftStart_);
    const bool object = (tick_ / 4) % 4 == 3;
    for (int c = 0; c < 3; ++c) {
        live.p[c] = clamp10(base_[c] + (object ? -120 : 0) - 3 * drift + jitter(8));
        live.max[c] = static_cast<std::uint16_t>(std::clamp(live.max[c] + jitter(4), 0, 800));
    }
    live.summe = static_cast<std::uint16_t>(live.p[0] + live.p[1] + live.p[2]);
    live.summeTK = static_cast<std::uint16_t>(std::max(0, live.summe + 10 + 8 * drift));
    const std::uint16_t reading = std::max<std::uint16_t>(clamp10(temperature_ + drift), 1);
    live.adcTemp = phase == 3 && tick_ % 16 < 4 ? 0 : reading;
    live.dacLin = clamp10(live.dacLin + jitter(5));
    updateRanges(true);
    const bool on = live.summeTK > live.levelMax;
    live.status = static_cast<std::uint8_t>((live.status & ~0x01) | (on ? 0x01 : 0x00));
}

int TemperatureDrift(std::uint32_t tick) {
    constexpr double kPi = 3.14159265358979323846;
    return static_cast<int>(std::lround(
        kDriftSpan * std::sin(2 * kPi * static_cast<double>(tick % kDriftPeriod) / kDriftPeriod)));
}

std::vector<std::uint8_t> SimSensor::readoutAnswer() {
    if (animate) step();
    std::vector<std::uint8_t> a(eeprom_.begin(), eeprom_.begin() + 24);
    a.reserve(75);
    for (auto v : live.p) putWord(a, v);
    putWord(a, live.adcTemp);
    for (int c = 0; c < 3; ++c) {
        putWord(a, live.maxLo[c]);
        putWord(a, live.maxHi[c]);
        putWord(a, live.max[c]);
    }
    putWord(a, live.summe);
    a.push_back(live.status);
    a.push_back(live.dynTime);
    putWord(a, live.refMin);
    putWord(a, live.refMax);
    putWord(a, live.levelMin);
    putWord(a, live.levelMax);
    putWord(a, live.ref1Mess);
    putWord(a, live.dac);
    putWord(a, live.dacLin);
    putWord(a, live.summeTK);
    a.push_back(firmwareVersion);
    a.push_back(eeprom_[200]);
    a.push_back(eeprom_[201]);
    a.push_back(managerVersion);
    for (const ForcedValue& f : forcedLive) {
        const auto at = static_cast<std::size_t>(f.offset);
        if (f.width == 2 && at + 1 < a.size()) {
            a[at] = static_cast<std::uint8_t>(f.value >> 8);
            a[at + 1] = static_cast<std::uint8_t>(f.value & 0xFF);
        } else if (f.width == 1 && at < a.size()) {
            a[at] = static_cast<std::uint8_t>(f.value);
        }
    }
    appendSum(a);
    return a;
}

std::optional<std::uint8_t> SimSensor::ImageVersion(const std::uint8_t* program, std::size_t n) {
    static const char kMark[] = "KIMBX-FW V";
    const std::size_t m = sizeof kMark - 1;
    for (std::size_t i = 0; i + m + 3 <= n; ++i) {
        if (std::memcmp(program + i, kMark, m) != 0) continue;
        const std::uint8_t major = program[i + m], point = program[i + m + 1],
                           minor = program[i + m + 2];
        if (std::isdigit(major) && point == '.' && std::isdigit(minor))
            return static_cast<std::uint8_t>((major - '0') * 10 + (minor - '0'));
    }
    return std::nullopt;
}

} // namespace kimbx::sim
