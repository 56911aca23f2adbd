// The English catalogue whatever the user's locale, the command words of the log memo, and
// the window's English texts.
#include "app/data_logger_window.h"
#include "platform/i18n.h"
#include "support/fixtures.h"
#include "ui_data_logger_window.h"
#include "ui_eeprom_editor.h"
#include "ui_formmain.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

using namespace kimbx;
using kimbx::test::MainWindowTest;

namespace {

QString catalogueDir() {
    return QCoreApplication::applicationDirPath() + "/locale";
}

// Runs the lookup helper with exactly the given environment.
QStringList lookup(const QStringList& env, const QString& dir, const QStringList& texts) {
    QProcess p;
    QProcessEnvironment e;
    for (const QString& kv : env) e.insert(kv.section('=', 0, 0), kv.section('=', 1));
    p.setProcessEnvironment(e);
    p.start(QCoreApplication::applicationDirPath() + "/kimbx_lookup", QStringList{dir} + texts);
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    QString out = QString::fromUtf8(p.readAllStandardOutput());
    if (out.endsWith('\n')) out.chop(1);
    return out.split('\n');
}

TEST(Catalogue, EnglishWhateverTheLocaleSettings) {
    const QStringList texts = {"Trennen", "Kalibrieren", "Block ok", "fmt:Block %d von %d"};
    const QStringList english = {"&Disconnect", "calibrate ", "Block ok", "Block 3 from 7"};
    const QStringList environments[] = {
        {}, // env -i: no locale settings at all
        {"LANG=C"},
        {"LC_ALL=POSIX"},
        {"LC_ALL=C.UTF-8", "LANGUAGE=de"},
        {"LANG=de_DE.UTF-8", "LC_MESSAGES=C"},
    };
    for (const QStringList& env : environments)
        EXPECT_EQ(lookup(env, catalogueDir(), texts), english) << env.join(' ').toStdString();
}

// Under a German desktop locale the fixed formats keep their point; only the temperature
// factor follows the desktop's separator. The locale is built for the test when the machine
// has none.
TEST(Numbers, FixedFormatsUseAPointUnderAGermanLocale) {
    QTemporaryDir dir;
    QProcess def;
    def.start("localedef", {"-i", "de_DE", "-f", "UTF-8", dir.filePath("de_DE.UTF-8")});
    ASSERT_TRUE(def.waitForFinished(60000));
    ASSERT_TRUE(QFile::exists(dir.filePath("de_DE.UTF-8/LC_NUMERIC")));
    QProcess p;
    QProcessEnvironment e;
    e.insert("LOCPATH", dir.path());
    e.insert("LANG", "de_DE.UTF-8");
    e.insert("LC_ALL", "de_DE.UTF-8");
    e.insert("XDG_RUNTIME_DIR", dir.path());
    p.setProcessEnvironment(e);
    const QString trace = dir.filePath("trace.txt");
    p.start(QCoreApplication::applicationDirPath() + "/kimbx_numbers", {trace});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    const QStringList out = QString::fromUtf8(p.readAllStandardOutput()).split('\n');
    EXPECT_EQ(out.value(2), "5,87"); // the German locale really is in force
    EXPECT_EQ(out.value(0), "DACLin.:600(5.87V)");
    EXPECT_EQ(out.value(1), "64 = 0,5");
    QFile t(trace);
    ASSERT_TRUE(t.open(QIODevice::ReadOnly));
    EXPECT_EQ(t.readAll(), "  3.340 Sleep 50\n");
}

// Beside the program in the build folder, else in the installed place under share.
TEST(Catalogue, FolderBesideTheProgramOrInstalled) {
    QTemporaryDir dir;
    const std::string bin = dir.filePath("usr/bin").toStdString();
    EXPECT_EQ(CatalogueFolder(bin), dir.filePath("usr/share/kimbx-manager/locale").toStdString());
    QDir().mkpath(dir.filePath("usr/bin/locale/en/LC_MESSAGES"));
    EXPECT_EQ(CatalogueFolder(bin), dir.filePath("usr/share/kimbx-manager/locale").toStdString());
    QFile mo(dir.filePath("usr/bin/locale/en/LC_MESSAGES/default.mo"));
    ASSERT_TRUE(mo.open(QIODevice::WriteOnly));
    mo.close();
    EXPECT_EQ(CatalogueFolder(bin), bin + "/locale");
    EXPECT_EQ(CatalogueFolder("/usr/bin"), "/usr/share/kimbx-manager/locale");
    // The test program itself runs from the build folder, beside the catalogue.
    EXPECT_EQ(CatalogueFolder(QCoreApplication::applicationDirPath().toStdString()),
              (QCoreApplication::applicationDirPath() + "/locale").toStdString());
}

TEST(Catalogue, MissingOrDamagedCatalogueLeavesGerman) {
    QTemporaryDir dir;
    const QStringList texts = {"Trennen", "fmt:Block %d von %d"};
    const QStringList german = {"Trennen", "Block 3 von 7"};
    EXPECT_EQ(lookup({}, dir.path(), texts), german);

    QFile good(catalogueDir() + "/en/LC_MESSAGES/default.mo");
    ASSERT_TRUE(good.open(QIODevice::ReadOnly));
    const QByteArray bytes = good.readAll();
    QDir().mkpath(dir.path() + "/en/LC_MESSAGES");
    for (qsizetype cut :
         {qsizetype(3), qsizetype(28), bytes.size() / 2, bytes.size() - 100, bytes.size() - 1}) {
        QFile bad(dir.path() + "/en/LC_MESSAGES/default.mo");
        ASSERT_TRUE(bad.open(QIODevice::WriteOnly | QIODevice::Truncate));
        bad.write(bytes.left(cut));
        bad.close();
        const QStringList out = lookup({}, dir.path(), texts);
        EXPECT_TRUE(out == german || out == QStringList({"&Disconnect", "Block 3 from 7"})) << cut;
    }
}

TEST(Catalogue, DamagedTablesAreRecognised) {
    QFile good(catalogueDir() + "/en/LC_MESSAGES/default.mo");
    ASSERT_TRUE(good.open(QIODevice::ReadOnly));
    const QByteArray bytes = good.readAll();
    QTemporaryDir dir;
    const QString path = dir.filePath("x.mo");
    auto check = [&](QByteArray data) {
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(data);
        f.close();
        return CatalogueIsSound(path.toStdString());
    };
    EXPECT_TRUE(check(bytes));
    QByteArray badMagic = bytes;
    badMagic[0] = 0;
    EXPECT_FALSE(check(badMagic));
    QByteArray hugeCount = bytes;
    hugeCount[11] = char(0x7F); // N far beyond the file
    EXPECT_FALSE(check(hugeCount));
    QByteArray noNul = bytes;
    noNul[noNul.size() - 1] = 'x'; // the last string loses its end
    EXPECT_FALSE(check(noNul));
    EXPECT_FALSE(CatalogueIsSound(dir.filePath("missing.mo").toStdString()));
}

TEST(Catalogue, ATranslationWithOtherPlaceholdersIsNotTrusted) {
    QTemporaryDir dir;
    QDir().mkpath(dir.path() + "/en/LC_MESSAGES");
    QFile po(dir.path() + "/bad.po");
    ASSERT_TRUE(po.open(QIODevice::WriteOnly));
    po.write("msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
             "msgid \"Block %d von %d\"\nmsgstr \"Block %s of %s\"\n");
    po.close();
    ASSERT_EQ(QProcess::execute("msgfmt", {"-o", dir.path() + "/en/LC_MESSAGES/default.mo",
                                           dir.path() + "/bad.po"}),
              0);
    EXPECT_EQ(lookup({}, dir.path(), {"fmt:Block %d von %d"}), QStringList{"Block 3 von 7"});
    EXPECT_TRUE(SameConversions("%d. port-ID: %lu", "%d. port ID: %lu"));
    EXPECT_FALSE(SameConversions("%d. port-ID: %lu", "%d. port ID: %d"));
    EXPECT_FALSE(SameConversions("%d%%", "%d%"));
}

// Runs the lookup helper without environment; out and err receive what it printed.
void lookupWithErrors(const QString& dir, const QStringList& texts, QByteArray& out,
                      QByteArray& err) {
    QProcess p;
    p.setProcessEnvironment(QProcessEnvironment());
    p.start(QCoreApplication::applicationDirPath() + "/kimbx_lookup", QStringList{dir} + texts);
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    out = p.readAllStandardOutput();
    err = p.readAllStandardError();
}

// A catalogue made by msgfmt (without its checks) from the entries after the header.
void makeCatalogue(const QString& dir, const QByteArray& entries) {
    QDir().mkpath(dir + "/en/LC_MESSAGES");
    QFile po(dir + "/made.po");
    ASSERT_TRUE(po.open(QIODevice::WriteOnly));
    po.write("msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n" + entries);
    po.close();
    ASSERT_EQ(
        QProcess::execute("msgfmt", {"-o", dir + "/en/LC_MESSAGES/default.mo", dir + "/made.po"}),
        0);
}

// Issue 30: a translation whose width makes printf write 100 MB (msgfmt -c accepts it), and the
// fuzz finding "%01617437835s", are not used: the German text is shown and each refused entry
// is named once on standard error with its catalogue; the good entries stay in use.
TEST(Catalogue, AnUnboundedOrMismatchedTranslationIsRefusedAndNamedOnce) {
    QTemporaryDir dir;
    makeCatalogue(dir.path(), "msgid \"Mit Gerät verbunden. ID: %d\"\n"
                              "msgstr \"Connected to device. ID: %099999999d\"\n\n"
                              "msgid \"Fehler: %s\"\nmsgstr \"Error: %01617437835s\"\n\n"
                              "msgid \"Block %d von %d\"\nmsgstr \"Block %d of %d\"\n\n"
                              "msgid \"Trennen\"\nmsgstr \"&Disconnect\"\n\n"
                              "msgid \"Speichern\"\nmsgstr \"Save 100%\"\n");
    QByteArray out, err;
    lookupWithErrors(dir.path(),
                     {"fmt:Mit Gerät verbunden. ID: %d", "Fehler: %s", "fmt:Block %d von %d",
                      "Trennen", "fmt:Mit Gerät verbunden. ID: %d", "Mit Gerät verbunden. ID: %d",
                      "Speichern", "fmt:Speichern", "fmt:Speichern"},
                     out, err);
    EXPECT_EQ(out, "Mit Gerät verbunden. ID: 3\nFehler: %s\nBlock 3 of 7\n&Disconnect\n"
                   "Mit Gerät verbunden. ID: 3\nMit Gerät verbunden. ID: %d\n"
                   "Save 100%\nSpeichern\nSpeichern\n");
    const QString mo = dir.path() + "/en/LC_MESSAGES/default.mo";
    const QStringList lines = QString::fromUtf8(err).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << err.toStdString();
    EXPECT_EQ(lines[0], "kimbx_lookup: the catalogue " + mo +
                            ": the translation of \"Fehler: %s\" is not used, the German text is "
                            "shown (its placeholder 1 \"%01617437835s\" has a field width above "
                            "255)");
    EXPECT_EQ(lines[1], "kimbx_lookup: the catalogue " + mo +
                            ": the translation of \"Mit Gerät verbunden. ID: %d\" is not used, "
                            "the German text is shown (its placeholder 1 \"%099999999d\" has a "
                            "field width above 255)");
    // A plain text's translation with a '%' is text; formatted, it is refused when it is used.
    EXPECT_EQ(lines[2], "kimbx_lookup: the catalogue " + mo +
                            ": the translation of \"Speichern\" is not used, the German text is "
                            "shown (its placeholder 1 \"%\" is no placeholder the program uses)");
}

// The shipped English catalogue: every entry is used, nothing is reported.
TEST(Catalogue, EveryEntryOfTheEnglishCatalogueIsUsed) {
    QFile good(catalogueDir() + "/en/LC_MESSAGES/default.mo");
    ASSERT_TRUE(good.open(QIODevice::ReadOnly));
    const std::vector<CatalogueEntry> entries = CatalogueEntries(good.readAll().toStdString());
    ASSERT_GT(entries.size(), 241u);
    for (const CatalogueEntry& e : entries)
        EXPECT_EQ(TranslationProblem(e.msgid.c_str(), e.msgstr.c_str()), "") << e.msgid;
    QByteArray out, err;
    lookupWithErrors(catalogueDir(), {"fmt:Block %d von %d"}, out, err);
    EXPECT_EQ(out, "Block 3 from 7\n");
    EXPECT_EQ(err, "");
    BindCatalogue(catalogueDir().toStdString());
    UseLanguage("en");
    EXPECT_TRUE(RefusedTranslations().empty());
    EXPECT_EQ(_("Trennen"), "&Disconnect");
}

// gettext makes entries of its own from system-dependent strings ("%<PRIu32>"), which the
// program cannot check: such a catalogue is not used at all, and said so once.
TEST(Catalogue, ACatalogueWithSystemDependentEntriesIsNotUsed) {
    QTemporaryDir dir;
    makeCatalogue(dir.path(), "#, c-format\nmsgid \"Block %<PRIu32> von %d\"\n"
                              "msgstr \"Block %099999999<PRIu32> of %d\"\n\n"
                              "msgid \"Trennen\"\nmsgstr \"&Disconnect\"\n");
    QByteArray out, err;
    lookupWithErrors(dir.path(), {"fmt:Block %d von %d", "Trennen"}, out, err);
    EXPECT_EQ(out, "Block 3 von 7\nTrennen\n");
    EXPECT_EQ(QString::fromUtf8(err).count('\n'), 1);
    EXPECT_TRUE(err.contains("system-dependent")) << err.toStdString();
}

// Every plural form of an entry must fit; entries with a context, which the program never looks
// up, and the header are left alone; a '%' that starts no placeholder is text.
TEST(Catalogue, PluralFormsAreCheckedAndContextsLeftAlone) {
    QTemporaryDir dir;
    makeCatalogue(dir.path(),
                  "msgid \"%d Eintrag\"\nmsgid_plural \"%d Einträge\"\nmsgstr[0] \"%d record\"\n"
                  "msgstr[1] \"%099999999d records\"\n\n"
                  "msgctxt \"x\"\nmsgid \"Fehler: %s\"\nmsgstr \"Error: %n\"\n\n"
                  "msgid \"Beim Einschalten den 100% Referenzwert holen\"\n"
                  "msgstr \"Take the 100% reference value\"\n\n"
                  "msgid \"Block %d von %d\"\nmsgstr \"Block %d of %d\"\n");
    QFile mo(dir.path() + "/en/LC_MESSAGES/default.mo");
    ASSERT_TRUE(mo.open(QIODevice::ReadOnly));
    const std::string bytes = mo.readAll().toStdString();
    EXPECT_EQ(CatalogueEntries(bytes).size(), 5u); // with the header
    const auto refused = RefusedEntries(bytes);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].first, "%d Eintrag");
    EXPECT_EQ(refused[0].second, "its placeholder 1 \"%099999999d\" has a field width above 255");
    EXPECT_TRUE(CatalogueEntries(bytes.substr(0, bytes.size() - 1)).empty());
}

