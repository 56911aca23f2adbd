/*
 * Builds the PDF/A-1b documents and the small helpers they share: German texts translated from a
 * message catalogue, number and time texts, a document ID from a hash, the stored issuer and
 * atomic file writes. A PdfDocument is made with its title, number, creation time and ID; heading,
 * line, pairs, table, big, verdict and writeIns then lay items out page by page, measuring each
 * with the writer's font metrics and calling need() to break pages. Nothing is drawn until
 * finish(), which paints every page with its frame into an in-memory buffer and then rewrites the
 * creation date and document ID so that the same input gives the same bytes. A failure in the
 * constructor is kept in error_, turns every layout call into a no-op and is returned by finish().
 */
#include "report/document.h"

#include "platform/file_io.h"
#include "platform/i18n.h"
#include "platform/registry.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHashFunctions>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QTimeZone>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>

namespace kimbx::report {

namespace {

// ---------------------------------------------------------------- the document's language

struct Catalogue {
    // The catalogue file the texts were read from; a different path makes English read the
    // catalogue again.
    std::string path;
    // German msgid to the first form of its translation; std::less<> lets find take a string_view
    // without building a std::string.
    std::map<std::string, std::string, std::less<>> texts;
};

std::mutex g_catalogueMutex;
Catalogue g_english;

// The English translation of a German text, from the catalogue of the bound folder (read once
// per folder); empty when it has none that may be used.
std::string English(const char* german) {
    // Held through the lookup as well, because a reload replaces the map that the find below
    // reads.
    const std::lock_guard<std::mutex> lock(g_catalogueMutex);
    const std::string path = BoundCatalogueFolder() + "/en/LC_MESSAGES/default.mo";
    // The path built above is never empty, so the first call always loads; later calls reload only
    // when the bound folder changes.
    if (g_english.path != path) {
        // Reset before reading: when the file is missing or unsound, this path is still recorded
        // with an empty map, so it is not read again on each call and every lookup returns empty,
        // which makes Text fall back to German.
        g_english = {path, {}};
        std::string data;
        // Without a bound folder the path would begin at the root ("/en/LC_MESSAGES/..."), so
        // nothing is read.
        if (!BoundCatalogueFolder().empty() && ReadRegularFile(path, data) == FileRead::Ok &&
            CatalogueBytesAreSound(data)) {
            for (CatalogueEntry& e : CatalogueEntries(data)) {
                // Entries with an empty msgid or no translation are skipped; they would only map a
                // text to nothing.
                if (e.msgid.empty() || e.msgstr.empty()) continue;
                // A plural entry's first form is the singular's translation.
                const std::string first = e.msgstr.substr(0, e.msgstr.find('\0'));
                // A translation that TranslationProblem objects to is left out, so that text stays
                // German; emplace keeps the first entry when a msgid comes twice.
                if (TranslationProblem(e.msgid.c_str(), first.c_str()).empty())
                    g_english.texts.emplace(std::move(e.msgid), first);
            }
        }
    }
    const auto it = g_english.texts.find(std::string_view(german));
    return it == g_english.texts.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------- fonts

const char* const kFontFolder = "/usr/share/fonts/truetype/dejavu/";

// The family names Qt registered for the three font files, and the message for the first file that
// failed.
struct Fonts {
    QString sans, sansBold, mono;
    std::string error;
};

// The embedded fonts, loaded once per process from Debian's font files.
const Fonts& LoadedFonts() {
    // Loaded once per process: a failure stays in fonts.error, and every PdfDocument made
    // afterwards fails with it.
    static Fonts fonts;
    static std::once_flag once;
    std::call_once(once, [] {
        auto load = [](const char* file, QString& family) {
            const QString path = QString(kFontFolder) + file;
            // addApplicationFont returns -1 when the file cannot be loaded; a negative id then
            // gives no families.
            const int id = QFontDatabase::addApplicationFont(path);
            const QStringList families =
                id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
            if (families.isEmpty()) {
                // Only the first failing file is reported; the families of the others stay empty.
                if (fonts.error.empty())
                    fonts.error = "the font file " + path.toStdString() +
                                  " cannot be read (Debian's package fonts-dejavu-core has it)";
                return;
            }
            family = families.front();
        };
        load("DejaVuSans.ttf", fonts.sans);
        load("DejaVuSans-Bold.ttf", fonts.sansBold);
        load("DejaVuSansMono.ttf", fonts.mono);
    });
    return fonts;
}

// The title goes into element text and the creator into a double-quoted attribute; toHtmlEscaped
// escapes &, <, > and the double quote.
QString Escaped(const QString& text) {
    return text.toHtmlEscaped();
}

// The XMP metadata of a PDF/A-1b document: title, tool, dates and its identification. Its
// values match the document's information dictionary, as PDF/A asks.
QByteArray XmpMetadata(const QString& title, const QString& creator, const QDateTime& created,
                       const std::string& id) {
    // The same UTC moment that FixIdentity writes into the information dictionary, here in the XMP
    // form ending in "Z".
    const QString date = created.toUTC().toString("yyyy-MM-ddTHH:mm:ssZ");
    // The 32 hex digits (checked by the constructor) split 8-4-4-4-12, e.g.
    // 0123456789abcdef0123456789abcdef gives 01234567-89ab-cdef-0123-456789abcdef.
    const QString uuid =
        QString::fromStdString(id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) +
                               "-" + id.substr(16, 4) + "-" + id.substr(20, 12));
    QString xmp =
        "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
        "  <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "    <rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\" rdf:about=\"\">\n"
        "      <dc:title>\n"
        "        <rdf:Alt>\n"
        "          <rdf:li xml:lang=\"x-default\">%1</rdf:li>\n"
        "        </rdf:Alt>\n"
        "      </dc:title>\n"
        "    </rdf:Description>\n"
        "    <rdf:Description xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" rdf:about=\"\" "
        "xmp:CreatorTool=\"%2\" xmp:CreateDate=\"%3\" xmp:ModifyDate=\"%3\" "
        "xmp:MetadataDate=\"%3\"/>\n"
        "    <rdf:Description xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\" rdf:about=\"\" "
        "pdf:Producer=\"Qt " QT_VERSION_STR "\"/>\n"
        "    <rdf:Description xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\" rdf:about=\"\" "
        "xmpMM:DocumentID=\"uuid:%4\"/>\n"
        "    <rdf:Description xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\" rdf:about=\"\" "
        "pdfaid:part=\"1\" pdfaid:conformance=\"B\"/>\n"
        "  </rdf:RDF>\n"
        "</x:xmpmeta>\n"
        "<?xpacket end='w'?>";
    // %3 stands three times in the template; arg fills each of its places with the same date.
    return xmp.arg(Escaped(title), Escaped(creator), date, uuid).toUtf8();
}

// Replaces the bytes at [from, from + text's length) when they are as long as text says.
bool Overwrite(QByteArray& pdf, qsizetype from, const QByteArray& text) {
    // On false nothing has changed; the caller takes that as output of another form.
    if (from < 0 || from + text.size() > pdf.size()) return false;
    std::copy(text.begin(), text.end(), pdf.begin() + from);
    return true;
}

// The byte offsets of the cross-reference table (one "xref" section of 20-byte entries) and of
// "startxref" that lie beyond at, moved by delta after bytes were put in or taken out there.
bool ShiftOffsets(QByteArray& pdf, qsizetype at, qsizetype delta) {
    // The last startxref is the one a reader follows.
    const qsizetype startKey = pdf.lastIndexOf("startxref\n");
    if (startKey < 0) return false;
    // 10 is the length of "startxref\n", so numberAt is the first byte of the table's offset.
    const qsizetype numberAt = startKey + 10;
    const qsizetype numberEnd = pdf.indexOf('\n', numberAt);
    bool ok = false;
    const qsizetype xref = pdf.mid(numberAt, numberEnd - numberAt).trimmed().toLongLong(&ok);
    if (!ok || numberEnd < 0) return false;
    // The table moves too when it lies after the edit: an edit at byte 500 with delta 6 turns an
    // offset of 9000 into 9006.
    const qsizetype table = xref > at ? xref + delta : xref;
    // Checks that the shifted offset really points at the table before any entry is changed.
    if (pdf.mid(table, 5) != "xref\n") return false;
    // "xref\n0 N\n" and N entries "OOOOOOOOOO GGGGG n \n".
    const qsizetype head = pdf.indexOf('\n', table + 5);
    // The subsection line "0 N" gives the first object number and the count.
    const QList<QByteArray> range = pdf.mid(table + 5, head - table - 5).split(' ');
    if (head < 0 || range.size() != 2) return false;
    const qsizetype count = range[1].toLongLong(&ok);
    if (!ok) return false;
    for (qsizetype i = 0; i < count; ++i) {
        // Each entry has 20 bytes: 10 offset digits, a space, 5 generation digits, a space, the
        // type letter at index 17, then a space and a newline.
        const qsizetype entry = head + 1 + i * 20;
        // Free entries ('f') and entries beyond the end are left as they are.
        if (entry + 20 > pdf.size() || pdf[entry + 17] != 'n') continue;
        const qsizetype offset = pdf.mid(entry, 10).toLongLong(&ok);
        if (!ok) return false;
        // Only objects behind the edit point moved; the new offset is padded back to 10 digits, so
        // every entry keeps its length.
        if (offset > at)
            pdf.replace(
                entry, 10,
                QByteArray::number(static_cast<qlonglong>(offset + delta)).rightJustified(10, '0'));
    }
    // Only the digits: what Qt writes around them stays.
    qsizetype digitsEnd = numberAt;
    while (digitsEnd < numberEnd && std::isdigit(static_cast<unsigned char>(pdf[digitsEnd])))
        ++digitsEnd;
    // table already holds the shifted position, so startxref points at the table as it now lies.
    pdf.replace(numberAt, digitsEnd - numberAt, QByteArray::number(static_cast<qlonglong>(table)));
    return true;
}

// Qt's writer takes the creation date from the clock (in local time) and the document ID from a
// random number; both are put in their places here with the document's own: the ID byte for
// byte in the same length, the date in UTC with the cross-reference table moved along.
bool FixIdentity(QByteArray& pdf, const QDateTime& created, const std::string& id,
                 std::string& error) {
    // Every failure below appends its reason to this prefix; success clears it again.
    error = "the PDF writer's output is not as expected: ";
    const QByteArray dateKey = "/CreationDate (D:";
    const qsizetype date = pdf.indexOf(dateKey);
    const qsizetype dateEnd = date < 0 ? -1 : pdf.indexOf(')', date);
    if (date < 0 || dateEnd < 0) {
        error += "no creation date";
        return false;
    }
    // "YYYYMMDDHHMMSS" and a zone: Qt writes the local time with "Z" or "+HH'MM'" after it. In
    // its place goes the same moment in UTC, always as "+00'00'", so that the file is the same
    // in every time zone; the offsets of the cross-reference table after it move along.
    const qsizetype from = date + dateKey.size();
    // 14 digits of YYYYMMDDHHMMSS; the rest is the zone: 1 byte for "Z", 7 for "+HH'MM'" or
    // "-HH'MM'".
    const qsizetype zone = dateEnd - from - 14;
    if (zone != 1 && zone != 7) {
        error += "a creation date of another form";
        return false;
    }
    // The stamp is always 21 bytes: 14 digits and "+00'00'".
    const QByteArray stamp = created.toUTC().toString("yyyyMMddHHmmss").toLatin1() + "+00'00'";
    // 6 when Qt wrote "Z" (21 − 15), 0 when it wrote a 7-byte offset (21 − 21); only then do
    // offsets have to move.
    const qsizetype delta = stamp.size() - (dateEnd - from);
    pdf.replace(from, dateEnd - from, stamp);
    if (delta != 0 && !ShiftOffsets(pdf, from, delta)) {
        error += "no cross-reference table";
        return false;
    }
    const QByteArray idKey = "/ID [ <";
    // The last /ID, the one in the final trailer.
    const qsizetype ids = pdf.lastIndexOf(idKey);
    const QByteArray hex = QByteArray::fromStdString(id);
    // The array holds two 32-digit strings separated by "> <"; both get the same ID, overwritten
    // in place in the same length, so no offset moves.
    if (ids < 0 || !Overwrite(pdf, ids + idKey.size(), hex) ||
        pdf.mid(ids + idKey.size() + 32, 3) != "> <" ||
        !Overwrite(pdf, ids + idKey.size() + 35, hex)) {
        error += "no document ID";
        return false;
    }
    error.clear();
    return true;
}

} // namespace

// The texts are German; any language other than "en" gets them as they are, and English falls back
// to German when the catalogue has no usable translation.
std::string Text(const DocumentOptions& options, const char* german) {
    if (options.language != "en") return german;
    std::string english = English(german);
    return english.empty() ? std::string(german) : english;
}

// A linear search: with duplicate keys the first wins; nullptr when the key is absent. The pointer
// is valid as long as details is.
const std::string* DetailOf(const std::vector<std::pair<std::string, std::string>>& details,
                            const std::string& key) {
    for (const auto& [k, v] : details)
        if (k == key) return &v;
    return nullptr;
}

std::string NumberText(double value) {
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string(kMissing);
}

// The error names the path and says whether it was refused as another user's link or could not be
// written at all.
bool WriteDocumentFile(const std::string& path, const std::string& data, std::string& error) {
    if (WriteFileAtomically(path, data)) return true;
    error =
        path + (FollowsOthersLink(path) ? ": another user's link in a shared folder, not written"
                                        : ": cannot be written");
    return false;
}

// The first 32 lowercase hex digits of the SHA-256 of text: the same text always gives the same
// ID, in the form the PdfDocument constructor requires.
std::string DocumentId(const std::string& text) {
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256)
        .toHex()
        .left(32)
        .toStdString();
}

