// The data logger's store rules, its file and list formats, its trend buffer, and appending
// to an outside file.
#include "logger/datalogger.h"
#include "platform/file_io.h"
#include "sim/sim_sensor.h"

#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <vector>

using namespace kimbx;

namespace {

struct Tick {
    std::uint16_t reading;
    bool q;
    // -1 stands for a tick where StoreTick returns no value.
    int stored; // the record number stored, -1 = none
};

void run(StoreRule rule, const std::vector<Tick>& ticks, bool lastQ = false) {
    LoggerState state;
    state.lastQ = lastQ;
    // StartRun sets the counter back to 0, so the first record of each run is numbered 0; lastQ,
    // set before StartRun, survives it.
    state.counter = 17; // a run before
    StartRun(state, rule);
    int n = 0;
    for (const Tick& t : ticks) {
        const std::optional<int> stored = StoreTick(state, rule, t.reading, t.q);
        EXPECT_EQ(stored.value_or(-1), t.stored)
            << "rule " << static_cast<int>(rule) << " tick " << n << " reading " << t.reading;
        ++n;
    }
}

TEST(StoreRules, ReadingsAndQ) {
    // "Aufsteigend": a falling reading (a rising temperature) stores.
    run(StoreRule::Rising, {{600, false, 0}, {605, false, -1}, {598, false, 1}, {598, false, -1}});
    // "Absteigend": a rising reading stores.
    run(StoreRule::Falling, {{600, false, 0}, {605, false, 1}, {598, false, -1}});
    // "Änderung": every change stores.
    run(StoreRule::Change, {{600, false, 0}, {600, false, -1}, {601, false, 1}, {599, false, 2}});
    // A change of Q alone stores under every rule, in both directions.
    for (StoreRule rule : {StoreRule::Rising, StoreRule::Falling, StoreRule::Change})
        run(rule, {{600, false, 0}, {600, true, 1}, {600, true, -1}, {600, false, 2}});
    // The last Q comes from the run before: a reading that alone would not store does when Q
    // differs from it.
    run(StoreRule::Rising, {{65535, true, 0}}, false);
    // Here lastQ is true like the tick's Q, and 65535 is not below the start value 65535, so
    // nothing stores.
    run(StoreRule::Rising, {{65535, true, -1}}, true);
    // Unsigned comparisons with the start values 65535 and 0.
    run(StoreRule::Rising, {{65535, false, -1}, {1, false, 0}});
    // Under Falling, 65535 after 1 is a rise: readings compare unsigned, never as -1.
    run(StoreRule::Falling, {{1, false, 0}, {65535, false, 1}});
}

TEST(StoreRules, StartResetsReadingAndCounterButNotQ) {
    // The aggregate order is lastReading, lastQ, counter: 123, true, 9.
    LoggerState state{123, true, 9};
    // Rising starts from 65535 so any lower first reading stores; Change starts from 0.
    StartRun(state, StoreRule::Rising);
    EXPECT_EQ(state.lastReading, 65535);
    EXPECT_EQ(state.counter, 0);
    EXPECT_TRUE(state.lastQ);
    StartRun(state, StoreRule::Change);
    EXPECT_EQ(state.lastReading, 0);
}

TEST(LoggerFormats, FileTextsByteForByte) {
    EXPECT_EQ(HeaderText(LoggerOutput::Ascii, 2000, 512), "RefMax:2000 ADCTempRef:512\n");
    EXPECT_EQ(HeaderText(LoggerOutput::Csv, 0, 65535), "RefMax:0 ADCTempRef:65535\n\xB0"
                                                       "C;Summe;SummeTK;ADCTemp;Q\n");
    const RecordFields f{"23", "1234", "1250", "612", "1"};
    // Csv writes the separator after every field, the last one included, so " | " leaves a
    // trailing " | " before the newline.
    EXPECT_EQ(RecordText(LoggerOutput::Csv, f, ";"), "23;1234;1250;612;1;\n");
    EXPECT_EQ(RecordText(LoggerOutput::Csv, f, " | "), "23 | 1234 | 1250 | 612 | 1 | \n");
    EXPECT_EQ(RecordText(LoggerOutput::Csv, {"-5", "0", "0", "1023", "0"}, "\t"),
              "-5\t0\t0\t1023\t0\t\n");
    // Ascii writes each field on its own line and closes the record with "End".
    EXPECT_EQ(RecordText(LoggerOutput::Ascii, f, ";"), "23\n1234\n1250\n612\n1\nEnd\n");
    // A list line shows the temperature in parentheses, the three numbers, the Q text and the
    // record number after "#".
    EXPECT_EQ(ListLine(23, 1234, 1250, 612, "1", 1), "(23\u00b0C) / 1234 / 1250 / 612  /1  #1");
    EXPECT_EQ(ListLine(-34, 0, 65535, 1023, "0", 1000),
              "(-34\u00b0C) / 0 / 65535 / 1023  /0  #1000");
}

TEST(LoggerFormats, SampleFromTheReadoutAnswer) {
    sim::SimSensor sensor;
    sensor.animate = false;
    sensor.live.adcTemp = 0x0258;
    sensor.live.summe = 0x1234;
    sensor.live.summeTK = 0xFEDC;
    sensor.live.status = 0xE5;
    // refMax reads bytes 2 and 3 high byte first: 0x0B, 0xB8 gives 0x0BB8 = 3000; bytes 21 and 22
    // give 0x03FF = 1023 for tempRef.
    sensor.eeprom()[2] = 0x0B;
    sensor.eeprom()[3] = 0xB8;
    sensor.eeprom()[21] = 0x03;
    sensor.eeprom()[22] = 0xFF;
    const std::vector<std::uint8_t> answer = sensor.readoutAnswer();
    ASSERT_EQ(answer.size(), 75u);
    const LoggerSample s = TakeSample(answer.data());
    // adcTemp 0x0258 reads back as 600.
    EXPECT_EQ(s.adcTemp, 600);
    EXPECT_EQ(s.summe, 0x1234);
    EXPECT_EQ(s.summeTK, 0xFEDC);
    EXPECT_TRUE(s.q);
    EXPECT_EQ(s.refMax, 3000);
    EXPECT_EQ(s.tempRef, 1023);
    sensor.live.status = 0xFE;
    EXPECT_FALSE(TakeSample(sensor.readoutAnswer().data()).q);
}

TEST(LoggerTrend, KeepsTheLastPoints) {
    TrendBuffer buffer(4);
    // With room for 4, the ten adds keep points 6 to 9, oldest first.
    for (int i = 0; i < 10; ++i) buffer.add(TrendPoint{double(i), std::nullopt, i, i, false});
    ASSERT_EQ(buffer.points().size(), 4u);
    EXPECT_EQ(buffer.points().front().seconds, 6);
    EXPECT_EQ(buffer.points().back().summe, 9);
    buffer.clear();
    EXPECT_TRUE(buffer.points().empty());
    EXPECT_GE(TrendBuffer().capacity(), 2000u);
}

std::string content(const std::string& path) {
    // Reads the file whole in binary, so single bytes and line ends come back unchanged.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AppendToFile, AppendsToRegularFilesOnly) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("log.csv").toStdString();
    // The first append creates the file.
    ASSERT_TRUE(AppendToRegularFile(path, "a\n"));
    ASSERT_TRUE(AppendToRegularFile(path, std::string("\xB0"
                                                      "b\n")));
    EXPECT_EQ(content(path), "a\n\xB0"
                             "b\n");
    // An empty append succeeds and leaves the content as it was.
    EXPECT_TRUE(AppendToRegularFile(path, ""));
    EXPECT_EQ(content(path), "a\n\xB0"
                             "b\n");
    // A FIFO without a reader fails at once instead of waiting; folders and devices fail too.
    const std::string fifo = dir.filePath("pipe").toStdString();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // An empty path and a file in a missing folder fail as well.
    for (const std::string& bad :
         {fifo, dir.path().toStdString(), std::string("/dev/null"), std::string(""),
          dir.filePath("no/such/folder/log.csv").toStdString()})
        EXPECT_FALSE(AppendToRegularFile(bad, "x\n")) << bad;
}

} // namespace