TEST(Catalogue, PlaceholdersOfATranslationMatchInKindAndOrderAndAreBounded) {
    const char* id = "Mit Gerät verbunden. ID: %d";
    EXPECT_EQ(FormatProblem(id, "Connected to device. ID: %d"), "");
    EXPECT_EQ(FormatProblem(id, "ID %255d: connected (100%%)"), "");
    EXPECT_EQ(FormatProblem(id, "ID: %-+ #0255.255d"), "");
    EXPECT_EQ(FormatProblem(id, "Connected to device. ID: %099999999d"),
              "its placeholder 1 \"%099999999d\" has a field width above 255");
    EXPECT_EQ(FormatProblem("Fehler: %s", "%01617437835s"),
              "its placeholder 1 \"%01617437835s\" has a field width above 255");
    EXPECT_EQ(FormatProblem(id, "ID: %256d"),
              "its placeholder 1 \"%256d\" has a field width above 255");
    EXPECT_EQ(FormatProblem("DACLin.:%d(%2.2fV)", "DAC:%d(%.256fV)"),
              "its placeholder 2 \"%.256f\" has a precision above 255");
    EXPECT_EQ(
        FormatProblem(id, "ID: %0999999999999999999999999999999999999999999999999999999999999999d"),
        "its placeholder 1 \"%09999999999999999999...\" has a field width above 255");
    EXPECT_EQ(FormatProblem(id, "ID: %*d"),
              "its placeholder 1 \"%*d\" has a '*' width or precision");
    EXPECT_EQ(FormatProblem(id, "ID: %.*d"),
              "its placeholder 1 \"%.*d\" has a '*' width or precision");
    EXPECT_EQ(FormatProblem(id, "ID: %1$d"),
              "its placeholder 1 \"%1$d\" names an argument position");
    EXPECT_EQ(FormatProblem(id, "ID: %d%n"), "its placeholder 2 \"%n\" writes into an argument");
    EXPECT_EQ(FormatProblem(id, "ID: %d %m"),
              "its placeholder 2 \"%m\" is no placeholder the program uses");
    EXPECT_EQ(FormatProblem(id, "ID: %d 100%"),
              "its placeholder 2 \"%\" is no placeholder the program uses");
    EXPECT_EQ(FormatProblem(id, "ID: %s"), "its placeholders (%s) are not the message id's (%d)");
    EXPECT_EQ(FormatProblem(id, "ID: %ld"), "its placeholders (%ld) are not the message id's (%d)");
    EXPECT_EQ(FormatProblem(id, "ID"), "its placeholders (none) are not the message id's (%d)");
    EXPECT_EQ(FormatProblem("Block %d von %d", "Block %d"),
              "its placeholders (%d) are not the message id's (%d, %d)");
    EXPECT_EQ(FormatProblem("%d. port-ID: %lu", "port ID %lu: %d."),
              "its placeholders (%lu, %d) are not the message id's (%d, %lu)");

    // What is formatted: the German format whenever the translation is refused.
    EXPECT_EQ(FormatTranslated(id, "Connected to device. ID: %099999999d", 65535),
              "Mit Gerät verbunden. ID: 65535");
    EXPECT_EQ(FormatTranslated("Fehler: %s", "%01617437835s", "x"), "Fehler: x");
    EXPECT_EQ(FormatTranslated("Fehler: %s", "Error: %s", "x"), "Error: x");
    EXPECT_EQ(FormatTranslated("Block %d von %d", "Block %d", 3, 7), "Block 3 von 7");

    // Plain texts: a '%' that starts no placeholder is text, in the id and in the translation;
    // a placeholder in the translation of a plain text is refused.
    EXPECT_EQ(TranslationProblem("Beim Einschalten den 100% Referenzwert holen",
                                 "Take the 100% reference value"),
              "");
    EXPECT_EQ(TranslationProblem("Ein", "100 %"), "");
    EXPECT_EQ(TranslationProblem("Ein", "On %099999999d"),
              "its placeholder 1 \"%099999999d\" stands in a text without placeholders");
    EXPECT_EQ(TranslationProblem(id, "Connected to device. ID: %099999999d"),
              "its placeholder 1 \"%099999999d\" has a field width above 255");
    EXPECT_EQ(TranslationProblem(id, "Connected. ID: %d"), "");
}

