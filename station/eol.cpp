/*
 * Runs the end-of-line test of one unit and turns its result into a console line, JSON and a
 * history record. RunUnitTest walks the plan's steps through one UnitRun, which keeps what the
 * steps share: the ID given, whether a TK came with it, the unit's own settings and the block
 * sent. Each attempt yields an Attempt, whose retry flag decides whether the step runs again. Once
 * the session ends, SettleVerdict completes the result, and TestRecord and TestResultText then
 * read it. TestsOf, YieldLines and AddYieldJson read stored test records back for a lot's yield.
 */
#include "station/eol.h"

#include "identity/id_transfer.h"
#include "identity/idfile.h"
#include "params/display.h"
#include "params/readout.h"
#include "station/station.h"

#include <algorithm>
#include <charconv>
#include <cjson/cJSON.h>
#include <cmath>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace kimbx::station {

namespace {

// What one attempt of a step came to.
struct Attempt {
    // The defaults make a value-initialised Attempt a success with no cause and no retry, which
    // Done() returns.
    StepOutcome outcome = StepOutcome::Done;
    std::string why;
    bool retry = false; // a link error: worth another attempt
};

Attempt Done() {
    return {};
}
Attempt Failed(std::string why) {
    return {StepOutcome::Fail, std::move(why), false};
}
// An error of the link (no or an invalid answer, a block refused): tried again.
Attempt LinkError(std::string why) {
    return {StepOutcome::Error, std::move(why), true};
}
// An error that another attempt cannot mend (a file, the store, the adapter gone).
Attempt FinalError(std::string why) {
    return {StepOutcome::Error, std::move(why), false};
}

// The outcome of an operation's code, with the session's cause.
Attempt FromCode(Session& s, int code, const std::string& otherwise) {
    // The order of checks matters: success first, then an interrupt (by code or by a pending stop)
    // wins over any cause, then a vanished adapter makes the error final, and only otherwise is it
    // a link error that may be tried again.
    if (code == kExitOk) return Done();
    if (code == kExitInterrupted || StopRequested())
        return {StepOutcome::Aborted, cause::kInterrupted, false};
    // The session's own cause is preferred; the caller's text stands in only when the operation
    // left none.
    const std::string why = s.cause.empty() ? otherwise : s.cause;
    if (!AdapterPresent(s.runtime, s.portId)) return FinalError(cause::kGone);
    return LinkError(why);
}

// A readout now; its settings and its live values.
bool ReadNow(Session& s, ParameterBlock& settings, std::map<std::string, double>* live) {
    // The link is opened if needed before each readout, so a read after a reconnect or a failed
    // attempt does not depend on the earlier state of the port.
    s.link.ensureOpen();
    // On an answer that is not Valid, neither settings nor live is touched and the caller decides
    // how the step ends.
    if (ReadOut(s.link, s.answer.data()) != ReadoutResult::Valid) return false;
    settings = Session::SettingsOf(s.answer.data());
    if (live) {
        // Cleared so that no value from an earlier readout survives into this one.
        live->clear();
        for (const NamedField& f : ReadoutFields())
            (*live)[f.name] = FieldValue(s.answer.data(), f);
        const ReadoutAnswer r = DecodeReadout(s.answer.data());
        // A zero ADC temperature leaves temperatureC out of live, so measure counts that readout
        // as missing for the field.
        if (r.adcTemp != 0) (*live)["temperatureC"] = TemperatureC(r.adcTemp);
    }
    return true;
}

// A linear search by name; nullptr for a name not in BlockFields, which kept() silently drops.
const NamedField* BlockField(const std::string& name) {
    for (const NamedField& f : BlockFields())
        if (name == f.name) return &f;
    return nullptr;
}

void CopyField(const NamedField& f, const ParameterBlock& from, ParameterBlock& to) {
    // Copies the field's width bytes at its offset; both blocks share one layout, so the same
    // indices address the same field.
    for (int k = 0; k < f.width; ++k)
        to[static_cast<std::size_t>(f.offset + k)] = from[static_cast<std::size_t>(f.offset + k)];
}

// "V1.3" for "1.3" or "V1.3" as a plan gives it.
std::string WantedVersion(const std::string& version) {
    // "v1.3" and "V1.3" both give "V1.3", and "1.3" gives "V1.3", so the comparison with
    // VersionText does not depend on how the plan wrote it.
    if (!version.empty() && (version[0] == 'V' || version[0] == 'v'))
        return "V" + version.substr(1);
    return "V" + version;
}

// The limits as the plan gives them, never rounded: a value just outside reads as outside.
std::string LimitText(const Limit& l) {
    // With low 10, high 20 and a marginal band, the text reads as the two ranges joined by ",
    // marginal ".
    std::string text = NumberText(l.low) + ".." + NumberText(l.high);
    if (l.marginal)
        text +=
            ", marginal " + NumberText(l.marginal->first) + ".." + NumberText(l.marginal->second);
    return text;
}

// The value with as many decimals as it takes to read outside low..high (it lies outside).
std::string OutsideTextOf(double value, double low, double high) {
    // Tries fixed notation with 0 to 17 decimals and returns the first text that, parsed back,
    // lies outside. For 37.96 against a low of 38: "38" and "38.0" parse as 38, which is not below
    // 38, but "37.96" is, so that text is returned.
    for (int decimals = 0; decimals <= 17; ++decimals) {
        char text[64];
        const auto [end, ec] =
            std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
        // A to_chars error ends the search; the NumberText fallback below then applies.
        if (ec != std::errc()) break;
        double back = 0;
        std::from_chars(text, end, back);
        if (back < low || back > high) return std::string(text, end);
    }
    // Reached when no fixed text up to 17 decimals reads outside the limits.
    return NumberText(value);
}

// Line breaks and tabs (a server's error text has them) as blanks: a cause is one line.
std::string OneLineOf(std::string text) {
    // Each character is replaced one for one, so "a\r\nb" becomes "a  b" and the length stays the
    // same.
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return text;
}

// The steps of one unit, with what they share: the ID it was given, the TK written with it, its
// own settings before the article's went in, and the block that was sent.
class UnitRun {
public:
    // Holds references only: the session, inputs, ID source and result must outlive the run. One
    // UnitRun serves every attempt of every step of a unit, so its members carry over from one
    // step to the next.
    UnitRun(Session& s, const TestInputs& in, const IdSource& ids, UnitTestResult& r)
        : s_(s), in_(in), plan_(in.plan), ids_(ids), r_(r) {}

