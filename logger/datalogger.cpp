/*
 * Holds the logger's rules and texts. TakeSample picks values from a readout answer, and StartRun
 * and StoreTick decide per tick whether to store and under what number. The text functions turn
 * stored values into header, record and list text, and TrendBuffer keeps the recent points of a
 * run.
 */
#include "logger/datalogger.h"

#include "params/parameter_block.h"
#include "platform/i18n.h"

namespace kimbx {

LoggerSample TakeSample(const std::uint8_t* a) {
    LoggerSample s;
    s.adcTemp = Word(a, 30);
    s.summe = Word(a, 50);
    s.summeTK = Word(a, 68);
    s.q = (a[52] & 0x01) != 0;
    s.refMax = Word(a, 2);
    s.tempRef = Word(a, 21);
    return s;
}

void StartRun(LoggerState& state, StoreRule rule) {
    // Rising starts from 65535 so any lower reading stores. The others start from 0 so any higher
    // or different reading does.
    state.lastReading = rule == StoreRule::Rising ? 65535 : 0;
    state.counter = 0;
}

bool ShouldStore(StoreRule rule, std::uint16_t reading, bool q, const LoggerState& state) {
    // A change of Q stores before the rule is consulted, even with an unchanged reading.
    if (q != state.lastQ) return true;
    switch (rule) {
    case StoreRule::Rising:
        return reading < state.lastReading;
    case StoreRule::Falling:
        return reading > state.lastReading;
    case StoreRule::Change:
        return reading != state.lastReading;
    }
    return false;
}

std::optional<int> StoreTick(LoggerState& state, StoreRule rule, std::uint16_t reading, bool q) {
    if (!ShouldStore(rule, reading, q, state)) return std::nullopt;
    state.lastReading = reading;
    state.lastQ = q;
    // Post-increment means the first store answers 0, the header's number, and the next one
    // answers 1.
    return state.counter++;
}

std::string HeaderText(LoggerOutput output, int refMax, int tempRef) {
    std::string text = Raw("RefMax:%d ADCTempRef:%d", refMax, tempRef) + "\n";
    if (output == LoggerOutput::Csv)
        text += "\xB0"
                "C;Summe;SummeTK;ADCTemp;Q\n";
    return text;
}

std::string RecordText(LoggerOutput output, const RecordFields& f, const std::string& separator) {
    const std::string* fields[] = {&f.temp, &f.summe, &f.summeTK, &f.adcTemp, &f.q};
    std::string text;
    // DisplayOnly matches neither branch and gets an empty text.
    if (output == LoggerOutput::Ascii) {
        for (const std::string* field : fields) text += *field + "\n";
        text += "End\n";
    } else if (output == LoggerOutput::Csv) {
        for (const std::string* field : fields) text += *field + separator;
        text += "\n";
    }
    return text;
}

std::string ListLine(int temp, int summe, int summeTK, int adcTemp, const std::string& q,
                     int record) {
    return Raw("(%d\u00b0C) / %d / %d / %d  /%s  #%d", temp, summe, summeTK, adcTemp, q.c_str(),
               record);
}

// With a capacity of 0, every added point is dropped again at once.
void TrendBuffer::add(const TrendPoint& p) {
    points_.push_back(p);
    while (points_.size() > capacity_) points_.pop_front();
}

} // namespace kimbx