// An absent value and any exception from the registry both give an empty string; the value is
// trimmed.
std::string StoredIssuer() {
    try {
        const Registry registry(false);
        const auto issuer = registry.readString("Issuer");
        return issuer ? issuer->trimmed().toStdString() : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

// A record time 10:00:00Z read in a zone of +02:00 gives "… 12:00:00 UTC+02:00"; an offset of
// −5:30 gives 330 minutes and "UTC-05:30". A time that cannot be parsed gives kMissing.
std::string LocalTimeText(const std::string& recordTime) {
    const QDateTime t =
        QDateTime::fromString(QString::fromStdString(recordTime), Qt::ISODateWithMs);
    if (!t.isValid()) return kMissing;
    const QDateTime local = t.toLocalTime();
    const int offset = local.offsetFromUtc();
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    return local.toString("yyyy-MM-dd HH:mm:ss").toStdString() + " UTC" + (offset < 0 ? "-" : "+") +
           QString::asprintf("%02d:%02d", minutes / 60, minutes % 60).toStdString();
}

// Unlike LocalTimeText, the same record gives the same text in every time zone.
std::string UtcTimeText(const std::string& recordTime) {
    const QDateTime t =
        QDateTime::fromString(QString::fromStdString(recordTime), Qt::ISODateWithMs);
    if (!t.isValid()) return kMissing;
    return t.toUTC().toString("yyyy-MM-dd HH:mm:ss").toStdString() + " UTC+00:00";
}

// The checks run in order and stop at the first failure, which leaves writer_ null; every layout
// method tests error_ first, so none of them reaches the missing writer.
PdfDocument::PdfDocument(const DocumentOptions& options, std::string title, std::string number,
                         const QDateTime& created, const std::string& id)
    : options_(options), title_(QString::fromStdString(title)),
      number_(QString::fromStdString(number)), created_(created), id_(id) {
    // Font registration and the PDF writer need a QGuiApplication; a plain QCoreApplication is
    // refused here.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        error_ = "the PDF writer needs a QGuiApplication in the process";
        return;
    }
    // FixIdentity overwrites the writer's 32-digit IDs byte for byte, so the ID must have exactly
    // 32 lowercase hex digits.
    if (id_.size() != 32 || id_.find_first_not_of("0123456789abcdef") != std::string::npos) {
        error_ = "the document ID is not 32 hex digits";
        return;
    }
    const Fonts& fonts = LoadedFonts();
    if (!fonts.error.empty()) {
        error_ = fonts.error;
        return;
    }
    sans_ = fonts.sans;
    sansBold_ = fonts.sansBold;
    mono_ = fonts.mono;

    // The PDF is written into this buffer in memory; finish() reads it once the writer is gone.
    buffer_ = std::make_unique<QBuffer>();
    buffer_->open(QIODevice::WriteOnly);
    writer_ = std::make_unique<QPdfWriter>(buffer_.get());
    writer_->setPdfVersion(QPagedPaintDevice::PdfVersion_A1b);
    // All layout coordinates are device units at 1200 dots per inch; mm() converts at this
    // resolution.
    writer_->setResolution(1200);
    writer_->setTitle(title_ + " " + number_);
    const QString creator = "KIMBX-Manager";
    writer_->setCreator(creator);
    // The XMP's title and creator are the same as those set on the writer, so metadata and
    // information dictionary agree.
    writer_->setDocumentXmpMetadata(XmpMetadata(title_ + " " + number_, creator, created_, id_));
    const QPageSize size(options_.paper == DocumentOptions::Paper::Letter ? QPageSize::Letter
                                                                          : QPageSize::A4);
    writer_->setPageLayout(
        QPageLayout(size, QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
    const QSizeF paper = size.size(QPageSize::Millimeter);
    // On A4 (210 × 297 mm): left_ ≈ 850.4 and right_ ≈ 9070.9 units (18 and 192 mm), top_ ≈ 1322.8
    // and bottom_ ≈ 13086.6 units (28 and 277 mm).
    left_ = mm(18);
    right_ = mm(paper.width() - 18);
    top_ = mm(28);
    bottom_ = mm(paper.height() - 20);
    // A first page is opened so that add() always has a pages_.back().
    newPage();
}

PdfDocument::~PdfDocument() = default;

// Copies error_ out; true only when the constructor succeeded.
bool PdfDocument::ready(std::string& error) const {
    error = error_;
    return error_.empty();
}

// 25.4 mm per inch at 1200 units per inch: 10 mm gives about 472.4 units.
double PdfDocument::mm(double millimetres) const {
    return millimetres / 25.4 * 1200;
}

QFont PdfDocument::font(double pt, bool bold, bool mono) const {
    QFont f(mono ? mono_ : bold ? sansBold_ : sans_);
    f.setPointSizeF(pt);
    f.setBold(bold && !mono);
    f.setKerning(false);
    // No ligatures: a reader searching the file for "firmware" must find it, not "ﬁrmware".
    f.setStyleStrategy(QFont::PreferNoShaping);
    return f;
}

double PdfDocument::heightOf(const QString& text, const QFont& font, double width,
                             int flags) const {
    // Measured on the writer's device, so heights match the resolution the text is drawn at.
    const QFontMetricsF metrics(font, writer_.get());
    // The height of 1e9 is practically unlimited, so only the width makes the text wrap.
    return metrics.boundingRect(QRectF(0, 0, width, 1e9), flags, text).height();
}

void PdfDocument::newPage() {
    pages_.emplace_back();
    y_ = top_;
}

void PdfDocument::need(double h) {
    // A page is broken only when something is already on it, so an item taller than a whole page
    // is placed on its empty page instead of opening page after page.
    if (y_ + h > bottom_ && y_ > top_) newPage();
}

// Only recorded here; finish() draws each page's items in the order added.
void PdfDocument::add(Item item) {
    pages_.back().push_back(std::move(item));
}

void PdfDocument::space(double millimetres) {
    if (!error_.empty()) return;
    y_ += mm(millimetres);
}

void PdfDocument::heading(const std::string& text) {
    if (!error_.empty()) return;
    const QFont f = font(11, true);
    const QString t = QString::fromStdString(text);
    const double h = heightOf(t, f, right_ - left_, Qt::TextWordWrap);
    // A heading never stands alone at the foot of a page.
    need(h + mm(12));
    y_ += mm(3);
    add({Item::Text, QRectF(left_, y_, right_ - left_, h), t, f, Qt::TextWordWrap});
    y_ += h + mm(0.8);
    // A Rule uses only its rect's top edge; its width field is the pen width.
    add({Item::Rule, QRectF(left_, y_, right_ - left_, 0), {}, {}, 0, mm(0.2)});
    y_ += mm(1.5);
}

void PdfDocument::line(const std::string& text, double pt, bool bold) {
    if (!error_.empty()) return;
    const QFont f = font(pt, bold);
    const QString t = QString::fromStdString(text);
    const double h = heightOf(t, f, right_ - left_, Qt::TextWordWrap);
    need(h);
    add({Item::Text, QRectF(left_, y_, right_ - left_, h), t, f, Qt::TextWordWrap});
    y_ += h + mm(0.8);
}

void PdfDocument::pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (!error_.empty()) return;
    // On A4 the content is 174 mm wide, which leaves 122 mm for the value column.
    const double labelWidth = mm(50), gap = mm(2);
    const double valueWidth = right_ - left_ - labelWidth - gap;
    const QFont label = font(8.5, true);
    for (const auto& [l, v] : pairs) {
        const QString lt = QString::fromStdString(l), vt = QString::fromStdString(v);
        // Hashes in the fixed-width font, broken anywhere if they must be.
        const bool hash =
            v.size() >= 40 && v.find_first_not_of("0123456789abcdef") == std::string::npos;
        const QFont value = hash ? font(8, false, true) : font(9);
        const int flags = hash ? Qt::TextWrapAnywhere : Qt::TextWordWrap;
        // The row is as tall as the taller of label and value, so the next row starts below both.
        const double h = std::max(heightOf(lt, label, labelWidth, Qt::TextWordWrap),
                                  heightOf(vt, value, valueWidth, flags));
        need(h);
        add({Item::Text, QRectF(left_, y_, labelWidth, h), lt, label, Qt::TextWordWrap});
        add({Item::Text, QRectF(left_ + labelWidth + gap, y_, valueWidth, h), vt, value, flags});
        y_ += h + mm(1);
    }
}

// Called only from table, which has already checked error_; the header is as tall as the tallest
// wrapped title plus padding.
void PdfDocument::tableHeader(const std::vector<Column>& columns,
                              const std::vector<double>& widths) {
    const QFont f = font(7.5, true);
    const double pad = mm(1);
    double h = 0;
    for (std::size_t c = 0; c < columns.size(); ++c)
        h = std::max(h, heightOf(QString::fromStdString(columns[c].title), f, widths[c] - 2 * pad,
                                 Qt::TextWordWrap));
    h += 2 * pad;
    // The shaded box is added before the titles, so they are painted on top of it.
    add({Item::Box, QRectF(left_, y_, right_ - left_, h), {}, {}, 0, 0, true});
    double x = left_;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        add({Item::Text, QRectF(x + pad, y_ + pad, widths[c] - 2 * pad, h - 2 * pad),
             QString::fromStdString(columns[c].title), f,
             Qt::TextWordWrap | (columns[c].right ? Qt::AlignRight : Qt::AlignLeft)});
        x += widths[c];
    }
    y_ += h;
}

void PdfDocument::table(const std::vector<Column>& columns, const std::vector<Row>& rows) {
    if (!error_.empty() || columns.empty()) return;
    double shares = 0;
    for (const Column& c : columns) shares += c.share;
    std::vector<double> widths;
    // Widths are in proportion to the shares: shares 2, 1, 1 on 174 mm give 87, 43.5 and 43.5 mm.
    for (const Column& c : columns) widths.push_back((right_ - left_) * c.share / shares);
    const double pad = mm(1);
    const QFont text = font(8), mono = font(7.5, false, true), headerFont = font(7.5, true);
    // The height of one header line, used only to keep room for the header when the first row is
    // placed.
    const double headerHeight = heightOf("X", headerFont, right_ - left_, 0) + 2 * pad;
    auto cellFlags = [&](std::size_t c) {
        return (columns[c].mono ? Qt::TextWrapAnywhere : Qt::TextWordWrap) |
               (columns[c].right ? Qt::AlignRight : Qt::AlignLeft);
    };
    bool headed = false;
    for (const Row& row : rows) {
        double h = 0;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            // A row shorter than the columns gets empty cells for the rest.
            const QString t = QString::fromStdString(c < row.size() ? row[c] : std::string());
            h = std::max(
                h, heightOf(t, columns[c].mono ? mono : text, widths[c] - 2 * pad, cellFlags(c)));
        }
        h += 2 * pad;
        // The header goes with the first row, and again at the top of every page the table
        // continues on.
        const std::size_t page = pages_.size();
        // Before the first row, room for the header as well, so the header never stands alone at
        // the foot of a page.
        need((headed ? 0 : headerHeight) + h);
        if (!headed || pages_.size() != page) {
            tableHeader(columns, widths);
            headed = true;
        }
        double x = left_;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            add({Item::Text, QRectF(x + pad, y_ + pad, widths[c] - 2 * pad, h - 2 * pad),
                 QString::fromStdString(c < row.size() ? row[c] : std::string()),
                 columns[c].mono ? mono : text, cellFlags(c)});
            x += widths[c];
        }
        y_ += h;
        add({Item::Rule, QRectF(left_, y_, right_ - left_, 0), {}, {}, 0, mm(0.1)});
    }
    // A table without rows still shows its header.
    if (!headed) {
        need(headerHeight);
        tableHeader(columns, widths);
    }
    y_ += mm(1.5);
}

