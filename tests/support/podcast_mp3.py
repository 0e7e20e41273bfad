#!/usr/bin/env python3
"""Writes a podcast episode as real ones come: a tone encoded by lame, behind ID3v2 tags that
carry the episode's title and its cover art (a PNG of noise, so that its size is what is asked
and its bytes hold every pattern a picture's do, false MPEG frame syncs among them).

    podcast_mp3.py OUT|- [--seconds S] [--cover BYTES]... [--version 3|4] [--footer] [--unsync]
                       [--claim BYTES] [--padding BYTES] [--ape]

"-" writes it to standard output. Each --cover makes one tag, in the order given (none: the bare MP3). --footer gives a version 2.4
tag its footer; --unsync stores the tag unsynchronised (flag and bytes); --claim makes the first
tag's header claim that many bytes after it instead of what it holds (a size that lies).
--padding puts that many zero bytes after the tags, outside them, as some taggers leave; --ape puts
an APEv2 tag (header, items, footer) at the head of the file, ahead of everything else.
"""
import argparse
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import wave
import zlib


def tone(path, seconds, rate=44100):
    frames = bytearray()
    for i in range(int(seconds * rate)):
        t = i / rate
        # A 440 Hz tone that swells and fades once a second, as a voice's loudness does.
        level = 0.3 + 0.2 * math.sin(2 * math.pi * t)
        frames += struct.pack('<h', int(32767 * level * math.sin(2 * math.pi * 440 * t)))
    with wave.open(path, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def png(size, seed):
    side = max(1, math.ceil(math.sqrt(size / 3)))
    rnd = random.Random(seed)
    raw = b''.join(b'\0' + rnd.randbytes(3 * side) for _ in range(side))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', side, side, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 1)) + chunk(b'IEND', b''))


def syncsafe(n):
    return bytes([(n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f])


def unsynchronise(data):
    # A zero after every 0xFF that a sync's next byte (or a zero) follows, and after a final 0xFF.
    out = bytearray()
    for i, b in enumerate(data):
        out.append(b)
        if b == 0xFF and (i + 1 == len(data) or data[i + 1] >= 0xE0 or data[i + 1] == 0):
            out.append(0)
    return bytes(out)


def tag(cover, version, footer, unsync, claim):
    def frame(kind, body):
        size = syncsafe(len(body)) if version == 4 else struct.pack('>I', len(body))
        return kind + size + b'\0\0' + body

    frames = (frame(b'TIT2', b'\x03Episode 12: The harbour at night\0') +
              frame(b'APIC', b'\0image/png\0\x03\0' + cover))
    flags = 0
    if unsync:
        frames = unsynchronise(frames)
        flags |= 0x80
    if footer:
        flags |= 0x10
    size = len(frames) if claim is None else claim
    header = bytes([version, 0, flags]) + syncsafe(size)
    return b'ID3' + header + frames + (b'3DI' + header if footer else b'')


def ape_tag():
    items = b''
    for key, value in ((b'Title', b'Episode 12: The harbour at night'), (b'Artist', b'The harbour podcast')):
        items += struct.pack('<II', len(value), 0) + key + b'\0' + value
    # Flags: bit 31 the tag has a header, bit 29 this is the header (the footer's is clear).
    def part(is_header):
        flags = 0x80000000 | (0x20000000 if is_header else 0)
        return b'APETAGEX' + struct.pack('<IIII', 2000, len(items) + 32, 2, flags) + bytes(8)

    return part(True) + items + part(False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('out')
    parser.add_argument('--seconds', type=float, default=6)
    parser.add_argument('--cover', type=int, action='append', default=[])
    parser.add_argument('--version', type=int, choices=(3, 4), default=3)
    parser.add_argument('--footer', action='store_true')
    parser.add_argument('--unsync', action='store_true')
    parser.add_argument('--claim', type=int)
    parser.add_argument('--padding', type=int, default=0)
    parser.add_argument('--ape', action='store_true')
    args = parser.parse_args()
    lame = shutil.which('lame')
    if not lame:
        sys.exit('lame is missing (scripts/packages installs it)')
    with tempfile.TemporaryDirectory() as work:
        wav, mp3 = os.path.join(work, 'tone.wav'), os.path.join(work, 'tone.mp3')
        tone(wav, args.seconds)
        subprocess.run([lame, '--quiet', '-b', '96', '-m', 'm', wav, mp3], check=True)
        with open(mp3, 'rb') as f:
            audio = f.read()
    tags = b''
    for i, size in enumerate(args.cover):
        tags += tag(png(size, i + 1), args.version, args.footer, args.unsync, args.claim if i == 0 else None)
    tags = (ape_tag() if args.ape else b'') + tags + bytes(args.padding)
    if args.out == '-':
        sys.stdout.buffer.write(tags + audio)
    else:
        with open(args.out, 'wb') as f:
            f.write(tags + audio)


if __name__ == '__main__':
    main()
