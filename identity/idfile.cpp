/*
 * Looks up one sensor ID in a JSON ID file and fills the caller's date, type, factor and legend
 * from the matching element. FindIdInFile reads the file and hands its text to FindIdInText. That
 * function converts the text to UTF-8, parses it with cJSON and scans the IDS array.
 * IdentityCaption then joins the found values into one line.
 */
#include "identity/idfile.h"

#include "platform/file_io.h"
#include "platform/i18n.h"

#include <cjson/cJSON.h>
#include <cstdint>

namespace kimbx {

namespace {
std::string text(const cJSON* item) {
    // Gives an empty text for a missing member or one that is not a string.
    return item && item->valuestring ? item->valuestring : "";
}

std::string latin1ToUtf8(const std::string& s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // For 0xE4 this gives 0xC3 then 0xA4; each byte of 0x80 or above becomes exactly two
            // bytes, hence the doubled reserve.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}
} // namespace

int FindIdInFile(const std::string& path, int id, std::string& date, std::string& type, int& tk,
                 std::string& legend) {
    std::string content;
    if (ReadRegularFile(path, content) != FileRead::Ok) return -1;
    return FindIdInText(content, id, date, type, tk, legend);
}

int FindIdInText(const std::string& file, int id, std::string& date, std::string& type, int& tk,
                 std::string& legend) {
    // ID files are UTF-8; one that is not is taken as ISO-8859-1, the program's own encoding.
    const std::string content = IsUtf8(file) ? file : latin1ToUtf8(file);
    cJSON* root = cJSON_Parse(content.c_str());
    int result = -1;
    if (root && cJSON_HasObjectItem(root, "IDS")) {
        const cJSON* ids = cJSON_GetObjectItemCaseSensitive(root, "IDS");
        if (cJSON_IsArray(ids)) {
            const int n = cJSON_GetArraySize(ids);
            // Stops at the first element whose ID matches; elements without an ID member are
            // skipped.
            for (int i = 0; i < n && result != 0; ++i) {
                const cJSON* element = cJSON_GetArrayItem(ids, i);
                const cJSON* idItem = cJSON_GetObjectItemCaseSensitive(element, "ID");
                if (!idItem || idItem->valueint != id) continue;
                if (const cJSON* t = cJSON_GetObjectItemCaseSensitive(element, "TYP"))
                    type = text(t);
                if (const cJSON* k = cJSON_GetObjectItemCaseSensitive(element, "TK"))
                    tk = k->valueint;
                if (const cJSON* l = cJSON_GetObjectItemCaseSensitive(element, "LEGENDE"))
                    legend = text(l);
                result = 0;
            }
        }
    }
    // Read whether or not the ID matched; if parsing failed, root is null and date is left as it
    // was.
    if (root && cJSON_HasObjectItem(root, "DATE"))
        date = text(cJSON_GetObjectItemCaseSensitive(root, "DATE"));
    cJSON_Delete(root);
    return result;
}

std::string IdentityCaption(const std::string& type, const std::string& legend, int tk,
                            const std::string& date) {
    // -1, the value of kNoTk, leaves the TK part out; otherwise the caption reads e.g. "A, B,
    // TK=12, D".
    if (tk == -1) return type + ", " + legend + ", " + date;
    return type + ", " + legend + ", TK=" + std::to_string(tk) + ", " + date;
}

} // namespace kimbx
