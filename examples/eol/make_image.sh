#!/usr/bin/env bash
# Makes the example image kimb-x30-v13.hex: a program memory of 16384 bytes from a fixed seed
# that carries the text "KIMBX-FW V1.3", which the simulated sensor reports as its firmware
# version once the program runs, and its Intel HEX file as objcopy writes it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
python3 - <<'PY'
import random
r = random.Random(30)
image = bytearray(r.randrange(256) for _ in range(16384))
mark = b"KIMBX-FW V1.3"
image[0x100:0x100 + len(mark)] = mark
open("kimb-x30-v13.bin", "wb").write(bytes(image))
PY
objcopy -I binary -O ihex kimb-x30-v13.bin kimb-x30-v13.hex
rm kimb-x30-v13.bin
