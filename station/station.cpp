/*
 * Runs one test worker per adapter port at once and formats each unit's result. RunUnits starts a
 * thread per port; each waits at a latch until all have taken their start time, then opens a
 * Recording and a Session, runs hooks.work through Connected and stores the sensor ID under a
 * mutex the threads share. After the work, or after an exception, the end lambda hands the unit to
 * hooks.ended and folds records the history could not place into its code and cause. The thread
 * then marks the port's step on the Board, notes other ports that answered with the same sensor ID
 * and passes its result line to the Board. UnitResult renders a Unit as one JSON line or as text,
 * and DuplicateIds reports each ID seen on two or more ports.
 */
#include "station/station.h"

#include "platform/trace.h"

#include <algorithm>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

namespace kimbx::station {

std::string Seconds(std::int64_t us) {
    // Rounds to the nearest tenth and clamps negatives to 0: 1,234,567 us gives 12 tenths, "1.2";
    // 1,250,000 us gives 13, "1.3".
    const std::int64_t tenths = (std::max<std::int64_t>(us, 0) + 50'000) / 100'000;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string ResultWord(const Unit& u) {
    // The error flag wins over any code; a sensor code with differences reads "differs", other
    // codes not listed read "failed".
    if (u.error) return "error";
    switch (u.code) {
    case kExitOk:
        return "ok";
    case kExitSensor:
        return u.differences.empty() ? "failed" : "differs";
    case kExitUsage:
        return "refused";
    case kExitFile:
        return "file error";
    case kExitInterrupted:
        return "interrupted";
    case kExitNotRecorded:
        return "not recorded";
    default:
        return "failed";
    }
}

std::string JsonLine(const JsonPtr& object) {
    const std::unique_ptr<char, void (*)(void*)> text(cJSON_PrintUnformatted(object.get()),
                                                      &cJSON_free);
    // Compact JSON ending in a newline, freed with cJSON_free; "{}" when printing fails.
    return text ? std::string(text.get()) + "\n" : std::string("{}\n");
}

std::string UnitResult(const Unit& u, const ResultStyle& o) {
    const bool ok = u.code == kExitOk;
    // Only a stopped unit shows where it stopped.
    const bool stopped = !ok && u.differences.empty(); // a diff that differs ran to its end
    const std::string word = ResultWord(u);
    const std::string seconds = Seconds(u.endUs - u.startUs);
    if (o.json) {
        JsonPtr j(cJSON_CreateObject(), &cJSON_Delete);
        cJSON_AddNumberToObject(j.get(), "port", static_cast<double>(u.port.portId));
        cJSON_AddStringToObject(j.get(), "serial", u.port.serial.c_str());
        cJSON_AddStringToObject(j.get(), "location", u.port.location.c_str());
        // A negative sensor means no ID was learned, written as null.
        if (u.sensor >= 0)
            cJSON_AddNumberToObject(j.get(), "sensor", u.sensor);
        else
            cJSON_AddNullToObject(j.get(), "sensor");
        cJSON_AddStringToObject(j.get(), "result", word.c_str());
        cJSON_AddNumberToObject(j.get(), "exit", u.code);
        // Added raw, so the number appears exactly as Seconds wrote it, such as 1.2, with no float
        // digits added.
        cJSON_AddRawToObject(j.get(), "seconds", seconds.c_str());
        if (stopped) cJSON_AddStringToObject(j.get(), "stopped_at", u.where.c_str());
        if (!u.cause.empty()) cJSON_AddStringToObject(j.get(), "cause", u.cause.c_str());
        if (!u.sameId.empty()) {
            cJSON* same = cJSON_AddArrayToObject(j.get(), "same_sensor_id_as");
            for (const std::uint32_t id : u.sameId)
                cJSON_AddItemToArray(same, cJSON_CreateNumber(static_cast<double>(id)));
        }
        // Differences style always writes the list, empty if need be; a readout that is no valid
        // JSON is left out without notice; otherwise the output goes in as an array of lines.
        if (o.output == ResultStyle::Output::Differences) {
            cJSON* list = cJSON_AddArrayToObject(j.get(), "differences");
            for (const auto& [field, sensor, file] : u.differences) {
                cJSON* d = cJSON_CreateObject();
                cJSON_AddStringToObject(d, "field", field.c_str());
                cJSON_AddNumberToObject(d, "sensor", sensor);
                cJSON_AddNumberToObject(d, "file", file);
                cJSON_AddItemToArray(list, d);
            }
        } else if (o.output == ResultStyle::Output::Readout && !u.output.empty()) {
            if (cJSON* readout = cJSON_Parse(u.output.c_str()))
                cJSON_AddItemToObject(j.get(), "readout", readout);
        } else if (!u.output.empty()) {
            cJSON* lines = cJSON_AddArrayToObject(j.get(), "output");
            for (const std::string& l : Lines(u.output))
                cJSON_AddItemToArray(lines, cJSON_CreateString(l.c_str()));
        }
        return JsonLine(j);
    }
    // An empty serial or location and an unknown sensor show as "-"; the output follows below,
    // each line indented four spaces.
    std::string text = "port " + std::to_string(u.port.portId) + "  serial " +
                       (u.port.serial.empty() ? "-" : u.port.serial) + "  location " +
                       (u.port.location.empty() ? "-" : u.port.location) + "  sensor " +
                       (u.sensor < 0 ? "-" : std::to_string(u.sensor)) + "  " + word +
                       (stopped ? " at " + u.where : "") +
                       (u.cause.empty() ? "" : " (" + u.cause + ")") + "  " + seconds + " s";
    if (!u.sameId.empty()) {
        text += "  same sensor ID as port";
        for (const std::uint32_t id : u.sameId) text += " " + std::to_string(id);
    }
    text += "\n";
    for (const std::string& l : Lines(u.output)) text += "    " + l + "\n";
    return text;
}

StationRun RunUnits(Runtime& runtime, const std::vector<UnitPort>& ports, const StationSetup& setup,
                    const UnitHooks& hooks) {
    StationRun run;
    std::vector<Unit>& units = run.units;
    units.resize(ports.size());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        units[i].port = ports[i];
        names.push_back(ports[i].name());
    }
    Board board(names, setup.output);
    // Also guards each Unit as the end lambda replaces it, and the sameId scan and result line.
    std::mutex mutex; // the units' sensor IDs
    const std::int64_t started = runtime.clock.nowUs();
    std::vector<std::thread> threads;
    // Every thread arrives once, so none starts its work before all have taken their start time.
    std::latch ready(static_cast<std::ptrdiff_t>(units.size()));
    for (std::size_t i = 0; i < units.size(); ++i)
        threads.emplace_back([&, i] {
            Unit& u = units[i];
            // The ports start together (on a virtual clock: at one time).
            u.startUs = runtime.clock.nowUs();
            ready.arrive_and_wait();
            Messages um(board, i, names[i]);
            Trace::setThreadTag(names[i]); // the port's trace lines name it
            // A fault inside the program (an exception) ends this port alone, as an error with
            // its cause; the other ports go on.
            std::optional<Recording> kept;
            bool endedTold = false;
            // Once the unit is over (also after an internal error): its record, then its result.
            const auto end = [&](Recording& recording) {
                if (hooks.ended) {
                    endedTold = true;
                    // The other ports read each unit's sensor ID under the lock: what the hook
                    // changes is handed over under it too.
                    Unit changed = u;
                    hooks.ended(i, changed, recording);
                    const std::lock_guard lock(mutex);
                    u = std::move(changed);
                }
                // A record that neither the store nor its spool took fails the unit, with a
                // code of its own and the history as its cause.
                const std::size_t lost = recording.history.held() + recording.history.lost();
                // reportLost may turn the unit's code into its own code for a lost record.
                u.code = recording.reportLost(u.code);
                if (lost > 0)
                    u.cause += (u.cause.empty() ? "" : "; ") + std::string("history: ") +
                               std::to_string(lost) +
                               " record(s) taken neither by the store nor by its spool";
            };
            try {
                // kept lives outside the try, so the catch path can still make the unit's record.
                Recording& recording = kept.emplace(setup.historyLocation, um);
                recording.sensor.setLot(setup.lot);
                recording.sensor.setLocation(u.port.location); // the slot, on every record
                Session session(runtime, u.port, setup.verbose, um, recording.sensor);
                session.print = [&u](const std::string& text) { u.output += text; };
                u.code = Connected(
                    session, [&](Session& s) { return hooks.work(i, s, recording); },
                    [&](Session& s) {
                        const std::lock_guard lock(mutex);
                        u.sensor = s.who.id;
                    });
                u.differences = session.differences;
                u.cause = session.cause;
                // A unit that failed on an adapter the search no longer finds: it was pulled out.
                if (u.code == kExitSensor && u.differences.empty() &&
                    !AdapterPresent(runtime, u.port.portId))
                    u.cause = cause::kGone;
                end(recording);
            } catch (const std::exception& e) {
                u.error = true;
                u.cause = std::string("internal error: ") + e.what();
            } catch (...) {
                u.error = true;
                u.cause = "internal error";
            }
            if (u.error) {
                u.code = kExitSensor;
                um.error("kimbx: " + u.cause + "; this port stops here");
                // The unit's session is gone (its adapter closed): the unit still gets its
                // record, an ERROR with the fault as its cause.
                if (kept && !endedTold) {
                    try {
                        end(*kept);
                    } catch (...) {
                        um.error("kimbx: the unit's record could not be made after the fault");
                    }
                }
                // end may have set the code back through reportLost; a unit that ended in an
                // internal error never reads ok.
                if (u.code == kExitOk) u.code = kExitSensor;
            }
            u.endUs = runtime.clock.nowUs();
            u.where = board.where(i);
            const std::string word = ResultWord(u);
            // Ok and differing units show the word alone; others add where they stopped.
            board.step(i, u.code == kExitOk || !u.differences.empty() ? word
                                                                      : word + " at " + u.where);
            std::string line;
            {
                const std::lock_guard lock(mutex);
                // Sees only IDs other ports have set by now; a port that gets its ID later finds
                // this one instead, and DuplicateIds gives the whole picture after the run.
                for (const Unit& other : units)
                    if (&other != &u && u.sensor >= 0 && other.sensor == u.sensor)
                        u.sameId.push_back(other.port.portId);
                // hooks.result, when set, replaces the default formatting.
                line = hooks.result ? hooks.result(i, u) : UnitResult(u, setup.style);
            }
            board.result(line);
        });
    for (std::thread& t : threads) t.join();
    // Runs only after every port's thread has joined.
    board.finish();

    // The run's wall time spans from the earliest start to the latest end, never less than from
    // the call's own start to now.
    std::int64_t first = started, last = runtime.clock.nowUs();
    for (const Unit& u : units) {
        first = std::min(first, u.startUs);
        last = std::max(last, u.endUs);
    }
    run.wallUs = last - first;
    return run;
}

// Reports each ID once and skips units without one. Example: ports with IDs 5, 5 and 7 give one
// error naming two ports and return {5}.
std::vector<int> DuplicateIds(const std::vector<Unit>& units, Messages& m) {
    std::vector<int> duplicates;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (units[i].sensor < 0 ||
            std::find(duplicates.begin(), duplicates.end(), units[i].sensor) != duplicates.end())
            continue;
        std::string on;
        int count = 0;
        for (const Unit& u : units)
            if (u.sensor == units[i].sensor) {
                on += (count++ ? ", " : "") + u.port.name();
            }
        if (count < 2) continue;
        duplicates.push_back(units[i].sensor);
        m.error("kimbx: the sensor ID " + std::to_string(units[i].sensor) + " answered on " +
                std::to_string(count) + " ports: " + on);
    }
    return duplicates;
}

} // namespace kimbx::station