class Memo : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        build();
        form->ui->Memo1->clear();
    }
    void type(const QString& text, Qt::Key key = Qt::Key_Return) {
        form->ui->Memo1->moveCursor(QTextCursor::End);
        form->ui->Memo1->insertPlainText(text);
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Return ? "\r" : "");
        QCoreApplication::sendEvent(form->ui->Memo1, &press);
    }
};

TEST_F(Memo, AdministratorWordWithYesAtEnter) {
    form->ui->bbLevel0->setVisible(false);
    type("tolvu yes");
    EXPECT_EQ(logLines().value(0), "... was activated!");
    EXPECT_TRUE(form->AdminMode);
    EXPECT_EQ(registry("Admin").toInt(), 1);
    EXPECT_GE(form->width(), kWidthAdmin);
    for (const char* name : {"gbRef", "gbSetup", "gbLevel", "gbLevelDyn", "gbPoti", "gbUpdate",
                             "gbID", "bInfo", "bMess", "bbLevel0", "bbLevel1", "lblTypID"})
        EXPECT_TRUE(find<QWidget>(name)->isVisible()) << name;
    form->ui->Memo1->clear();
    type("TOLVU NO");
    EXPECT_FALSE(form->AdminMode);
    EXPECT_EQ(registry("Admin").toInt(), 0);
    for (const char* name : {"gbSetup", "bbLevel0", "bbLevel1"})
        EXPECT_FALSE(find<QWidget>(name)->isVisible()) << name;
}

