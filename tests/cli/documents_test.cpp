// The documents of a lot as `kimbx test` writes them on a simulated line, and as a customer's
// incoming inspection and a quality engineer check them: which unit gets which document, what
// its first line says, its checksum, `kimbx report verify`, the same bytes in any time zone, and
// the records that waited in the spool through an outage.
#include "cli/cli_runner.h"

#include <QDir>
#include <QFile>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <regex>

namespace {

using Json = std::unique_ptr<cJSON, void (*)(cJSON*)>;

std::string Text(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : std::string();
}

// Runs a program of the system (pdftotext, sha256sum) in a folder.
kimbx::test::Result Tool(const QString& program, const QStringList& args,
                         const QString& folder = {}) {
    kimbx::test::ChildProcess p;
    if (!folder.isEmpty()) p.setWorkingDirectory(folder);
    kimbx::test::Result r;
    if (!p.start(program, args)) return r;
    EXPECT_TRUE(p.waitForFinished(60000));
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

// The first line of the PDF's text, as a reader sees it.
std::string FirstLine(const QString& pdf) {
    const kimbx::test::Result r = Tool("pdftotext", {"-l", "1", pdf, "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

class Documents : public ::testing::Test, public kimbx::test::Runner {
protected:
    Documents() {
        environment.insert("KIMBX_SIM_ADAPTERS", "4");
        environment.insert("KIMBX_SIM_FIRMWARE", "1.2");
        QDir().mkpath(path("eol"));
        const QDir examples(KIMBX_EXAMPLES "/eol");
        for (const QString& name : examples.entryList(QDir::Files))
            QFile::copy(examples.filePath(name), path("eol/" + name));
        for (const char* sub : {"eol/certificates", "eol/reports"}) QDir().mkpath(path(sub));
    }
    // The example plan with these lines added to [plan] and these keys taken out.
    QString plan(const std::string& added, const std::string& removedKey = {}) {
        std::string text = readFile("eol/plan.ini");
        if (!removedKey.empty())
            text = std::regex_replace(text, std::regex("(^|\n)" + removedKey + "=[^\n]*"), "$1");
        text = std::regex_replace(text, std::regex("\\[plan\\]\n"), "[plan]\n" + added);
        writeFile("eol/test-plan.ini", text);
        return path("eol/test-plan.ini");
    }
    QStringList files(const char* folder) const {
        return QDir(path(folder)).entryList(QDir::Files, QDir::Name);
    }
    // The units' JSON lines by location.
    std::map<std::string, Json> units(const std::string& out) {
        std::map<std::string, Json> found;
        std::size_t from = 0;
        while (from < out.size()) {
            const std::size_t end = out.find('\n', from);
            Json line(cJSON_Parse(out.substr(from, end - from).c_str()), &cJSON_Delete);
            from = end == std::string::npos ? out.size() : end + 1;
            if (line && !Text(line.get(), "location").empty())
                found.emplace(Text(line.get(), "location"), std::move(line));
        }
        return found;
    }
};

// One lot with a PASS, a FAIL, an ERROR and an empty slot: a certificate for the PASS only, a
// test report that says so for the FAIL and the ERROR in a folder of their own, nothing for the
// empty slot; each PDF with its checksum, verified against its twin and the record, and the
// same bytes whatever the time zone.
TEST_F(Documents, EachUnitGetsTheDocumentItsVerdictCallsFor) {
    environment.insert("KIMBX_SIM_FAULTS", "1=refuse-block:30,2=live:uiSumme=1800,3=no-sensor");
    const kimbx::test::Result r =
        kimbx({"--sim", "--reset-sim", "--port", "all", "--json", "--lot", "L-D", "test",
               plan("certificates=certificates\nreports=reports\nissuer=QA Line 7\n")});
    EXPECT_EQ(r.code, 1) << r.err;
    const auto run = units(r.out);
    ASSERT_EQ(run.size(), 4u) << r.out;
    const std::map<std::string, std::string> verdicts = {
        {"sim-1", "ERROR"}, {"sim-2", "FAIL"}, {"sim-3", "ERROR"}, {"sim-4", "PASS"}};
    for (const auto& [location, verdict] : verdicts)
        EXPECT_EQ(Text(run.at(location).get(), "verdict"), verdict) << location;

    // The PASS: a certificate, nothing of it among the reports.
    const std::string certificate = Text(run.at("sim-4").get(), "certificate");
    ASSERT_FALSE(certificate.empty()) << r.out;
    const QString base = QFileInfo(QString::fromStdString(certificate)).completeBaseName();
    EXPECT_EQ(files("eol/certificates"),
              (QStringList{base + ".json", base + ".pdf", base + ".pdf.sha256"}));
    EXPECT_EQ(FirstLine(QString::fromStdString(certificate)), "Inspection certificate");
    // The FAIL and the ERROR: a test report each, apart, saying the unit does not conform.
    QStringList reports;
    for (const char* location : {"sim-1", "sim-2"}) {
        const cJSON* u = run.at(location).get();
        EXPECT_EQ(Text(u, "certificate"), "") << location;
        const QString pdf = QString::fromStdString(Text(u, "test_report"));
        ASSERT_TRUE(pdf.startsWith(path("eol/reports/"))) << r.out;
        EXPECT_TRUE(pdf.endsWith("-report.pdf")) << pdf.toStdString();
        EXPECT_EQ(FirstLine(pdf), "Test report: the unit does not conform") << location;
        const QString stem = pdf.chopped(4);
        reports << QFileInfo(stem + ".json").fileName() << QFileInfo(pdf).fileName()
                << QFileInfo(pdf).fileName() + ".sha256";
    }
    reports.sort();
    // The empty slot: no document anywhere.
    EXPECT_EQ(files("eol/reports"), reports);
    const cJSON* empty = run.at("sim-3").get();
    EXPECT_EQ(Text(empty, "certificate") + Text(empty, "test_report"), "");

    // sha256sum checks every PDF in its folder.
    for (const char* folder : {"eol/certificates", "eol/reports"})
        for (const QString& sums : QDir(path(folder)).entryList({"*.sha256"}, QDir::Files)) {
            const kimbx::test::Result check = Tool("sha256sum", {"-c", sums}, path(folder));
            EXPECT_EQ(check.code, 0) << check.out << check.err;
        }

    // kimbx report verify: intact, then one byte of the PDF changed.
    const QString pdf = QString::fromStdString(certificate);
    const kimbx::test::Result intact = kimbx({"report", "verify", pdf});
    EXPECT_EQ(intact.code, 0) << intact.out << intact.err;
    EXPECT_EQ(std::count(intact.out.begin(), intact.out.end(), '\n'), 3) << intact.out;
    EXPECT_EQ(intact.out.find("differs"), std::string::npos) << intact.out;
    const std::string original = readFile("eol/certificates/" + base + ".pdf");
    std::string changed = original;
    const std::size_t at = changed.find("/Producer");
    ASSERT_NE(at, std::string::npos);
    changed[at + 1] = 'p';
    writeFile("eol/certificates/" + base + ".pdf", changed);
    const kimbx::test::Result broken = kimbx({"report", "verify", pdf});
    EXPECT_EQ(broken.code, 1) << broken.out << broken.err;
    for (const char* check : {"checksum", "JSON twin", "record"})
        EXPECT_NE(broken.out.find(std::string(check)), std::string::npos) << broken.out;
    EXPECT_EQ(std::count(broken.out.begin(), broken.out.end(), '\n'), 3) << broken.out;
    EXPECT_EQ(broken.out.find("matches"), std::string::npos) << broken.out;
    writeFile("eol/certificates/" + base + ".pdf", original);

    // The same record in two time zones: the same bytes, and those the run wrote.
    const std::string record = Text(run.at("sim-4").get(), "record");
    std::vector<std::string> made;
    // A session without a runtime folder (a service, a root shell) gets no stray line either.
    environment.insert("XDG_RUNTIME_DIR", "");
    for (const char* zone : {"UTC", "America/New_York"}) {
        environment.insert("TZ", zone);
        const QString name = QString("tz-") + QString(zone).replace('/', '-');
        QDir().mkpath(path(name));
        const kimbx::test::Result again =
            kimbx({"report", "certificate", "--record", QString::fromStdString(record), "--out",
                   path(name)});
        ASSERT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(again.err.find("XDG_RUNTIME_DIR"), std::string::npos) << again.err;
        made.push_back(readFile(name + "/" + base + ".pdf"));
    }
    ASSERT_FALSE(made[0].empty());
    EXPECT_TRUE(made[0] == made[1]) << "UTC and America/New_York differ";
    EXPECT_TRUE(made[0] == original) << "the run's certificate differs";
}

// After an outage of the history's store the lot's records wait in the spool; kimbx report
// certificate pushes them, says so, and finds them: no sensor is needed.
TEST_F(Documents, ACertificateOfALotWhoseRecordsWaitedInTheSpool) {
    environment.insert("KIMBX_SIM_ADAPTERS", "2");
    const QString store = path("store.sqlite");
    QDir().mkpath(store); // a folder where the store's file should be: it cannot be opened
    const kimbx::test::Result r =
        kimbx({"--sim", "--reset-sim", "--port", "all", "--history", store, "--lot", "L-S", "test",
               plan("steps=settings verify measure\n", "steps")});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(files("eol/certificates").isEmpty());
    ASSERT_TRUE(QDir().rmdir(store)); // the store is back
    const kimbx::test::Result documents =
        kimbx({"report", "certificate", "--history", store, "--lot", "L-S", "--out",
               path("eol/certificates")});
    EXPECT_EQ(documents.code, 0) << documents.err;
    EXPECT_NE(documents.err.find("record(s) that waited in the spool"), std::string::npos)
        << documents.err;
    EXPECT_EQ(std::count(documents.out.begin(), documents.out.end(), '\n'), 2) << documents.out;
    EXPECT_EQ(files("eol/certificates").size(), 6) << documents.out;
    // Pushed once: the next command finds nothing waiting and says nothing of it.
    const kimbx::test::Result history =
        kimbx({"history", "--history", store, "--lot", "L-S", "--json"});
    EXPECT_EQ(history.code, 0) << history.err;
    EXPECT_EQ(history.err.find("spool"), std::string::npos) << history.err;
}

} // namespace
