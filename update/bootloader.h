// The firmware update on the wire: the update-mode command on the normal link, and the dialogue
// with the sensor's boot loader on an adapter handle of its own. Plain functions on an adapter
// handle; what the window shows of it arrives through the callbacks of ProgramReport.
//
// Boot loader dialogue, at the normal 2400 baud, every byte echoed, no purge and no pause:
//   connect byte B5                -> echo B5, then C5
//   block frame, 67 bytes          -> 67 echo bytes, then one answer byte:
//     block number low, high, the block's 64 image bytes, 8-bit sum of the 66 bytes before
//     answer 00 = accepted, FF = faulty (the same block is sent again), anything else or
//     nothing within the read time-out = the dialogue is aborted
//   end frame FF FF                -> 2 echo bytes; the sensor starts its new program
// Block i holds the image bytes of addresses 64 i to 64 i + 63; blocks 0 to N - 1 are sent,
// N = (highest address written div 64) + 1.
#pragma once

#include "link/adapter.h"
#include "link/frames.h"
#include "link/link.h"
#include "update/hex2bin.h"

#include <array>
#include <cstdint>
#include <functional>

namespace kimbx {

constexpr std::uint8_t kCmdUpdateMode = 0xEA;

constexpr std::uint8_t kBootConnect = 0xB5;
constexpr std::uint8_t kBootConnectAnswer = 0xC5;
constexpr std::uint8_t kBlockAccepted = 0x00;
constexpr std::uint8_t kBlockFaulty = 0xFF;
constexpr std::uint8_t kEndFrameByte = 0xFF; // the end frame is this byte twice
constexpr int kBlockSize = 64;
constexpr int kBlockFrameSize = 2 + kBlockSize + 1;
// A block answered "faulty" is sent again at most this many times in a row; the next "faulty"
// aborts the update (a damaged line would otherwise repeat it for ever).
constexpr int kMaxBlockRepeats = 10;

// What came back after the update-mode command's echo: count is the result of the read of one
// byte (1, 0 when nothing came within the read time-out, -1 on a driver error), byte is that
// byte (0 when none came).
struct UpdateModeAnswer {
    int count = 0;
    std::uint8_t byte = 0;
};

// Writes EA FF E9, reads its 3-byte echo and then one byte; nothing is compared, nothing purged.
UpdateModeAnswer SendUpdateModeCommand(Adapter& adapter, FtHandle handle);

using BlockFrame = std::array<std::uint8_t, kBlockFrameSize>;

// N = (highest div 64) + 1 for the application region (which starts at address 0).
int BlockCount(const HexRegion& application);
// The frame of block i: number low byte first, the 64 bytes, their sum with the number's.
BlockFrame MakeBlockFrame(const HexRegion& application, int block);

enum class ProgramResult {
    Succeeded, // every block accepted (some perhaps after repeats); end frame sent
    Failed,    // every block accepted, but the end frame could not be written
    Aborted,   // stopped early, no end frame
};

enum class UpdateAbort {
    NoBootLoader,  // no valid answer to the connect byte
    BlockRefused,  // a block stayed faulty (answered FF) more than kMaxBlockRepeats times
    UnknownAnswer, // a block frame was answered with something else, or not at all
    Stopped,       // the front end asked the dialogue to stop
};

struct ProgramReport {
    LogSink log;                                      // one line of the log
    std::function<void()> clearLog;                   // empties the log
    std::function<void(int blocks)> connected;        // the boot loader answered; N blocks follow
    std::function<void(int block, int blocks)> block; // block i is about to be sent (again)
    // The lines of every transfer step ("Verbindungsaufbau", "Antwort", "Block %d von %d",
    // "Warte auf Blockprogrammierung:", "Block ok", "Block fehlerhaft!"); empty: into log.
    LogSink stepLog;
    // Asked before every block frame: true ends the dialogue there with "ABBRUCH des
    // Updatevorganges!", no end frame, the sensor left in its boot loader.
    std::function<bool()> stop;
    // Why the dialogue was aborted, and at which block (-1 before the first): told once, before
    // the abort's log lines.
    std::function<void(UpdateAbort why, int block)> aborted;
    // The window shows "Unbekannte Blockantwort" as it stands; a front end that shows every
    // text in its language sets this.
    bool translateEveryText = false;
};

// The whole boot loader dialogue on handle, with its log lines:
//   "Verbindungsaufbau", connect byte, "Antwort";
//   per block: "Block %d von %d", frame, "Warte auf Blockprogrammierung:", then "Block ok" or
//   "Block fehlerhaft!";
//   at the end the log is emptied and "Programmierung erfolgreich!\nBitte neu verbinden!" with
//   the exclamation beep (then "Wiederholte Blöcke: %d" when blocks had to be repeated), or,
//   when the end frame could not be written, "Programmierung fehlgeschlagen!" with the error
//   beep.
// An abort logs "Fehler: %s" with its reason ("Ungültige oder keine Antwort beim
// Verbindungsaufbau", the untranslated "Unbekannte Blockantwort", or "ABBRUCH des
// Updatevorganges!" when a block stays faulty) and, when the boot loader had answered the
// connect byte, "Gerät ist noch im Updatemodus! Verlassen durch Ausschalten!".
ProgramResult ProgramBlocks(Adapter& adapter, FtHandle handle, const HexRegion& application,
                            const ProgramReport& report);

enum class UpdateModeResult {
    NoAdapter,       // "-> AUFRUF Updatemodus FEHLGESCHLAGEN!"; nothing sent
    Failed,          // the read after the command failed: the same line; the adapter stays open
    NotAcknowledged, // no byte after the echo: the same line; the sensor did not switch, the
                     // adapter stays open
    Entered,         // the sensor waits in its boot loader; the program-wide handle is closed (0)
};
// EnsureAdapterOpen; "-> schalte Gerät in den Updatemodus !"; the update-mode command; with byte
// traces on, the log emptied and "Read: %d, %d"; unless a byte came after the echo (the sensor's
// acknowledgement), the failure line and nothing more; CloseAdapter on the program-wide handle
// (which becomes 0); "Updatemodus eingeschaltet!"; 333 ms. `opened` runs once the adapter is open,
// before the first line (the window shows its warning label there).
UpdateModeResult EnterUpdateMode(Link& link, const std::function<void()>& opened = {});

// The boot loader dialogue on a handle of its own: OpenAdapter with the port ID at 2400 baud,
// ProgramBlocks (an adapter that cannot be opened gives the abort of a missing answer),
// `finished` with the result while the handle is still open, CloseAdapter.
ProgramResult ProgramOnOwnHandle(Adapter& adapter, std::uint32_t portId,
                                 const HexRegion& application, const ProgramReport& report,
                                 const std::function<void(ProgramResult)>& finished = {});

} // namespace kimbx