// The administrator view switched on while the program runs is the view a start in it shows:
// the same controls, "Min.Kal." and "Max.Kal./T.K." among them, and the same width; switched
// off again, the technician's view as it started.
TEST_F(Memo, AdministratorViewAtRunTimeIsTheViewOfAStartInIt) {
    auto visible = [this] {
        QStringList names;
        for (const QWidget* w : form->findChildren<QWidget*>())
            // Qt's own parts (a scroll bar's container) come and go with the log's length.
            if (w->isVisible() && !w->objectName().isEmpty() && !w->objectName().startsWith("qt_"))
                names << w->objectName();
        names.sort();
        return names;
    };
    const QStringList technician = visible();
    const int technicianWidth = form->width();
    type("tolvu yes");
    const QStringList switchedOn = visible();
    const int switchedOnWidth = form->width();
    EXPECT_TRUE(switchedOn.contains("bbLevel0"));
    EXPECT_TRUE(switchedOn.contains("bbLevel1"));
    form->ui->Memo1->clear();
    type("tolvu no");
    EXPECT_EQ(visible(), technician);
    EXPECT_EQ(form->width(), technicianWidth);

    windows.reset();
    form = nullptr;
    setRegistry("Admin", 1);
    build();
    EXPECT_EQ(visible(), switchedOn);
    EXPECT_EQ(form->width(), switchedOnWidth);
}