    Attempt run(Step step) {
        switch (step) {
        case Step::Firmware:
            return firmware();
        case Step::Id:
            return id();
        case Step::Settings:
            return settings();
        case Step::Verify:
            return verify();
        case Step::Measure:
            return measure();
        }
        // Reached only for a Step value outside the cases above; the error is final, so it is not
        // tried again.
        return FinalError("unknown step");
    }

private:
    Attempt firmware() {
        const std::string want = WantedVersion(plan_.firmwareVersion);
        // Skipped only when the reported version text already equals the wanted one and the plan
        // does not demand the update every time.
        if (!plan_.firmwareAlways && VersionText(s_.who.firmware) == want)
            return {StepOutcome::Skipped, {}, false};
        const Attempt updated =
            FromCode(s_, UpdateSensor(s_, in_.firmware, true), "the update failed");
        if (updated.outcome != StepOutcome::Done) return updated;
        // The new program runs: connected again, it must report the plan's version.
        s_.messages.step("connecting after the update");
        // A failed reconnect is a link error, so it is retried, unless a stop was asked for, which
        // aborts.
        if (!Reconnect(s_)) {
            if (StopRequested()) return {StepOutcome::Aborted, cause::kInterrupted, false};
            return LinkError(s_.cause.empty() ? std::string(cause::kNoSensor) : s_.cause);
        }
        // Stored before the comparison so that the result shows the version the unit reports even
        // when the step fails.
        r_.firmwareAfter = VersionText(s_.who.firmware);
        // A wrong version after a successful update is FAIL; another attempt would not change it.
        if (r_.firmwareAfter != want)
            return Failed("the unit reports " + r_.firmwareAfter + " after the update, not " +
                          want);
        return Done();
    }

    Attempt id() {
        // id_ survives across attempts, so a retried id step writes the same ID and does not take
        // a second one from next. A sensorId of 0 or more here was set by RunUnitTest for a unit
        // that already holds its ID.
        if (!id_ && r_.sensorId >= 0) id_ = r_.sensorId; // a retest keeps its ID
        if (!id_) {
            std::string why;
            // An empty next yields no ID, which ends the step in a final ERROR before anything is
            // written.
            id_ = ids_.next ? ids_.next(why) : std::nullopt;
            if (!id_) return FinalError(why.empty() ? "no ID for this unit" : why);
        }
        IdToWrite entry;
        entry.id = *id_;
        entry.idFile = plan_.idFile;
        entry.tk = kNoTk;
        // A nonzero result means the ID is not in the file. Otherwise date, type, TK and legend
        // come from the file's entry; tk stays kNoTk when the entry gives none.
        if (FindIdInText(in_.idFileText, entry.id, entry.date, entry.type, entry.tk,
                         entry.legend) != 0)
            return FinalError("the ID " + std::to_string(entry.id) + " is not in the ID file " +
                              plan_.idFile);
        s_.messages.step("writing the ID " + std::to_string(entry.id));
        const Attempt written = FromCode(s_, WriteId(s_, entry), cause::kNotTaken);
        if (written.outcome != StepOutcome::Done) return written;
        // The result takes the ID only after the write succeeded, so a failed write leaves -1 or
        // the ID held before.
        r_.sensorId = entry.id;
        // A TK counts as written only when it is set and fits 0..255. kept() then protects
        // ucTempKompFaktor so that the settings step does not overwrite it.
        tkWritten_ = entry.tk != kNoTk && entry.tk >= 0 && entry.tk <= 255;
        return Done();
    }

