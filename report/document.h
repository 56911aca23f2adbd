// The documents the program hands out as PDF/A-1b (certificates, history reports), made with
// Qt's own PDF writer: the page's frame (title, the document's number and "page x of y" on every
// page), text, label-value lists and tables that break across pages with their header repeated.
//
// Every font comes from a file of Debian's fonts-dejavu-core and is embedded, so that a document
// looks the same on every machine. A document is the same byte for byte when it is made again
// from the same content: its creation date and its document ID are given, not taken from the
// clock or a random number.
//
// The writer needs a QGuiApplication in the process (the window's, or the one kimbx-report
// makes); without one the document is refused with an error, never drawn half.
#pragma once

#include <QDateTime>
#include <QFont>
#include <QPdfWriter>
#include <QString>
#include <memory>
#include <string>
#include <vector>

class QBuffer;

namespace kimbx::report {

struct DocumentOptions {
    std::string language = "de"; // "de" | "en"
    enum class Paper { A4, Letter } paper = Paper::A4;
    std::string issuer; // who issues the document; empty: the plan's, else the setting "Issuer"
};

// The German text in the document's language: itself for "de", the English catalogue's
// translation for "en" (read from the catalogue folder BindCatalogue named, whatever language
// the program itself shows). A text without a usable translation stays German.
std::string Text(const DocumentOptions& options, const char* german);
// printf with the translated format (FormatTranslated's rules: a translation whose placeholders
// do not match is not used).
template <typename... Args>
std::string TextF(const DocumentOptions& options, const char* format, Args... args);

// The stand-in for a missing value.
inline constexpr const char* kMissing = "—";

// The value of the record's first detail of that name, or nullptr.
const std::string* DetailOf(const std::vector<std::pair<std::string, std::string>>& details,
                            const std::string& key);
// A number as a document shows it: the shortest text that reads back as the same double, with a
// point whatever the locale ("1550.2", "1540").
std::string NumberText(double value);
// The bytes written to path through a temporary file and a rename; false with error naming the
// file and why (another user's link in a shared folder is named as such).
bool WriteDocumentFile(const std::string& path, const std::string& data, std::string& error);
// 32 hex digits of the SHA-256 of the text: a document's ID from what makes it.
std::string DocumentId(const std::string& text);

// The setting "Issuer" of the program's settings (the window's), empty when none is stored.
std::string StoredIssuer();

// A local time with its offset from UTC, "2026-12-13 07:30:00 UTC+01:00", from a record time
// (UTC ISO 8601); kMissing for text that is no time.
std::string LocalTimeText(const std::string& recordTime);
// The same time in UTC, "2026-12-13 06:30:00 UTC+00:00": a document made from a record is the
// same in every time zone.
std::string UtcTimeText(const std::string& recordTime);

class PdfDocument {
public:
    struct Column {
        std::string title;
        double share = 1; // of the table's width, relative to the other columns
        bool right = false;
        bool mono = false;
    };
    using Row = std::vector<std::string>;

    // title: on the page's head; number: the document's unique number, on every page.
    // created: the creation date the file carries; id: 32 hex digits for its document ID.
    PdfDocument(const DocumentOptions& options, std::string title, std::string number,
                const QDateTime& created, const std::string& id);
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    // False with the reason when the writer cannot work (no QGuiApplication, a font file that
    // cannot be read); nothing else works then.
    bool ready(std::string& error) const;

    void heading(const std::string& text); // a section's title
    void line(const std::string& text, double pt = 9, bool bold = false);
    // Label and value, one pair a line; a value may run over several lines.
    void pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
    // A table with its header; breaks across pages with the header repeated.
    void table(const std::vector<Column>& columns, const std::vector<Row>& rows);
    void big(const std::string& text); // the verdict: in large bold type
    // The verdict in large bold type in a box, with the lines beside it (the unit, the time).
    void verdict(const std::string& verdict, const std::string& beside);
    // Empty lines to write on, each with its label below.
    void writeIns(const std::vector<std::string>& labels);
    void space(double mm);

    // Draws the pages and gives the PDF's bytes; false with the reason.
    bool finish(QByteArray& pdf, std::string& error);
    int pages() const { return static_cast<int>(pages_.size()); }

private:
    struct Item {
        enum Kind { Text, Rule, Box } kind = Text;
        QRectF rect;
        QString text;
        QFont font;
        int flags = 0;
        double width = 0; // a rule's thickness
        bool shaded = false;
    };
    double mm(double millimetres) const;
    QFont font(double pt, bool bold = false, bool mono = false) const;
    // The height the text takes in a box of that width.
    double heightOf(const QString& text, const QFont& font, double width, int flags) const;
    // Room for h below the current line, on this page or a new one.
    void need(double h);
    void newPage();
    void add(Item item);
    void tableHeader(const std::vector<Column>& columns, const std::vector<double>& widths);

    DocumentOptions options_;
    QString title_, number_;
    QDateTime created_;
    std::string id_;
    std::string error_;
    std::unique_ptr<QBuffer> buffer_;
    std::unique_ptr<QPdfWriter> writer_;
    QString sans_, sansBold_, mono_; // the families of the embedded fonts
    double left_ = 0, right_ = 0, top_ = 0, bottom_ = 0, y_ = 0;
    std::vector<std::vector<Item>> pages_;
};

} // namespace kimbx::report

#include "platform/i18n.h"

template <typename... Args>
std::string kimbx::report::TextF(const DocumentOptions& options, const char* format, Args... args) {
    return FormatTranslated(format, Text(options, format), args...);
}
