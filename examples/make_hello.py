#!/usr/bin/env python3
"""Writes hello.bin: a small tape image whose block is a greeting text."""

text = b"HELLO FROM THE PC! THIS BLOCK CAME IN THROUGH THE TAPE INPUT.\r\n\0"
start = 0x0000
end = start + len(text) - 1
chkl = chkh = 0
for i, b in enumerate(text):
    if i % 2 == 0:
        chkl ^= b
    else:
        chkh ^= b
with open("hello.bin", "wb") as f:
    f.write(bytes([start >> 8, start & 0xFF, end >> 8, end & 0xFF]))
    f.write(text)
    f.write(bytes([chkh, chkl]))
print(f"start {start:X} end {end:X} checksum {chkh * 256 + chkl:X}")
