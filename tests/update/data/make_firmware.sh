#!/usr/bin/env bash
# Makes the firmware of the update tests: a whole program memory of 16384 bytes (the
# application 0x0000-0x39FF and a boot loader above it) from a fixed seed, and its Intel HEX
# file as objcopy writes it (16 data bytes per record, end-of-file record).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
python3 - <<'PY'
import random
r = random.Random(12)
open("kimb_firmware.bin", "wb").write(bytes(r.randrange(256) for _ in range(16384)))
PY
objcopy -I binary -O ihex kimb_firmware.bin kimb_firmware.hex
