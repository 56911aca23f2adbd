// Looking a sensor ID up in the JSON ID file, and what the administrator's connect shows.
#include "identity/idfile.h"
#include "support/fixtures.h"
#include "ui_formmain.h"

#include <QTemporaryDir>
#include <fstream>
#include <sys/stat.h>
#include <gtest/gtest.h>

using namespace kimbx;
using kimbx::test::MainWindowTest;

namespace {

// Collects the outputs of one lookup; tk starts at -1, which the caption treats as no factor.
struct Lookup {
    int result;
    std::string date, type, legend;
    int tk;
};

// Writes the JSON in binary mode so its bytes reach the file unchanged; the temporary directory
// and file are removed when the function returns.
Lookup find(const std::string& json, int id) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("ids.json").toStdString();
    std::ofstream(path, std::ios::binary) << json;
    Lookup l{0, "", "", "", -1};
    l.result = FindIdInFile(path, id, l.date, l.type, l.tk, l.legend);
    return l;
}

// ID 17 appears twice to show that the first match wins, and "99" is a string ID, so looking up 99
// fails while 0 matches it.
const char* const kFile = R"({"DATE":"2026-11-03","IDS":[
    {"ID":17,"TYP":"KIMB-X","LEGENDE":"Band 1","TK":12},
    {"ID":258,"TYP":"KIMB","LEGENDE":"Halle 2"},
    {"ID":17,"TYP":"second","LEGENDE":"never"},
    {"ID":"99","TYP":"text id"},
    {"ID":300,"TYP":5,"LEGENDE":null,"TK":-1}]})";

TEST(IdFile, FoundElements) {
    Lookup l = find(kFile, 17);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(IdentityCaption(l.type, l.legend, l.tk, l.date), "KIMB-X, Band 1, TK=12, 2026-11-03");
    l = find(kFile, 258);
    EXPECT_EQ(IdentityCaption(l.type, l.legend, l.tk, l.date), "KIMB, Halle 2, 2026-11-03");
    // Because the string "99" counts as 0, the lookup of 0 finds that entry.
    l = find(kFile, 0); // a string ID has the integer value 0
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.type, "text id");
    l = find(kFile, 300); // other types give empty texts; TK -1 counts as none
    EXPECT_EQ(IdentityCaption(l.type, l.legend, l.tk, l.date), ", , 2026-11-03");
}

TEST(IdFile, NotFoundCases) {
    Lookup l = find(kFile, 99);
    EXPECT_EQ(l.result, -1);
    EXPECT_EQ(l.date, "2026-11-03"); // the date is read anyway
    EXPECT_EQ(l.type, "");
    // The key is "IDS" in capitals; with "ids" no entry is found, yet DATE is still read.
    l = find(R"({"DATE":"d","ids":[{"ID":1}]})", 1);
    EXPECT_EQ(l.result, -1);
    EXPECT_EQ(l.date, "d");
    // Without a DATE the caption ends in a comma and a space.
    l = find(R"({"IDS":[{"ID":1,"TYP":"t","LEGENDE":"l"}]})", 1);
    EXPECT_EQ(IdentityCaption(l.type, l.legend, l.tk, l.date), "t, l, ");
    // Empty text, non-JSON, a top-level array, IDS not an array, entries that are not objects,
    // truncated JSON and stray bytes all give -1 instead of an error.
    for (const char* bad : {"", "not json", "[1,2]", "{\"IDS\":5}", "{\"IDS\":[1,\"x\",null]}",
                            "{\"IDS\":[{\"ID\":1", "\xFF\xFE"})
        EXPECT_EQ(find(bad, 1).result, -1) << bad;
    std::string date, type, legend;
    int tk = -1;
    EXPECT_EQ(FindIdInFile("/no/such/file.json", 1, date, type, tk, legend), -1);
}

TEST(IdFile, TextsThatAreNoUtf8AreReadAsLatin1) {
    std::string date, type, legend;
    int tk = -1;
    // The bytes \xFC and \xDF are not valid UTF-8 here, so the whole text is read as Latin-1 and
    // the results come back as UTF-8.
    ASSERT_EQ(FindIdInText("{\"DATE\":\"1.1.\",\"IDS\":[{\"ID\":5,\"TYP\":\"T\xFCr\","
                           "\"LEGENDE\":\"Stra\xDF" "e\"}]}",
                           5, date, type, tk, legend),
              0);
    EXPECT_EQ(type, "T\u00fcr");
    EXPECT_EQ(legend, "Stra\u00dfe");
    ASSERT_EQ(FindIdInText("{\"IDS\":[{\"ID\":5,\"TYP\":\"T\u00fcr\"}]}", 5, date, type, tk, legend), 0);
    EXPECT_EQ(type, "T\u00fcr"); // UTF-8 stays as it is
}

class AdminConnect : public MainWindowTest {};

// A folder, a device or a pipe as the ID file is "not found", and the connect goes on.
TEST_F(AdminConnect, AnIdPathThatIsNoFileIsNotFound) {
    QTemporaryDir dir;
    const QString fifo = dir.filePath("pipe");
    // A FIFO without a writer would block a reader, so this path shows that the lookup does not
    // hang on it.
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    setRegistry("Admin", 1);
    build();
    for (const QString& path : {dir.path(), QString("/dev/zero"), fifo}) {
        form->ui->edPfadID->setText(path);
        form->ui->Memo1->clear();
        line.clearTrace();
        form->bbConnectClick();
        EXPECT_EQ(form->ui->lblTypID->text(), "The ID was NOT found!!!") << path.toStdString();
        // The first log line is the connect line, so the not-found line comes second.
        EXPECT_EQ(logLines().value(1), "The ID was NOT found!!!") << path.toStdString();
        EXPECT_TRUE(logText().contains("is compatible")) << path.toStdString(); // readout and version query ran
        EXPECT_TRUE(enabled("bbRead")) << path.toStdString();
    }
    EXPECT_TRUE(dialogs.messages.isEmpty());
}

TEST_F(AdminConnect, ShowsWhatTheIdFileSays) {
    QTemporaryDir dir;
    const QString path = dir.filePath("ID.json");
    // The sensor's ID at connect is 258, the second entry in kFile.
    std::ofstream(path.toStdString()) << kFile;
    setRegistry("Admin", 1);
    setRegistry("edPfadID", path);
    build();
    form->bbConnectClick();
    EXPECT_EQ(form->ui->lblTypID->text(), "KIMB, Halle 2, 2026-11-03");
    EXPECT_FALSE(logText().contains("NOT found"));
    // An ID missing from the file only changes the caption and adds a log line; the connect itself
    // still succeeds.
    sensor().setId(4711);
    form->ui->Memo1->clear();
    form->bbConnectClick();
    EXPECT_EQ(form->ui->lblTypID->text(), "The ID was NOT found!!!");
    EXPECT_EQ(logLines().mid(0, 2),
              (QStringList{"Connected to device. ID: 4711", "The ID was NOT found!!!"}));
}

} // namespace