// "simneu" starts the simulated sensor afresh; on real adapters the word means nothing.
TEST(MemoWords, SimneuResetsTheSimulatedSensorOnly) {
    struct Case : MainWindowTest {
        void TestBody() override {}
        QStringList run(bool simulated, bool resetWorks, int& calls) {
            SetUp();
            if (simulated)
                resetSimulatedSensor = [&calls, resetWorks] {
                    ++calls;
                    return resetWorks;
                };
            build();
            form->ui->Memo1->clear();
            form->ui->Memo1->insertPlainText("simneu");
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
            QCoreApplication::sendEvent(form->ui->Memo1, &press);
            const QStringList lines = logLines();
            TearDown();
            return lines;
        }
    };
    int calls = 0;
    // the Return key's own line break follows the handler's line
    EXPECT_EQ(Case().run(true, true, calls).value(0), "The simulated sensor starts afresh.");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Case().run(true, false, calls).value(0), "The simulated sensor could not be reset!");
    EXPECT_EQ(Case().run(false, true, calls).value(0), "simneu");
    EXPECT_EQ(calls, 2);
}

TEST_F(Memo, ConfirmationWordWithNoAndYesInTheLogEndsSwitchedOn) {
    form->Log(std::string("yes"));
    type("hoptrel no");
    EXPECT_TRUE(form->WarningsEnabled);
    EXPECT_EQ(registry("Warning").toInt(), 1);
    EXPECT_EQ(logLines().value(0), "Warnings were activated!");
    form->ui->Memo1->clear();
    type("Hoptrel No", Qt::Key_Shift);
    EXPECT_FALSE(form->WarningsEnabled);
    EXPECT_EQ(registry("Warning").toInt(), 0);
}