    // The fields that stay as the unit has them.
    std::vector<const NamedField*> kept() const {
        // In the plan's order, unknown names dropped; ucTempKompFaktor is added once, and only if
        // the plan does not already keep it.
        std::vector<const NamedField*> fields;
        for (const std::string& name : plan_.keep)
            if (const NamedField* f = BlockField(name)) fields.push_back(f);
        if (tkWritten_)
            if (const NamedField* f = BlockField("ucTempKompFaktor");
                f && std::find(fields.begin(), fields.end(), f) == fields.end())
                fields.push_back(f);
        return fields;
    }

    // The block the unit should hold: the article's settings, the kept fields as own holds them.
    ParameterBlock expected(const ParameterBlock& own) {
        // The kept fields are copied after BlockToSend, so the unit's own bytes win over the
        // article's for every kept field.
        ParameterBlock block = BlockToSend(own, in_.settings, s_.messages);
        for (const NamedField* f : kept()) CopyField(*f, own, block);
        return block;
    }

    Attempt settings() {
        s_.messages.step("reading the unit's settings");
        ParameterBlock own{};
        if (!ReadNow(s_, own, nullptr)) return readFailed();
        // Stored before the send so that verify can rebuild the expected block from the unit's own
        // values even when the settings step left no sent_.
        own_ = own;
        const ParameterBlock block = expected(own);
        std::optional<ParameterBlock> after;
        // The readback after the send lands in after, when SendBlock gives one; the settings
        // file's path and hash go along with the block.
        const int code = SendBlock(
            s_, block, "test", {},
            {{"settings-file", in_.settings.path}, {"sha256", in_.settings.sha256}}, &after);
        const Attempt sent = FromCode(s_, code, cause::kNotTaken);
        if (sent.outcome != StepOutcome::Done) return sent;
        // Set only after a successful send; verify compares against it first.
        sent_ = block;
        if (after) r_.settings = after;
        return Done();
    }

    Attempt verify() {
        s_.messages.step("reading back");
        ParameterBlock now{};
        if (!ReadNow(s_, now, nullptr)) return readFailed();
        r_.settings = now;
        // Without a settings step the unit's values as they stand are its own.
        const ParameterBlock want = sent_ ? *sent_ : expected(own_ ? *own_ : now);
        const std::vector<const NamedField*> keep = kept();
        r_.differences.clear();
        // Only fields the settings file holds, or that are kept, are compared; every other field
        // may differ freely.
        for (const NamedField& f : BlockFields()) {
            const bool checked = HeldBySettingsFile(f.offset) ||
                                 std::find(keep.begin(), keep.end(), &f) != keep.end();
            if (!checked) continue;
            const int a = FieldValue(now.data(), f), b = FieldValue(want.data(), f);
            // Every differing field is recorded and named in why, e.g. "the read-back differs: x 5
            // (expected 7)" for a field x.
            if (a != b) r_.differences.emplace_back(f.name, a, b);
        }
        if (r_.differences.empty()) return Done();
        std::string why = "the read-back differs:";
        for (const auto& [field, unit, wanted] : r_.differences)
            why += " " + field + " " + std::to_string(unit) + " (expected " +
                   std::to_string(wanted) + ")";
        return Failed(why);
    }

    Attempt measure() {
        std::map<std::string, std::vector<double>> samples;
        // Exactly plan_.samples readouts. A stop is checked before each, and one failed readout
        // ends the attempt; samples is local, so a retry starts the count again from zero.
        for (int i = 0; i < plan_.samples; ++i) {
            if (StopRequested()) return {StepOutcome::Aborted, cause::kInterrupted, false};
            s_.messages.progress("measuring", i, plan_.samples);
            ParameterBlock settings{};
            std::map<std::string, double> live;
            if (!ReadNow(s_, settings, &live)) return readFailed();
            r_.settings = settings;
            // Only fields named by a limit are collected; a limit's field missing from a readout
            // adds nothing for it.
            for (const Limit& l : plan_.limits)
                if (const auto it = live.find(l.field); it != live.end())
                    samples[l.field].push_back(it->second);
        }
        r_.measurements.clear();
        std::string why;
        for (const Limit& l : plan_.limits) {
            // operator[] creates an empty vector for a field no readout gave, so taken is empty
            // and missing equals plan_.samples.
            const std::vector<double>& taken = samples[l.field];
            Measurement m = Measure(l, taken);
            // With 10 samples of which 8 gave a value, missing is 2 and the field fails, whatever
            // Measure made of the 8.
            m.missing = plan_.samples - static_cast<int>(taken.size());
            // A sample without the field (the sensor gave no temperature) is no pass.
            if (m.missing > 0) {
                m.passed = false;
                m.marginal = false;
                // Only the first failing field's reason goes into why, but every limit's
                // measurement is still recorded.
                if (why.empty())
                    why = l.field + ": " + std::to_string(m.missing) + " of " +
                          std::to_string(plan_.samples) + " readouts gave no value";
            } else if (!m.passed && why.empty()) {
                // The lowest sample when it lies under low, otherwise the highest, is the one
                // shown as outside the limits.
                const double broken = m.lowest < l.low ? m.lowest : m.highest;
                why = l.field + " " + OutsideText(broken, l.low, l.high) + " outside " +
                      NumberText(l.low) + ".." + NumberText(l.high);
            }
            r_.measurements.push_back(m);
        }
        return why.empty() ? Done() : Failed(why);
    }

