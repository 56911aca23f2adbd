// Runs the built `kimbx` as a process against its simulated station, each test in a folder of
// its own for the window's settings, the history and the simulated sensors' memories.
#pragma once

#include "support/child_process.h"
#include "support/fixtures.h"

#include <QFile>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kimbx::test {

struct Result {
    int code = -1;
    std::string out, err;
    std::vector<std::string> trace; // calls without their time stamps
    bool has(const std::string& call) const {
        return std::find(trace.begin(), trace.end(), call) != trace.end();
    }
    // The frames written to the line, as their hex bytes.
    std::vector<std::string> writes() const {
        std::vector<std::string> w;
        for (const std::string& c : trace)
            if (c.rfind("FT_Write ", 0) == 0) w.push_back(c.substr(c.find(" : ") + 3));
        return w;
    }
    bool touchedTheLine() const {
        return std::any_of(trace.begin(), trace.end(), [](const std::string& c) {
            return c.rfind("FT_Open", 0) == 0 || c.rfind("FT_Write", 0) == 0;
        });
    }
};

// Runs the built `kimbx` with a trace in a folder of its own.
class Runner {
public:
    QString path(const QString& name) const { return dir.filePath(name); }
    void writeFile(const QString& name, const std::string& text) const {
        std::ofstream(path(name).toStdString(), std::ios::binary) << text;
    }
    std::string readFile(const QString& name) const {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }
    QString tracePath() const { return dir.filePath("trace.txt"); }

    test::ChildProcess* start(QStringList args, bool virtualClock) {
        auto* p = new test::ChildProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("KIMBX_ADAPTER");
        env.remove("KIMBX_TRACE");
        env.remove("KIMBX_CLOCK");
        env.remove("KIMBX_HISTORY");
        env.remove("KIMBX_SIM_EEPROM");
        if (virtualClock) env.insert("KIMBX_CLOCK", "virtual");
        env.insert("XDG_CONFIG_HOME", path("config")); // the window's settings stay apart
        env.insert("XDG_DATA_HOME", path("data"));     // so do the history and the sensor's memory
        for (auto it = environment.cbegin(); it != environment.cend(); ++it)
            env.insert(it.key(), it.value());
        p->setProcessEnvironment(env);
        QFile::remove(tracePath());
        args.prepend(tracePath());
        args.prepend("--trace");
        p->start(program, args);
        return p;
    }
    Result finish(test::ChildProcess* p) {
        Result r;
        EXPECT_TRUE(p->waitForFinished(120000));
        r.code = p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
        r.out = p->readAllStandardOutput().toStdString();
        r.err = p->readAllStandardError().toStdString();
        r.trace = test::TraceCalls(tracePath().toStdString());
        delete p;
        return r;
    }
    Result kimbx(const QStringList& args) { return finish(start(args, true)); }

    // The default places of the history and of the simulated sensor's memory.
    QString historyFile() const { return path("data/quendel-electronic/KIMBX/history.sqlite"); }
    QString memoryFile() const { return path("data/quendel-electronic/KIMBX/sim-sensor.eeprom"); }

    QTemporaryDir dir;
    QMap<QString, QString> environment; // set for every run of kimbx, after the defaults
    QString program = KIMBX_CLI;        // the kimbx that runs
};

} // namespace kimbx::test
