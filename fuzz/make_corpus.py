#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

The byte layouts are those described at the top of fuzz_reader.cpp and
fuzz_device.cpp. Run it again after changing either layout.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def header(flags, msg_type, size, arg, reserved=0):
    h = bytearray(struct.pack('<BBHHHII', 0xD1, flags, 0, reserved, msg_type, size, arg))
    total = sum(struct.unpack('<8H', h)) & 0xFFFF
    struct.pack_into('<H', h, 2, (0x10000 - total) & 0xFFFF)
    return bytes(h)


def raw(data):
    """fuzz_reader operations that put data into the stream."""
    out = b''
    for i in range(0, len(data), 128):
        part = data[i:i + 128]
        out += bytes([len(part) - 1]) + part
    return out


def hdr_op(flags, msg_type, size, arg, fill=False, shift=False, bad_sum=False):
    op = 0x80 | (1 if shift else 0) | (2 if bad_sum else 0) | (4 if fill else 0)
    return bytes([op, flags]) + struct.pack('<HHI', msg_type, size, arg)


READER = {
    # A request, its answer and an indication with a payload.
    'ping_exchange': hdr_op(0x00, 50, 0, 0) + hdr_op(0x40, 50, 0, 0) +
                     hdr_op(0x80, 1, 32, 640 << 16 | 480, fill=True),
    # A video frame in two packets, read eight bytes at a time.
    'split_frame': bytes([0xA3]) + hdr_op(0x81, 1, 300, 20 << 16 | 15, fill=True) +
                   hdr_op(0x80, 1, 100, 20 << 16 | 15, fill=True),
    # Garbage with a stray magic byte, then a header and its payload.
    'garbage_then_header': raw(b'\x00\x11\xd1\x22\xd1\xd1\x33\x44\x55') +
                           raw(header(0x80, 2, 4, 7) + b'\xd1\x00\xd1\x00'),
    # A time-out, a failed read and a read that claims too much, mid-header.
    'faulty_reads': raw(header(0x00, 51, 0, 1)[:7]) + b'\xC0\xE1' + raw(header(0x00, 51, 0, 1)[7:]) +
                    raw(header(0x80, 3, 2, 0)[:5]) + b'\xF0' + raw(header(0x80, 3, 2, 0) + b'ab'),
    # Headers the reader must not take: data_size above 0x200000, bad sum.
    'bad_headers': hdr_op(0x80, 1, 0x8001, 0, shift=True) + hdr_op(0x80, 1, 4, 0, bad_sum=True) +
                   raw(header(0x00, 52, 0, 9)),
    # A payload of the largest size, read in large pieces.
    'largest_payload': bytes([0xB4]) + hdr_op(0x80, 2, 0x8000, 1, fill=True, shift=True),
    # A packet cut off by the end of the input.
    'cut_off': raw(header(0x80, 1, 64, 1) + b'x' * 10),
}


def answer(mode=0, arg=0, shape=0, segments=b'', payload=b''):
    """fuzz_device responder bytes for one answer in one packet."""
    return bytes([mode]) + payload + bytes([arg, shape]) + segments


DEVICE = {
    # Ping answered as the module would.
    'ping': b'\x00' + answer(segments=b'\x00'),
    # Version with an answer of exactly 12 bytes from the input.
    'version': b'\x01' + bytes([1]) + bytes(range(1, 13)) + b'\x00\x00\x00',
    # Garbage with magic bytes before the ping's answer.
    'garbage_then_header': b'\x00' + b'\x00\x00\x00' + b'\x02' +
                           b'\x00\x05' + b'\xd1\x01\xd1\x02\x00\x03' + b'\x04\x04',
    # A frame: 20-byte info for 300 bytes, then the bytes in four packets
    # with an indication and a stray answer of another type between them.
    'split_frame': b'\x08' +
                   b'\x01' + struct.pack('<HHHBHB', 10, 15, 20, 0, 300, 0) + b'\x00\x00\x00' +
                   b'\x01\x37' + b'\x00\x03' + b'\x10\x40\x20' +
                   b'\x01' + b'\x03\x00' + struct.pack('<IH', 20 << 16 | 15, 8) + bytes(range(8)) +
                   b'\x01' + b'\x01\x40\x90' + struct.pack('<I', 0) + b'\x02\xaa\xbb' +
                   b'\x00\x00',
    # Upload of the 5-byte file, announcement and closing answered plainly.
    'upload_small': b'\x09\x01\x00' + answer(segments=b'\x00') + answer(segments=b'\x00'),
    # Blob parameters, box entries, configuration and self-test.
    'commands': b'\x05\x03' + answer(segments=b'\x00') + b'\x07\x02' + b'\x02' + b'\x80\x02\x00\x01\x26\x78\x56\x34\x12' +
                answer(segments=b'\x00') + b'\x03' + b'\x01' + bytes(range(16)) + b'\x00\x00\x00' +
                b'\x04' + answer(segments=b'\x00'),
    # An answer in a header with reserved bits set.
    'reserved_bits': b'\x00' + b'\x00\x00\x04\x3e\x34\x12\x00',
}


def write(target, seeds):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    write('fuzz_reader', READER)
    write('fuzz_device', DEVICE)