void PdfDocument::big(const std::string& text) {
    if (!error_.empty()) return;
    const QFont f = font(20, true);
    const QString t = QString::fromStdString(text);
    // The text sits 4 mm inside the box on each side and 3 mm above and below it.
    const double h = heightOf(t, f, right_ - left_ - mm(8), Qt::TextWordWrap) + mm(6);
    need(h);
    add({Item::Box, QRectF(left_, y_, right_ - left_, h), {}, {}, 0, mm(0.5), false});
    add({Item::Text, QRectF(left_ + mm(4), y_ + mm(3), right_ - left_ - mm(8), h - mm(6)), t, f,
         Qt::TextWordWrap | Qt::AlignHCenter});
    y_ += h + mm(2);
}

void PdfDocument::verdict(const std::string& verdict, const std::string& beside) {
    if (!error_.empty()) return;
    const QFont big = font(20, true), small = font(9.5);
    // On A4: 174 − 6 = 168 mm inner width, 75.6 mm for the verdict and 168 − 75.6 − 4 = 88.4 mm
    // for the text beside it.
    const double pad = mm(3), width = right_ - left_ - 2 * pad;
    const double left = width * 0.45, gap = mm(4), rest = width - left - gap;
    const QString v = QString::fromStdString(verdict), b = QString::fromStdString(beside);
    const double h = std::max(heightOf(v, big, left, Qt::TextWordWrap),
                              heightOf(b, small, rest, Qt::TextWordWrap)) +
                     2 * pad;
    need(h);
    add({Item::Box, QRectF(left_, y_, right_ - left_, h), {}, {}, 0, mm(0.5), false});
    add({Item::Text, QRectF(left_ + pad, y_ + pad, left, h - 2 * pad), v, big,
         Qt::TextWordWrap | Qt::AlignVCenter});
    add({Item::Text, QRectF(left_ + pad + left + gap, y_ + pad, rest, h - 2 * pad), b, small,
         Qt::TextWordWrap | Qt::AlignVCenter});
    y_ += h + mm(3);
}

