#include "identity/idfile.h"

#include <cjson/cJSON.h>
#include <fstream>
#include <iterator>

namespace kimbx {

namespace {
std::string text(const cJSON* item) {
    return item && item->valuestring ? item->valuestring : "";
}
} // namespace

int FindIdInFile(const std::string& path, int id, std::string& date, std::string& type, int& tk,
                 std::string& legend) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    return FindIdInText(content, id, date, type, tk, legend);
}

int FindIdInText(const std::string& content, int id, std::string& date, std::string& type, int& tk,
                 std::string& legend) {
    cJSON* root = cJSON_Parse(content.c_str());
    int result = -1;
    if (root && cJSON_HasObjectItem(root, "IDS")) {
        const cJSON* ids = cJSON_GetObjectItemCaseSensitive(root, "IDS");
        if (cJSON_IsArray(ids)) {
            const int n = cJSON_GetArraySize(ids);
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
    if (root && cJSON_HasObjectItem(root, "DATE"))
        date = text(cJSON_GetObjectItemCaseSensitive(root, "DATE"));
    cJSON_Delete(root);
    return result;
}

std::string IdentityCaption(const std::string& type, const std::string& legend, int tk,
                            const std::string& date) {
    if (tk == -1) return type + ", " + legend + ", " + date;
    return type + ", " + legend + ", TK=" + std::to_string(tk) + ", " + date;
}

} // namespace kimbx