    Attempt readFailed() {
        // The same order as FromCode: a stop aborts, a vanished adapter is final, and anything
        // else is an invalid answer that is retried.
        if (StopRequested()) return {StepOutcome::Aborted, cause::kInterrupted, false};
        if (!AdapterPresent(s_.runtime, s_.portId)) return FinalError(cause::kGone);
        return LinkError(cause::kInvalid);
    }

    Session& s_;
    const TestInputs& in_;
    const TestPlan& plan_;
    const IdSource& ids_;
    UnitTestResult& r_;
    // Kept across attempts so that a retry reuses the ID already taken.
    std::optional<int> id_;
    bool tkWritten_ = false;
    // own_ is the unit's settings from the last settings attempt's readout; sent_ is set only once
    // a send succeeded.
    std::optional<ParameterBlock> own_, sent_;
};

JsonPtr StepsJson(const UnitTestResult& r) {
    // The array is owned by the returned JsonPtr; each object added to it passes to the array.
    JsonPtr list(cJSON_CreateArray(), &cJSON_Delete);
    for (const StepRecord& step : r.steps) {
        cJSON* j = cJSON_CreateObject();
        cJSON_AddStringToObject(j, "step", StepName(step.step));
        cJSON_AddStringToObject(j, "outcome", StepOutcomeName(step.outcome));
        // Added raw, so Seconds' text goes into the JSON unquoted, as a number.
        cJSON_AddRawToObject(j, "seconds", Seconds(step.us).c_str());
        cJSON_AddNumberToObject(j, "attempts", step.attempts);
        cJSON_AddItemToArray(list.get(), j);
    }
    return list;
}

JsonPtr MeasurementsJson(const UnitTestResult& r) {
    JsonPtr list(cJSON_CreateArray(), &cJSON_Delete);
    for (const Measurement& m : r.measurements) {
        cJSON* j = cJSON_CreateObject();
        cJSON_AddStringToObject(j, "field", m.limit.field.c_str());
        if (const std::string unit = LiveFieldUnit(m.limit.field); !unit.empty())
            cJSON_AddStringToObject(j, "unit", unit.c_str());
        // The value through Number, one decimal at most, with a point; the other numbers go in raw
        // as NumberText gives them.
        cJSON_AddRawToObject(j, "value", Number(m.value).c_str());
        cJSON_AddRawToObject(j, "lowest", NumberText(m.lowest).c_str());
        cJSON_AddRawToObject(j, "highest", NumberText(m.highest).c_str());
        cJSON_AddRawToObject(j, "low", NumberText(m.limit.low).c_str());
        cJSON_AddRawToObject(j, "high", NumberText(m.limit.high).c_str());
        if (m.limit.marginal) {
            cJSON_AddRawToObject(j, "marginal_low", NumberText(m.limit.marginal->first).c_str());
            cJSON_AddRawToObject(j, "marginal_high", NumberText(m.limit.marginal->second).c_str());
        }
        // Readouts that gave a value for the field, and those that gave none (a failed check).
        cJSON_AddNumberToObject(j, "taken", m.taken);
        cJSON_AddNumberToObject(j, "missing", m.missing);
        cJSON_AddBoolToObject(j, "marginal", m.marginal);
        cJSON_AddStringToObject(j, "outcome", m.passed ? "pass" : "fail");
        cJSON_AddItemToArray(list.get(), j);
    }
    return list;
}

std::string Compact(const JsonPtr& json) {
    // The trailing newline of JsonLine is dropped so that the JSON fits as a one-line detail
    // value.
    std::string line = JsonLine(json);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

std::string FileName(const std::string& path) {
    // The text after the last '/': "a/b/c.bin" gives "c.bin", and a path without '/' is returned
    // whole.
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string OutsideText(double value, double low, double high) {
    return OutsideTextOf(value, low, high);
}

std::string OneLine(std::string text) {
    return OneLineOf(std::move(text));
}

std::string Number(double value) {
    // NaN and infinities are written as "0".
    if (!std::isfinite(value)) return "0";
    // Beyond what whole tenths hold exactly: the number as it is.
    if (std::fabs(value) >= 1e14) return NumberText(value);
    // Whole tenths, rounded half away from zero, written as digits: a point in every locale.
    const auto tenths = static_cast<long long>(std::round(value * 10));
    // 1550.25 gives round(15502.5) = 15503, so "1550.3"; 12.0 gives 120, so "12" with no point;
    // -0.05 gives -1, so "-0.1"; -0.04 rounds to 0 and gives "0" with no sign.
    std::string out = (tenths < 0 ? "-" : "") + std::to_string(std::llabs(tenths) / 10);
    if (const long long tenth = std::llabs(tenths) % 10; tenth != 0)
        out += "." + std::to_string(tenth);
    return out;
}

std::vector<UnitTest> TestsOf(const std::vector<HistoryRecord>& records) {
    std::vector<UnitTest> tests;
    for (const HistoryRecord& record : records) {
        // Only records of the test operation count; all others are skipped.
        if (record.operation != op::kTest) continue;
        UnitTest t;
        std::string endedAt, why;
        bool blank = false;
        // Every detail is scanned; a key given twice takes its last value.
        for (const auto& [key, value] : record.details) {
            if (key == "slot") t.slot = value;
            if (key == "ended-at") endedAt = value;
            if (key == "cause") why = value;
            if (key == "new-unit") t.newUnit = value == "yes";
            if (key == "id-blank" && value == "yes") blank = true;
        }
        // A unit that ended on a blank ID gets -1, as that ID does not tell one unit from another.
        t.sensorId = blank ? -1 : record.sensor;
        t.record = record.id;
        // Any result text other than pass, fail or aborted counts as an error.
        t.verdict = record.result == "pass"      ? Verdict::Pass
                    : record.result == "fail"    ? Verdict::Fail
                    : record.result == "aborted" ? Verdict::Aborted
                                                 : Verdict::Error;
        // The same rule as NoSensorAnswered: an error at connect because no sensor answered marks
        // an empty slot.
        t.empty = t.verdict == Verdict::Error && endedAt == "connect" && why == cause::kNoSensor;
        tests.push_back(t);
    }
    return tests;
}

namespace {

std::string Percent(double share) {
    // A share of 0.875 gives "87.5 %".
    return Number(share * 100) + " %";
}

} // namespace

std::string YieldLines(const Yield& y) {
    std::string text = "units " + std::to_string(y.units) + ", first-pass yield " +
                       Percent(y.firstPassYield()) + " (" + std::to_string(y.firstPass) +
                       "), final yield " + Percent(y.finalYield()) + " (" +
                       std::to_string(y.finalPass) + ")\n";
    // Computed once and then searched for every slot.
    const std::vector<std::string> out = y.standingOut();
    // An unnamed slot prints as "-", and ABORTED appears only when that slot has any.
    for (const auto& [slot, c] : y.bySlot)
        text += "    slot " + (slot.empty() ? std::string("-") : slot) + ": PASS " +
                std::to_string(c.pass) + ", FAIL " + std::to_string(c.fail) + ", ERROR " +
                std::to_string(c.error) +
                (c.aborted ? ", ABORTED " + std::to_string(c.aborted) : "") +
                (std::find(out.begin(), out.end(), slot) != out.end()
                     ? "  <- fails more often than the other slots (a worn contact?)"
                     : "") +
                "\n";
    return text;
}

void AddYieldJson(cJSON* object, const Yield& y) {
    cJSON_AddNumberToObject(object, "units", y.units);
    cJSON_AddNumberToObject(object, "first_pass", y.firstPass);
    cJSON_AddNumberToObject(object, "final_pass", y.finalPass);
    // The yields go in as percentages with one decimal, raw, so as JSON numbers.
    cJSON_AddRawToObject(object, "first_pass_yield", Number(y.firstPassYield() * 100).c_str());
    cJSON_AddRawToObject(object, "final_yield", Number(y.finalYield() * 100).c_str());
    cJSON* perSlot = cJSON_AddObjectToObject(object, "slots");
    for (const auto& [slot, c] : y.bySlot) {
        // Each slot becomes a member named by its text, so an unnamed slot is a member with an
        // empty name.
        cJSON* s = cJSON_AddObjectToObject(perSlot, slot.c_str());
        cJSON_AddNumberToObject(s, "pass", c.pass);
        cJSON_AddNumberToObject(s, "fail", c.fail);
        cJSON_AddNumberToObject(s, "error", c.error);
        cJSON_AddNumberToObject(s, "aborted", c.aborted);
    }
    cJSON* out = cJSON_AddArrayToObject(object, "standing_out");
    for (const std::string& slot : y.standingOut())
        cJSON_AddItemToArray(out, cJSON_CreateString(slot.c_str()));
}

const char* StepOutcomeName(StepOutcome outcome) {
    switch (outcome) {
    case StepOutcome::Done:
        return "done";
    case StepOutcome::Skipped:
        return "skipped";
    case StepOutcome::Fail:
        return "fail";
    case StepOutcome::Error:
        return "error";
    case StepOutcome::Aborted:
        return "aborted";
    }
    // Reached only for a value outside the enumeration.
    return "error";
}

int LoadTestInputs(const std::string& path, Messages& m, TestInputs& in) {
    PlanChecks checks;
    // The live field names are handed to the plan's check so that LoadTestPlan can judge the plan
    // against them.
    checks.liveFields = LiveFieldNames();
    auto loaded = LoadTestPlan(path, checks);
    if (const PlanError* e = std::get_if<PlanError>(&loaded)) {
        m.error("kimbx test: " + e->text());
        return kExitUsage;
    }
    in.plan = std::move(std::get<TestPlan>(loaded));
    const TestPlan& plan = in.plan;
    // Each input is read only when a step of the plan needs it; any failure returns kExitUsage
    // before any unit is touched.
    if (plan.has(Step::Firmware) &&
        ReadUpdateInput(plan.firmware, "test", m, in.firmware) != kExitOk)
        return kExitUsage;
    // Verify needs the settings file as well, since it rebuilds the expected block when no
    // settings step ran.
    if ((plan.has(Step::Settings) || plan.has(Step::Verify)) &&
        ReadSettingsInput(plan.settings, "test", m, in.settings, false) != kExitOk)
        return kExitUsage;
    if (plan.has(Step::Id)) {
        // The ID file is read once as text; each unit's id step searches that text.
        if (const FileRead r = ReadRegularFile(plan.idFile, in.idFileText); r != FileRead::Ok) {
            m.error("kimbx test: " + plan.idFile + ": " + ReadFailure(r));
            return kExitUsage;
        }
    }
    return kExitOk;
}

int RunUnitTest(Session& s, const TestInputs& in, const IdSource& ids, UnitTestResult& r) {
    // Both start at the connected version; only the firmware step replaces firmwareAfter.
    r.firmwareBefore = r.firmwareAfter = VersionText(s.who.firmware);
    r.answeredId = s.who.id;
    // With an id step the unit's ID is its own only once written, unless it holds one that an
    // earlier test gave it.
    r.sensorId = !in.plan.has(Step::Id) || (ids.holds && ids.holds(s.who.id)) ? s.who.id : -1;
    r.settings = s.settings();
    // Checked before any step runs: a refusal ends in ERROR at the id step and leaves steps empty.
    if (ids.admit && in.plan.has(Step::Id))
        if (std::string refused = ids.admit(s.who.id); !refused.empty()) {
            r.sensorId = -1;
            r.endedAt = StepName(Step::Id);
            r.cause = std::move(refused);
            r.verdict = Verdict::Error;
            s.cause = r.cause;
            return kExitSensor;
        }
    UnitRun run(s, in, ids, r);
    for (const Step step : in.plan.steps) {
        StepRecord record;
        record.step = step;
        const std::int64_t started = s.runtime.clock.nowUs();
        Attempt attempt;
        for (;;) {
            ++record.attempts;
            ++r.attempts;
            // Cleared on every attempt so that FromCode cannot pick up a cause left by the
            // previous attempt.
            s.cause.clear();
            s.messages.step(StepName(step));
            attempt = run.run(step);
            // Another attempt only for a retriable outcome, while attempts stay within the plan's
            // retries and no stop is pending; with retries 2 a step runs at most 3 times.
            if (!attempt.retry || record.attempts > in.plan.retries || StopRequested()) break;
            s.messages.line("kimbx test: " + std::string(StepName(step)) + ": " + attempt.why +
                            "; trying again");
        }
        record.outcome = attempt.outcome;
        // The time covers every attempt of the step together.
        record.us = s.runtime.clock.nowUs() - started;
        r.steps.push_back(record);
        if (attempt.outcome == StepOutcome::Done || attempt.outcome == StepOutcome::Skipped)
            continue;
        r.endedAt = StepName(step);
        r.cause = attempt.why;
        r.verdict = attempt.outcome == StepOutcome::Fail      ? Verdict::Fail
                    : attempt.outcome == StepOutcome::Aborted ? Verdict::Aborted
                                                              : Verdict::Error;
        s.cause = r.cause;
        // An abort returns kExitInterrupted; a FAIL or an ERROR returns kExitSensor.
        return r.verdict == Verdict::Aborted ? kExitInterrupted : kExitSensor;
    }
    // Reached only when every step ended Done or Skipped.
    r.verdict = Verdict::Pass;
    r.endedAt.clear();
    r.cause.clear();
    return kExitOk;
}

std::vector<std::string> MarginalFields(const UnitTestResult& r) {
    std::vector<std::string> fields;
    // Empty for anything but PASS, so a failed unit never reports marginal fields.
    if (r.verdict != Verdict::Pass) return fields;
    for (const Measurement& m : r.measurements)
        if (m.marginal) fields.push_back(m.limit.field);
    return fields;
}

bool NoSensorAnswered(const UnitTestResult& r) {
    return r.verdict == Verdict::Error && r.endedAt == "connect" && r.cause == cause::kNoSensor;
}

namespace {

void Settle(UnitTestResult& r, int code, const std::string& cause, bool stopped) {
    // No step was recorded and no step was named. An admit refusal names the id step, so only a
    // failed connect or an early stop gets here.
    if (r.steps.empty() && r.endedAt.empty() && r.verdict != Verdict::Pass) {
        // The work never ran: the connect failed, or a stop came first.
        r.endedAt = "connect";
        r.cause = cause;
        r.verdict = code == kExitInterrupted || stopped ? Verdict::Aborted : Verdict::Error;
        return;
    }
    if (r.verdict != Verdict::Pass && r.endedAt.empty()) {
        // Broken off within a step by a fault of the program: the step it had come to.
        r.endedAt = StepName(r.steps.back().step);
        r.cause = cause;
        r.verdict = stopped ? Verdict::Aborted : Verdict::Error;
        return;
    }
    // A unit that passed every step and then could not be released has not passed.
    if (r.verdict == Verdict::Pass && code != kExitOk && code != kExitInterrupted) {
        r.verdict = Verdict::Error;
        r.endedAt = "release";
        r.cause = cause;
    }
}

} // namespace

void SettleVerdict(UnitTestResult& r, int code, const std::string& cause, bool stopped) {
    Settle(r, code, cause, stopped);
    // Flattened after settling, since Settle may take the session's cause, which can span lines.
    r.cause = OneLine(r.cause);
}

HistoryRecord TestRecord(const TestInputs& in, const UnitTestResult& r, const UnitPort& port,
                         HistoryRecord record) {
    const TestPlan& plan = in.plan;
    record.operation = op::kTest;
    std::string verdict = VerdictName(r.verdict);
    std::string result = verdict;
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    record.result = result;
    record.sensor = r.sensorId;
    record.firmware = r.firmwareAfter;
    // Before is cleared; after holds the settings of the last readout, when there was one.
    record.before.clear();
    record.after.clear();
    if (r.settings) record.after = SettingsFields(*r.settings);

    JsonPtr files(cJSON_CreateArray(), &cJSON_Delete);
    // Skips an empty path. Only the file's base name is stored; its hash is looked up by the full
    // path, and is empty text when the plan has none for it.
    const auto file = [&](const char* key, const std::string& path) {
        if (path.empty()) return;
        cJSON* j = cJSON_CreateObject();
        cJSON_AddStringToObject(j, "key", key);
        cJSON_AddStringToObject(j, "file", FileName(path).c_str());
        const auto it = plan.fileSha256.find(path);
        cJSON_AddStringToObject(j, "sha256", it == plan.fileSha256.end() ? "" : it->second.c_str());
        cJSON_AddItemToArray(files.get(), j);
    };
    file("firmware", plan.firmware);
    file("settings", plan.settings);
    file("id-file", plan.idFile);

    HistoryDetails details = {
        {"plan", plan.name},
        {"plan-version", std::to_string(plan.version)},
        {"plan-sha256", plan.sha256},
        {"files", Compact(files)},
    };
    if (!plan.issuer.empty()) details.push_back({"issuer", plan.issuer});
    details.push_back({"slot", port.location});
    // Written when the final ID differs from the one answered, including a final -1.
    if (r.answeredId >= 0 && r.answeredId != r.sensorId)
        details.push_back({"id-before", std::to_string(r.answeredId)});
    // The ID the unit answered at its connect, whatever it holds at the end (the record's sensor).
    if (r.answeredId >= 0) details.push_back({"id-answered", std::to_string(r.answeredId)});
    // The unit ended with an ID that every blank unit answers: it does not tell the unit.
    if (r.sensorId >= 0 && plan.isBlankId(r.sensorId)) details.push_back({"id-blank", "yes"});
    details.push_back({"firmware-before", r.firmwareBefore});
    details.push_back({"firmware-after", r.firmwareAfter});
    details.push_back({"verdict", verdict});
    if (const std::vector<std::string> marginal = MarginalFields(r); !marginal.empty()) {
        std::string fields;
        // The marginal fields are joined with single spaces.
        for (const std::string& f : marginal) fields += (fields.empty() ? "" : " ") + f;
        details.push_back({"marginal", fields});
    }
    details.push_back({"ended-at", r.endedAt});
    details.push_back({"cause", r.cause});
    details.push_back({"attempts", std::to_string(r.attempts)});
    details.push_back({"samples", std::to_string(plan.samples)});
    details.push_back({"steps", Compact(StepsJson(r))});
    details.push_back({"measurements", Compact(MeasurementsJson(r))});
    // The slot is named as "slot" in a test's record.
    for (const auto& d : record.details)
        if (d.first != "location") details.push_back(d);
    record.details = std::move(details);
    return record;
}

std::string TestResultText(const UnitTestResult& r, const UnitPort& port, std::int64_t us,
                           bool json, const std::string& recordId) {
    const std::string verdict = VerdictName(r.verdict);
    if (json) {
        JsonPtr j(cJSON_CreateObject(), &cJSON_Delete);
        // The port as a JSON number; sensor and step become null when there is no ID or no step
        // where the unit stopped.
        cJSON_AddNumberToObject(j.get(), "port", static_cast<double>(port.portId));
        cJSON_AddStringToObject(j.get(), "serial", port.serial.c_str());
        cJSON_AddStringToObject(j.get(), "location", port.location.c_str());
        if (r.sensorId >= 0)
            cJSON_AddNumberToObject(j.get(), "sensor", r.sensorId);
        else
            cJSON_AddNullToObject(j.get(), "sensor");
        cJSON_AddStringToObject(j.get(), "verdict", verdict.c_str());
        cJSON* marginal = cJSON_AddArrayToObject(j.get(), "marginal");
        for (const std::string& f : MarginalFields(r))
            cJSON_AddItemToArray(marginal, cJSON_CreateString(f.c_str()));
        if (r.endedAt.empty())
            cJSON_AddNullToObject(j.get(), "step");
        else
            cJSON_AddStringToObject(j.get(), "step", r.endedAt.c_str());
        cJSON_AddStringToObject(j.get(), "cause", r.cause.c_str());
        cJSON_AddStringToObject(j.get(), "firmware_before", r.firmwareBefore.c_str());
        cJSON_AddStringToObject(j.get(), "firmware_after", r.firmwareAfter.c_str());
        cJSON_AddNumberToObject(j.get(), "attempts", r.attempts);
        cJSON_AddRawToObject(j.get(), "seconds", Seconds(us).c_str());
        cJSON_AddStringToObject(j.get(), "record", recordId.c_str());
        // release hands the arrays to j, which then deletes them with itself.
        cJSON_AddItemToObject(j.get(), "steps", StepsJson(r).release());
        cJSON_AddItemToObject(j.get(), "measurements", MeasurementsJson(r).release());
        // Only present after a verify that found differences.
        if (!r.differences.empty()) {
            cJSON* list = cJSON_AddArrayToObject(j.get(), "differences");
            for (const auto& [field, unit, wanted] : r.differences) {
                cJSON* d = cJSON_CreateObject();
                cJSON_AddStringToObject(d, "field", field.c_str());
                cJSON_AddNumberToObject(d, "sensor", unit);
                cJSON_AddNumberToObject(d, "expected", wanted);
                cJSON_AddItemToArray(list, d);
            }
        }
        return JsonLine(j);
    }
    std::string marginal;
    for (const std::string& f : MarginalFields(r)) marginal += (marginal.empty() ? "" : ", ") + f;
    std::string text =
        "port " + std::to_string(port.portId) + "  serial " +
        (port.serial.empty() ? "-" : port.serial) + "  location " +
        (port.location.empty() ? "-" : port.location) + "  sensor " +
        (r.sensorId < 0 ? "-" : std::to_string(r.sensorId)) + "  " + verdict +
        (marginal.empty() ? "" : " marginal (" + marginal + ")") +
        (r.endedAt.empty() ? "" : " at " + r.endedAt) +
        (r.cause.empty() ? "" : " (" + OneLine(r.cause) + ")") + "  " + Seconds(us) +
        " s  firmware " + (r.firmwareBefore.empty() ? "-" : r.firmwareBefore) +
        (r.firmwareAfter != r.firmwareBefore && !r.firmwareAfter.empty() ? " -> " + r.firmwareAfter
                                                                         : "") +
        "\n";
    for (const Measurement& m : r.measurements) {
        const std::string unit = LiveFieldUnit(m.limit.field);
        // A field no readout gave a value for has none to show.
        const std::string measured =
            m.taken == 0 ? std::string("-")
                         : Number(m.value) + (unit.empty() ? "" : " " + unit) + " (" +
                               NumberText(m.lowest) + ".." + NumberText(m.highest) + ")";
        text += "    " + m.limit.field + " " + measured + "  limits " + LimitText(m.limit) + "  " +
                (m.passed ? "pass" : "fail") + (m.marginal ? " marginal" : "") +
                (m.missing > 0 ? "  (" + std::to_string(m.missing) + " readout(s) gave no value)"
                               : "") +
                "\n";
    }
    return text;
}

} // namespace kimbx::station