void PdfDocument::writeIns(const std::vector<std::string>& labels) {
    if (!error_.empty() || labels.empty()) return;
    const QFont f = font(7.5);
    const double gap = mm(8);
    // Equal columns with 8 mm gaps: three labels on 174 mm give (174 − 16) / 3 ≈ 52.7 mm each.
    const double width = (right_ - left_ - gap * static_cast<double>(labels.size() - 1)) /
                         static_cast<double>(labels.size());
    double h = 0;
    for (const std::string& l : labels)
        h = std::max(h, heightOf(QString::fromStdString(l), f, width, Qt::TextWordWrap));
    // 14 mm of blank space above each line for writing in; need keeps the space, the lines and the
    // labels on one page.
    need(mm(14) + h);
    y_ += mm(14);
    double x = left_;
    for (const std::string& l : labels) {
        add({Item::Rule, QRectF(x, y_, width, 0), {}, {}, 0, mm(0.25)});
        add({Item::Text, QRectF(x, y_ + mm(1), width, h), QString::fromStdString(l), f,
             Qt::TextWordWrap});
        x += width + gap;
    }
    y_ += mm(1) + h + mm(2);
}

namespace {

// Qt's writer keeps the fonts it embeds in a QHash and writes them in its order, which follows the
// process's random hash seed: the same document would come out with its fonts in another order
// in another process. While a document is drawn, hashes made get the fixed seed (those made
// before keep their own); one document at a time, so that no other one gives the random seed back
// halfway.
class FixedHashOrder {
public:
    // lock_ is declared before wasFixed_, so the seed is read under the lock. globalSeed() is 0
    // once the deterministic seed is set, so a process that fixed it itself keeps it afterwards.
    FixedHashOrder() : lock_(mutex_), wasFixed_(QHashSeed::globalSeed() == 0) {
        if (!wasFixed_) QHashSeed::setDeterministicGlobalSeed();
    }
    ~FixedHashOrder() {
        if (!wasFixed_) QHashSeed::resetRandomGlobalSeed();
    }
    FixedHashOrder(const FixedHashOrder&) = delete;
    FixedHashOrder& operator=(const FixedHashOrder&) = delete;

private:
    // One mutex for all instances, so every finish() in the process runs one after another.
    static std::mutex mutex_;
    std::lock_guard<std::mutex> lock_;
    bool wasFixed_;
};
std::mutex FixedHashOrder::mutex_;

} // namespace

