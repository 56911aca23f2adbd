// Looks texts up in a catalogue folder as the program does, and prints the results one per
// line: lookup <catalogue-dir> <text>... ; a text starting with "fmt:" is used as a format
// filled with 3 and 7.
#include "platform/i18n.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    kimbx::BindCatalogue(argv[1]);
    kimbx::UseLanguage("en");
    for (int i = 2; i < argc; ++i) {
        const std::string text = argv[i];
        if (text.rfind("fmt:", 0) == 0)
            std::printf("%s\n", kimbx::Fmt(text.c_str() + 4, 3, 7).c_str());
        else
            std::printf("%s\n", kimbx::_(text).c_str());
    }
    return 0;
}