TEST_F(Memo, TraceWordTracesTheNextConnect) {
    type("kandu", Qt::Key_Shift);
    EXPECT_TRUE(form->VerboseOutput);
    EXPECT_EQ(logLines().value(0), "Data output was temporarily activated!");
    form->bbConnectClick();
    EXPECT_EQ(logLines().value(0), "#0 -> 0x0D (13)");
    EXPECT_EQ(logLines().value(3), "#3 -> 0x19 (25)");
    EXPECT_FALSE(registry("VerboseOutput").isValid());
}

TEST_F(Memo, UpdateAndEditorWordsKeepMatching) {
    type("presko mirvax", Qt::Key_Shift);
    EXPECT_TRUE(find<QWidget>("gbUpdate")->isVisibleTo(form));
    EXPECT_TRUE(form2()->isVisible());
    EXPECT_EQ(logLines(), QStringList{"presko mirvax"}); // not emptied
    form2()->hide();
    type(" ", Qt::Key_Shift);
    EXPECT_TRUE(form2()->isVisible());
}

TEST_F(Memo, DoubleClickEmptiesTheLog) {
    form->Log(std::string("something"));
    form->Memo1DblClick();
    EXPECT_TRUE(logLines().isEmpty());
    EXPECT_FALSE(form->VerboseOutput);
}