// writer_ is released at the end, so a PdfDocument gives its document once.
bool PdfDocument::finish(QByteArray& pdf, std::string& error) {
    // A failure from the constructor is reported here.
    if (!ready(error)) return false;
    // Held until return, across the drawing and the writer's release, when the embedded fonts are
    // written out.
    const FixedHashOrder fixedOrder;
    QPainter painter;
    if (!painter.begin(writer_.get())) {
        error = "the PDF writer cannot start a document";
        return false;
    }
    const QSizeF paper = writer_->pageLayout().fullRect(QPageLayout::Millimeter).size();
    const int count = pages();
    const QFont head = font(10, true), small = font(8);
    for (int p = 0; p < count; ++p) {
        // The first page exists once the painter begins; each later one has to be started.
        if (p > 0 && !writer_->newPage()) {
            painter.end();
            error = "the PDF writer cannot start a new page";
            return false;
        }
        // The frame of every page: the title and the number above, the page below.
        painter.setPen(QPen(Qt::black, mm(0.2)));
        const double width = right_ - left_;
        painter.setFont(head);
        painter.drawText(QRectF(left_, mm(12), width * 0.6, mm(8)), Qt::AlignLeft | Qt::AlignBottom,
                         title_);
        painter.setFont(small);
        // Right-aligned in the right 60%, so it ends at the right margin while the title starts at
        // the left one.
        painter.drawText(
            QRectF(left_ + width * 0.4, mm(12), width * 0.6, mm(8)),
            Qt::AlignRight | Qt::AlignBottom,
            QString::fromStdString(TextF(options_, "Nr. %s", number_.toStdString().c_str())));
        painter.drawLine(QPointF(left_, mm(21)), QPointF(right_, mm(21)));
        // The foot rule lies 16 mm above the paper's lower edge, below the content's end 20 mm
        // above it.
        painter.drawLine(QPointF(left_, mm(paper.height() - 16)),
                         QPointF(right_, mm(paper.height() - 16)));
        painter.drawText(
            QRectF(left_, mm(paper.height() - 15), width * 0.7, mm(6)),
            Qt::AlignLeft | Qt::AlignTop,
            QString::fromStdString(TextF(options_, "Nr. %s", number_.toStdString().c_str())));
        painter.drawText(QRectF(left_ + width * 0.7, mm(paper.height() - 15), width * 0.3, mm(6)),
                         Qt::AlignRight | Qt::AlignTop,
                         QString::fromStdString(TextF(options_, "Seite %d von %d", p + 1, count)));
        // Drawn in the order added, so later items lie over earlier ones.
        for (const Item& item : pages_[static_cast<std::size_t>(p)]) {
            switch (item.kind) {
            case Item::Text:
                painter.setFont(item.font);
                painter.drawText(item.rect, item.flags, item.text);
                break;
            case Item::Rule:
                painter.setPen(QPen(Qt::black, item.width));
                painter.drawLine(item.rect.topLeft(), item.rect.topRight());
                painter.setPen(QPen(Qt::black, mm(0.2)));
                break;
            case Item::Box:
                // A shaded box is filled light grey without a border; any other box is outlined
                // without fill.
                if (item.shaded)
                    painter.fillRect(item.rect, QColor(225, 225, 225));
                else {
                    painter.setPen(QPen(Qt::black, item.width));
                    painter.setBrush(Qt::NoBrush);
                    painter.drawRect(item.rect);
                    painter.setPen(QPen(Qt::black, mm(0.2)));
                }
                break;
            }
        }
    }
    if (!painter.end()) {
        error = "the PDF writer could not finish the document";
        return false;
    }
    writer_.reset(); // the file's end is written when the writer goes
    // Read only after the writer is gone, as the buffer is complete only then.
    pdf = buffer_->data();
    // On failure pdf still holds the writer's bytes as produced, and error says what was not
    // found.
    return FixIdentity(pdf, created_, id_, error);
}

} // namespace kimbx::report
