#include "hex2bin.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// One line of the firmware file is read into a buffer of 200 bytes: at most 199 characters and
// the terminating NUL. Longer lines are cut; the rest is read as the next line.
constexpr int kLineBufferSize = 200;

// ':', length, address, type and checksum pairs take 11 characters together with the line end.
constexpr std::size_t kShortestRecord = 11;

// Decoded bytes of one line; 199 characters cannot give more than 99 pairs.
constexpr std::size_t kRecordBytes = 100;

constexpr std::uint8_t kTypeData = 0;
constexpr std::uint8_t kTypeEndOfFile = 1;
constexpr std::uint8_t kTypeExtendedSegmentAddress = 2;
constexpr std::uint8_t kTypeExtendedLinearAddress = 4;
constexpr std::uint8_t kHighestKnownType = 5;

constexpr const char* kBadRecordFormat = "hex2bin error: bad record format";
constexpr const char* kRecordTooShort = "hex2bin error: record length too short";
constexpr const char* kChecksumError = "hex2bin error: crc checksum error";
constexpr const char* kUnknownRecordType = "hex2bin error: unknown record type ";
constexpr const char* kSegmentAddressNotSupported =
    "hex2bin error: extended segment address record not supported";

int fail(std::vector<std::string>* errors, std::string message) {
    if (errors != nullptr) errors->push_back(std::move(message));
    return -1;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Value of one character pair, taken as a two-character text by the C library's base-16
// conversion: leading blanks skipped, one sign accepted, digits up to the first other character,
// 0 without digits. Two hexadecimal digits, the usual case, are decoded directly with the same
// result.
long convertPair(char first, char second) {
    const int high = hexDigit(first);
    const int low = hexDigit(second);
    if (high >= 0 && low >= 0) return high * 16 + low;
    const char text[3] = {first, second, '\0'};
    return std::strtol(text, nullptr, 16);
}

// Empties the line buffer and reads one line of at most 199 characters into it; the line end
// stays part of the text when it fits. Nothing read leaves the buffer empty. A CR LF line end is
// turned into a single LF, as a text-mode read does on the systems that write such files, so a
// file gives the same lines wherever it is read.
void readLine(std::FILE* stream, char (&line)[kLineBufferSize]) {
    std::memset(line, 0, sizeof line);
    if (std::fgets(line, kLineBufferSize, stream) == nullptr) {
        std::memset(line, 0, sizeof line);
        return;
    }
    const std::size_t length = std::strlen(line);
    if (length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n') {
        line[length - 2] = '\n';
        line[length - 1] = '\0';
        return;
    }
    if (line[kLineBufferSize - 2] == '\r') {
        // The buffer filled up with a CR: its LF, if one follows, is this line's end.
        const int next = std::getc(stream);
        if (next == '\n') {
            line[kLineBufferSize - 2] = '\n';
        } else if (next != EOF) {
            std::ungetc(next, stream);
        } else if (std::feof(stream) && !std::ferror(stream)) {
            // Looking ahead must not end the file early: the next read finds its end.
            std::clearerr(stream);
        }
    }
}

// Copies one data record into the first region that holds its address, unless it would run past
// that region's end. All address arithmetic is unsigned 32-bit.
void storeData(std::uint32_t address, const std::uint8_t* bytes, std::uint32_t count,
               std::size_t region_count, HexRegion* regions) {
    for (std::size_t i = 0; i < region_count; ++i) {
        HexRegion& region = regions[i];
        const std::uint32_t first = address & region.mask;
        if (first < region.start || first > region.end) continue;

        const std::uint32_t last = first + count - 1u;
        if (last > region.end) return;         // runs past the region: dropped whole
        if (count > 0 && last < first) return; // runs past the top of the address space
        if (region.data == nullptr) return;    // a region without a buffer takes nothing
        std::memcpy(region.data + (first - region.start), bytes, count);
        if (first < region.lowest) region.lowest = first;
        if (last > region.highest) region.highest = last;
        return;
    }
}

} // namespace

int hex2bin_region_init(std::uint32_t start, std::uint32_t end, std::uint32_t mask, int fill,
                        HexRegion* region) {
    if (region == nullptr) return -1;
    region->start = start;
    region->end = end;
    region->mask = mask;
    region->lowest = end;
    region->highest = start;
    region->data = nullptr;
    if (end < start) return -1;

    const std::uint64_t size = std::uint64_t{end} - start + 1;
    if (size > SIZE_MAX) return -1;
    auto* data = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size)));
    if (data == nullptr) return -1;
    std::memset(data, static_cast<std::uint8_t>(fill), static_cast<std::size_t>(size));
    region->data = data;
    return 0;
}

int hex2bin_region_free(HexRegion* region) {
    if (region == nullptr) return 0;
    std::free(region->data);
    *region = HexRegion{};
    return 0;
}

int hex2bin_parse(std::FILE* stream, std::size_t region_count, HexRegion* regions,
                  std::vector<std::string>* errors) {
    if (regions == nullptr) region_count = 0;
    if (stream == nullptr) return fail(errors, kBadRecordFormat);

    std::uint16_t extendedLinearAddress = 0;
    bool endOfFile = false;
    char line[kLineBufferSize];
    std::uint8_t b[kRecordBytes];

    while (!std::feof(stream) && !endOfFile) {
        readLine(stream, line);
        if (line[0] != ':') return fail(errors, kBadRecordFormat);

        const std::size_t length = std::strlen(line);
        if (length < kShortestRecord) return fail(errors, kRecordTooShort);

        // A length pair with a minus sign converts to a negative count, which no record has.
        const long ll = convertPair(line[1], line[2]);
        if (ll < 0 || length < 2 * static_cast<std::size_t>(ll) + kShortestRecord) {
            return fail(errors, kRecordTooShort);
        }

        std::memset(b, 0, sizeof b);
        for (std::size_t i = 1, k = 0; i < length; i += 2, ++k) {
            b[k] = static_cast<std::uint8_t>(convertPair(line[i], line[i + 1]));
        }

        // From here on count + 4 <= 98: the line length bounds every index into b.
        const auto count = static_cast<std::uint32_t>(ll);
        std::uint8_t sum = 0;
        for (std::uint32_t k = 0; k < count + 4; ++k) sum = static_cast<std::uint8_t>(sum + b[k]);
        if (static_cast<std::uint8_t>(0x100 - sum) != b[count + 4]) {
            return fail(errors, kChecksumError);
        }

        const std::uint8_t type = b[3];
        if (type > kHighestKnownType) {
            return fail(errors, kUnknownRecordType + std::to_string(type));
        }
        switch (type) {
        case kTypeData: {
            const std::uint32_t address =
                std::uint32_t{extendedLinearAddress} * 65536u + (std::uint32_t{b[1]} * 256u + b[2]);
            storeData(address, &b[4], count, region_count, regions);
            break;
        }
        case kTypeEndOfFile:
            endOfFile = true;
            break;
        case kTypeExtendedSegmentAddress:
            return fail(errors, kSegmentAddressNotSupported);
        case kTypeExtendedLinearAddress:
            // Taken from the first two data bytes whatever the length says.
            extendedLinearAddress = static_cast<std::uint16_t>(b[4] * 256 + b[5]);
            break;
        default:
            // Start segment address (3) and start linear address (5): the sensor has no use
            // for them.
            break;
        }
    }
    return 0;
}