TEST_F(Memo, WindowShowsEnglishTexts) {
    EXPECT_EQ(form->ui->bbConnect->text(), "&Connect");
    EXPECT_EQ(form->ui->bbDisconnect->text(), "&Disconnect");
    EXPECT_EQ(form->ui->bbSave->text(), "Save");
    EXPECT_EQ(form->ui->gbRef->title(), "Reference values");
    EXPECT_EQ(form->ui->bbLevel->text(), "calibrate ");
    EXPECT_EQ(form->ui->cbBKR->text(), "Tape edge regulation");
    EXPECT_EQ(form->ui->cbTempKomp->text(), "Temperature compensation");
    EXPECT_EQ(form->ui->udTempKomp->toolTip(), "Gradient (factor) for Temp. Komp.");
    EXPECT_EQ(form->ui->edComment->text(), "Default values");
    EXPECT_EQ(form->ui->lblVersion->text(), "V?.?"); // no entry: as it stands
    EXPECT_EQ(form->ui->bbLevel->objectName(), "bbLevel");
    EXPECT_EQ(form2()->ui->bWrite->text(), "Write"); // the editor is not translated
}

// Every text the English window shows after a connect, a readout and the opened data logger
// is English: no word that only the catalogue's German texts use, and no umlaut. The German
// words are those of the catalogue's ids that none of its translations uses.
TEST_F(MainWindowTest, TheEnglishWindowShowsNoGermanWord) {
    QFile mo(catalogueDir() + "/en/LC_MESSAGES/default.mo");
    ASSERT_TRUE(mo.open(QIODevice::ReadOnly));
    const QRegularExpression word("\\p{L}{3,}");
    auto words = [&word](const QString& text) {
        QSet<QString> found;
        for (auto it = word.globalMatch(text); it.hasNext();)
            found << it.next().captured().toLower();
        return found;
    };
    QSet<QString> german, english;
    for (const CatalogueEntry& e : CatalogueEntries(mo.readAll().toStdString())) {
        if (e.msgid.empty()) continue;
        german += words(QString::fromStdString(e.msgid));
        english += words(QString::fromStdString(e.msgstr));
    }
    german -= english;
    ASSERT_TRUE(german.contains("gefunden")); // the vocabulary is the one meant

    setRegistry("Admin", 1); // every control the window has, the ID group's caption among them
    build();
    sensor().animate = false;
    form->bbConnectClick();
    form->bbReadClick();
    form->bMessClick();
    ASSERT_TRUE(form3()->isVisible());

    QStringList shown; // "where: text"
    for (QWidget* window : {static_cast<QWidget*>(form), static_cast<QWidget*>(form3())}) {
        shown << window->objectName() + " title: " + window->windowTitle();
        for (QWidget* w : window->findChildren<QWidget*>()) {
            if (!w->isVisible()) continue;
            const QString name = w->objectName();
            if (!w->toolTip().isEmpty()) shown << name + " tip: " + w->toolTip();
            if (auto* b = qobject_cast<QAbstractButton*>(w))
                shown << name + ": " + b->text();
            else if (auto* l = qobject_cast<QLabel*>(w))
                shown << name + ": " + l->text();
            else if (auto* g = qobject_cast<QGroupBox*>(w))
                shown << name + ": " + g->title();
            else if (auto* e = qobject_cast<QLineEdit*>(w))
                shown << name + ": " + e->text();
            else if (auto* c = qobject_cast<QComboBox*>(w))
                for (int i = 0; i < c->count(); ++i) shown << name + ": " + c->itemText(i);
        }
    }
    const QStringList log = logLines();
    ASSERT_TRUE(log.filter("ID").size() > 0); // the connect and the readout reported
    for (const QString& l : log) shown << "log: " + l;

    const QRegularExpression umlaut("[äöüÄÖÜß]");
    // The info labels name the sensor's readout fields as its data sheet does ("Ref1.Mess:"):
    // identifiers with a digit and a dot, like ucZyklen elsewhere, not words of the window.
    const QRegularExpression field("\\b\\w*\\d\\w*\\.\\w+");
    for (const QString& text : shown) {
        const QString said = text.section(": ", 1).remove(field);
        EXPECT_FALSE(said.contains(umlaut)) << text.toStdString();
        for (const QString& w : words(said))
            EXPECT_FALSE(german.contains(w))
                << "\"" << w.toStdString() << "\" in " << text.toStdString();
    }
}

