/*
 * Turns a readout answer and the identity into what `kimbx read` prints, either as aligned "name
 * value" lines or as one pretty-printed JSON document. Both forms go through the same identity
 * values, then BlockFields and ReadoutFields read with FieldValue. Both add temperatureC only when
 * the raw ADC temperature is nonzero. The JSON groups these under identity, parameters and live,
 * and also carries the answer's first 24 bytes as the array "block".
 */
#include "cli/report.h"

#include "params/display.h"
#include "params/parameter_block.h"

#include <cjson/cJSON.h>
#include <cstdio>
#include <memory>

namespace kimbx::cli {

namespace {

// Pads the name to 18 columns, then adds one space and the value, so "port" with value 7 gives
// "port" plus 14 spaces, then " 7\n"; anything past 159 characters is cut off by snprintf.
std::string Line(const std::string& name, const std::string& value) {
    char text[160];
    std::snprintf(text, sizeof text, "%-18s %s\n", name.c_str(), value.c_str());
    return text;
}

} // namespace

std::string ReadoutLines(const std::uint8_t* answer, const Identity& who, std::uint32_t portId) {
    std::string out;
    out += Line("port", std::to_string(portId));
    out += Line("firmware", VersionText(who.firmware));
    out += Line("id", std::to_string(who.id));
    out += Line("manager", RequiredVersionText(who.required));
    out += Line("compatible", ManagerFits(who) ? "yes" : "no");
    for (const NamedField& f : BlockFields())
        out += Line(f.name, std::to_string(FieldValue(answer, f)));
    for (const NamedField& f : ReadoutFields())
        out += Line(f.name, std::to_string(FieldValue(answer, f)));
    const ReadoutAnswer r = DecodeReadout(answer);
    // A raw reading of zero leaves out the temperature line altogether instead of printing a
    // converted value.
    if (r.adcTemp != 0) out += Line("temperatureC", std::to_string(TemperatureC(r.adcTemp)));
    return out;
}

std::string ReadoutJson(const std::uint8_t* answer, const Identity& who, std::uint32_t portId) {
    // The owning pointer frees the whole tree, children included, on every way out of the
    // function.
    const std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_CreateObject(), &cJSON_Delete);
    cJSON_AddNumberToObject(root.get(), "port", static_cast<double>(portId));
    cJSON* identity = cJSON_AddObjectToObject(root.get(), "identity");
    cJSON_AddStringToObject(identity, "firmware", VersionText(who.firmware).c_str());
    cJSON_AddNumberToObject(identity, "id", who.id);
    cJSON_AddStringToObject(identity, "manager", RequiredVersionText(who.required).c_str());
    cJSON_AddBoolToObject(identity, "compatible", ManagerFits(who));
    cJSON* parameters = cJSON_AddObjectToObject(root.get(), "parameters");
    for (const NamedField& f : BlockFields())
        cJSON_AddNumberToObject(parameters, f.name, FieldValue(answer, f));
    cJSON* live = cJSON_AddObjectToObject(root.get(), "live");
    for (const NamedField& f : ReadoutFields())
        cJSON_AddNumberToObject(live, f.name, FieldValue(answer, f));
    const ReadoutAnswer r = DecodeReadout(answer);
    if (r.adcTemp != 0) cJSON_AddNumberToObject(live, "temperatureC", TemperatureC(r.adcTemp));
    cJSON* block = cJSON_AddArrayToObject(root.get(), "block");
    // The first 24 bytes of the answer, unconverted, each as a number.
    for (int i = 0; i < 24; ++i) cJSON_AddItemToArray(block, cJSON_CreateNumber(answer[i]));
    char* printed = cJSON_Print(root.get());
    // cJSON_Print can return null; the result is then empty, otherwise the text plus a closing
    // newline.
    std::string text = printed ? std::string(printed) + "\n" : std::string();
    cJSON_free(printed);
    return text;
}

} // namespace kimbx::cli
