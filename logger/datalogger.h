// The data logger's rules and formats, without widgets: what a readout gives the logger, when
// a tick stores, and the texts of the list and of the ASCII and CSV files.
//
// Files are ISO-8859-1 text, appended to; every line ends with "\n". Each run writes a header
// at its first stored tick and a record at every further one:
//   header (both forms)  RefMax:<uiRef1> ADCTempRef:<uiADC_TempRef>
//                        and for CSV also the line  °C;Summe;SummeTK;ADCTemp;Q  (always ";")
//   ASCII record         temperature, sum, compensated sum, ADCTemp and Q, each on a line
//                        of its own, then the line  End
//   CSV record           the same five fields on one line, each followed by the separator
//                        text, the last one too:  23;1234;1250;612;1;
// The list in the window gets one line per record:  (23°C) / 1234 / 1250 / 612  /1  #1
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace kimbx {

// rgDaten's items.
enum class LoggerOutput { DisplayOnly = 0, Ascii = 1, Csv = 2 };
// rgStoreLogic's items. The raw temperature reading falls as the temperature rises.
enum class StoreRule {
    Rising = 0,  // "Aufsteigend": the reading fell below the last stored one
    Falling = 1, // "Absteigend": the reading rose above the last stored one
    Change = 2,  // "Änderung": the reading differs from the last stored one
};

// What the logger takes from a 75-byte readout answer.
struct LoggerSample {
    std::uint16_t adcTemp = 0; // bytes 30-31; 0 = no temperature
    std::uint16_t summe = 0;   // bytes 50-51
    std::uint16_t summeTK = 0; // bytes 68-69
    bool q = false;            // bit 0 of the status byte 52: the switching output is on
    std::uint16_t refMax = 0;  // uiRef1, bytes 2-3 (for the header)
    std::uint16_t tempRef = 0; // uiADC_TempRef, bytes 21-22 (for the header)
};
LoggerSample TakeSample(const std::uint8_t* answer75);

// Kept for the life of the program; Start resets the reading and the counter.
struct LoggerState {
    std::uint16_t lastReading = 0; // last stored raw temperature reading
    bool lastQ = false;            // last stored switching output state
    int counter = 0;               // records of this run; 0 until the header is stored
};

// Start of a run: the last reading becomes 65535 for "Aufsteigend", 0 otherwise (so that the
// first reading stores), and the counter 0. The last Q stays.
void StartRun(LoggerState& state, StoreRule rule);

// Whether a tick with this reading and Q stores (unsigned comparisons with the last stored
// reading); a change of Q stores under every rule. A reading of 0 is never passed here.
bool ShouldStore(StoreRule rule, std::uint16_t reading, bool q, const LoggerState& state);

// A stored tick: the number it stores under (0 = the header, then 1, 2, ...), or nothing.
// Remembers the reading and Q and counts up when it stores.
std::optional<int> StoreTick(LoggerState& state, StoreRule rule, std::uint16_t reading, bool q);

// The texts of the value labels, as the file records repeat them.
struct RecordFields {
    std::string temp, summe, summeTK, adcTemp, q;
};

// File texts, ISO-8859-1. The separator is taken byte for byte.
std::string HeaderText(LoggerOutput output, int refMax, int tempRef);
std::string RecordText(LoggerOutput output, const RecordFields& fields,
                       const std::string& separator);
// The list line (UTF-8).
std::string ListLine(int temp, int summe, int summeTK, int adcTemp, const std::string& q,
                     int record);

// The live trend of a run: one point per successful tick, the oldest dropped beyond capacity.
struct TrendPoint {
    double seconds = 0;             // since Start
    std::optional<int> temperature; // whole °C; none without a reading
    int summe = 0, summeTK = 0;
    bool q = false;
};

class TrendBuffer {
public:
    explicit TrendBuffer(std::size_t capacity = 3000) : capacity_(capacity) {}
    void clear() { points_.clear(); }
    void add(const TrendPoint& p);
    const std::deque<TrendPoint>& points() const { return points_; }
    std::size_t capacity() const { return capacity_; }

private:
    std::size_t capacity_;
    std::deque<TrendPoint> points_;
};

} // namespace kimbx
