// libFuzzer target for the command line of kimbx: the input's NUL-separated pieces are the words
// after the program's name (a word of a real command line holds no NUL). A command line the
// parser takes must give the subcommands what they rely on without checking again (numbers in
// range, a record id, a sound record time, lot ID and PostgreSQL URL); one it refuses says why.
#include "cli/options.h"
#include "eeprom/eeprom_access.h"
#include "fuzz/fuzz_support.h"
#include "history/record.h"
#include "history/store.h"
#include "identity/id_transfer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cli = kimbx::cli;

namespace {

void CheckSound(const cli::Options& o) {
    const std::vector<std::string>& a = o.arguments;
    FUZZ_CHECK(o.command != cli::Command::None);
    FUZZ_CHECK(!(o.json && o.csv));
    // --reset-sim without --sim is checked when the command runs: KIMBX_ADAPTER=sim counts too.
    FUZZ_CHECK(!o.legend || !o.savePath.empty());
    FUZZ_CHECK(o.language.empty() || o.language == "de" || o.language == "en");
    if (o.sensor) FUZZ_CHECK(*o.sensor >= 0 && *o.sensor <= 65535);
    if (!o.since.empty()) FUZZ_CHECK(kimbx::NormalRecordTime(o.since) == o.since);
    if (o.lot)
        FUZZ_CHECK(kimbx::IsLotId(*o.lot) &&
                   (o.command == cli::Command::History || o.command == cli::Command::Read ||
                    o.command == cli::Command::Write || o.command == cli::Command::Diff ||
                    o.command == cli::Command::Update || o.command == cli::Command::Eeprom));
    if (kimbx::IsPostgresUrl(o.historyLocation)) {
        kimbx::PostgresTarget target;
        std::string error;
        FUZZ_CHECK(kimbx::ParsePostgresUrl(o.historyLocation, target, error));
    }
    // Several ports only for what a station runs; a location is one word of printable text.
    if (cli::OnSeveralPorts(o)) {
        FUZZ_CHECK(o.command != cli::Command::Id && o.command != cli::Command::Restore);
        FUZZ_CHECK(o.command != cli::Command::Eeprom || a.empty() || a[0] != "write");
        FUZZ_CHECK(o.savePath.empty());
    }
    for (const cli::PortChoice& p : o.ports) {
        if (p.kind != cli::PortChoice::Kind::Location) continue;
        FUZZ_CHECK(!p.location.empty());
        for (const char c : p.location) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    }
    switch (o.command) {
    case cli::Command::Help:
        FUZZ_CHECK(!cli::HelpText(o.helpTopic).empty());
        break;
    case cli::Command::List:
    case cli::Command::Read:
    case cli::Command::History:
        FUZZ_CHECK(a.empty());
        break;
    case cli::Command::Write:
    case cli::Command::Diff:
    case cli::Command::Update:
        FUZZ_CHECK(a.size() == 1);
        break;
    case cli::Command::Restore:
        FUZZ_CHECK(a.size() == 1 && kimbx::IsRecordId(a[0]));
        break;
    case cli::Command::Id: {
        FUZZ_CHECK(a.size() == 1 && !o.idFile.empty());
        const kimbx::IdText id = kimbx::ParseIdText(a[0]);
        FUZZ_CHECK(id.isNumber && kimbx::IdInRange(id.value));
        break;
    }
    case cli::Command::Eeprom: {
        FUZZ_CHECK(!a.empty());
        if (a[0] == "dump") {
            FUZZ_CHECK(a.size() == 1);
        } else if (a[0] == "read") {
            FUZZ_CHECK(a.size() == 2 || a.size() == 3);
            const auto first = cli::ParseNumber(a[1]);
            const auto last = cli::ParseNumber(a.back());
            FUZZ_CHECK(first && last && *first >= 0 && *last <= kimbx::kEepromSize - 1 &&
                       *first <= *last);
        } else {
            FUZZ_CHECK(a[0] == "write" && a.size() == 3);
            const auto address = cli::ParseNumber(a[1]);
            const auto value = cli::ParseNumber(a[2]);
            FUZZ_CHECK(address && value && *address >= 0 &&
                       *address <= kimbx::kEepromLastWritable && *value >= 0 && *value <= 255);
        }
        break;
    }
    default:
        break;
    }
    FUZZ_CHECK(cli::CommandName(o.command) != nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (size > 0) words.push_back(word);
    if (words.size() > 64) return 0;

    const cli::ParseResult r = cli::ParseCommandLine(words);
    if (r.error.empty())
        CheckSound(r.options);
    else
        FUZZ_CHECK(r.error.rfind("kimbx", 0) == 0 && r.error.find('\n') == std::string::npos);
    for (const std::string& w : words)
        if (const auto n = cli::ParseNumber(w)) FUZZ_CHECK(*n >= 0 && *n <= 0xFFFFFFFFFFFFLL);
    return 0;
}