// The technician's choice of language, kept in the settings store as "Language".
class LanguageChoice : public MainWindowTest {
protected:
    // The main window, the logger, a log line and a message of each window, as shown.
    struct Shown {
        QString connect, loggerGroup, searchLine, loggerTitle;
    };
    Shown shown() {
        form->bMessClick(); // the logger is built in the language in use
        const QStringList search = logLines().filter("------ S"); // the port search's heading
        return {form->ui->bbConnect->text(), form3()->ui->rgDaten->title(), search.value(0),
                form3()->windowTitle()};
    }
};

TEST_F(LanguageChoice, TheStoredChoiceIsReadAtStartAndEnglishWithoutOne) {
    const struct {
        QVariant stored; // invalid: nothing stored
        Shown expected;
        int index;
    } cases[] = {
        {QVariant(),
         {"&Connect", "Data displays/store as", "------ Searching ports ------", "Data logger"},
         1},
        {"en",
         {"&Connect", "Data displays/store as", "------ Searching ports ------", "Data logger"},
         1},
        {"de",
         {"&Verbinden", "Daten Anzeigen/Speichern als", "------ Suche Ports ------", "Datenlogger"},
         0},
        {"fr",
         {"&Connect", "Data displays/store as", "------ Searching ports ------", "Data logger"},
         1}, // not a choice of ours: as without one
    };
    for (const auto& c : cases) {
        if (c.stored.isValid()) setRegistry("Language", c.stored);
        build();
        const Shown s = shown();
        const std::string which = c.stored.toString().toStdString();
        EXPECT_EQ(s.connect, c.expected.connect) << which;
        EXPECT_EQ(s.loggerGroup, c.expected.loggerGroup) << which;
        EXPECT_EQ(s.searchLine, c.expected.searchLine) << which;
        EXPECT_EQ(s.loggerTitle, c.expected.loggerTitle) << which;
        EXPECT_EQ(form->ui->cbLanguage->currentIndex(), c.index) << which;
        windows.reset();
        UseLanguage("en");
    }
}

// A new choice is stored at once and said to apply from the next start; the windows keep their
// texts meanwhile (never half one language, half the other), and the next start shows it.
TEST_F(LanguageChoice, ANewChoiceIsStoredAndTakesEffectAtTheNextStart) {
    build();
    form->ui->cbLanguage->setCurrentIndex(0);
    emit form->ui->cbLanguage->activated(0);
    EXPECT_EQ(registry("Language").toString(), "de");
    EXPECT_EQ(dialogs.messages,
              QStringList{"The chosen language applies from the next start of the program."});
    EXPECT_EQ(form->ui->bbConnect->text(), "&Connect");
    form->bbSearchComClick();
    EXPECT_EQ(searchLog().value(0), "------ Searching ports ------");
    emit form->ui->cbLanguage->activated(0); // the same again: nothing to say
    EXPECT_EQ(dialogs.messages.size(), 1);

    windows.reset();
    build();
    EXPECT_EQ(form->ui->bbConnect->text(), "&Verbinden");
    EXPECT_EQ(form->ui->cbLanguage->currentIndex(), 0);
    form->ui->cbLanguage->setCurrentIndex(1);
    emit form->ui->cbLanguage->activated(1);
    EXPECT_EQ(registry("Language").toString(), "en");
    EXPECT_EQ(dialogs.messages.last(),
              "Die gewählte Sprache gilt ab dem nächsten Start des Programms.");
}

} // namespace
