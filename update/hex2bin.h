// hex2bin: turns a firmware file in Intel HEX format into memory images.
//
// The loader works on address regions. Each region owns a byte buffer preset to a fill value;
// the data records of the file that fall into a region are copied into its buffer, and the
// region remembers the lowest and highest address written. The module knows nothing of the
// sensor or of the user interface: it reads an open stream, fills the regions it is given and
// answers 0 (success) or -1 (failure), leaving one message text in the caller's error list, if
// the caller passed one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One address region with its image.
struct HexRegion {
    std::uint32_t start;   // first address of the region (inclusive)
    std::uint32_t end;     // last address of the region (inclusive)
    std::uint32_t lowest;  // lowest address written by the parse; starts at end
    std::uint32_t highest; // last byte of the highest record written; starts at start
    std::uint32_t mask;    // a record's address is ANDed with it before the region test and copy
    std::uint8_t* data;    // end - start + 1 bytes; data[k] holds address start + k
};

// Sets start, end and mask, crosses lowest and highest over (lowest = end, highest = start) and
// allocates end - start + 1 bytes, each set to fill (taken as a byte).
// Returns 0, or -1 when the buffer cannot be allocated; the region is then left without a
// buffer (data == nullptr). A region whose end lies below its start has no valid size and is
// refused the same way. The region must not hold a buffer already (free it first).
int hex2bin_region_init(std::uint32_t start, std::uint32_t end, std::uint32_t mask, int fill,
                        HexRegion* region);

// Frees the region's buffer, if it has one, and zeroes every field. Returns 0.
int hex2bin_region_free(HexRegion* region);

// Reads Intel HEX records from stream, line by line, until the end of the stream or the
// end-of-file record, and copies the data records into the first of the region_count regions
// that holds their (masked) address. Records outside every region, and records that would run
// past the end of their region, are dropped whole without a message.
//
// Stops at the first faulty line and returns -1; when errors is not null exactly one message is
// appended to it. Returns 0 on success and appends nothing. Records copied before a faulty line
// stay in the regions. A record whose length pair reads as a negative number (a leading minus
// sign) is faulty: "hex2bin error: record length too short". No stream (null) reads as an empty
// file.
//
// The stream is read as a text file; a CR LF line end is read as a single LF on every platform.
// The regions must have been initialised with hex2bin_region_init. A region left without a
// buffer still claims its addresses, but nothing is ever written into it.
int hex2bin_parse(std::FILE* stream, std::size_t region_count, HexRegion* regions,
                  std::vector<std::string>* errors);

// The image of a firmware update: the sensor's program memory of 16384 bytes, split into the
// application (sent to the sensor's boot loader) and the upper region above it (loaded, never
// programmed). The regions are parsed in this order, application region first.
struct HexRegionLayout {
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t mask;
    std::uint8_t fill;
};

inline constexpr std::uint32_t kUpdateProgramMemorySize = 0x4000; // 16384 bytes
inline constexpr std::uint32_t kUpdateApplicationSize = 0x3A00;   // 14848 bytes, 232 blocks of 64

inline constexpr HexRegionLayout kUpdateApplicationRegion{0x0000, kUpdateApplicationSize - 1,
                                                          0xFFFFFFFFu, 0xFF};
inline constexpr HexRegionLayout kUpdateUpperRegion{
    kUpdateApplicationSize, kUpdateProgramMemorySize - 1, 0xFFFFFFFFu, 0xFF};

inline constexpr std::size_t kUpdateApplicationRegionIndex = 0;
inline constexpr std::size_t kUpdateUpperRegionIndex = 1;
inline constexpr std::size_t kUpdateRegionCount = 2;
