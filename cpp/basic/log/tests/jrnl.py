"""Reader of the SDK's packed log files (Brindo_YYYYMMDD.jrnl) and of its
buffer file (Brindo.mmap2), written from the block table alone:

  offset size field
  0      1    magic: 5 compressed block, 3 plain block
  1      2    sequence (little-endian): compressed blocks 1, 2, ... 65535, 1
              within a process; plain blocks 0
  3      1    begin hour (local, 0-23)
  4      1    end hour
  5      4    payload length n (little-endian)
  9      4    reserved, zero
  13     n    payload
  13+n   1    end mark, 0

A block that comes from the buffer carries chunks: a 2-byte length, then
that many bytes; in a compressed block the chunks, in order, are one raw
deflate stream (no zlib or gzip wrapper) flushed after every line. A note
written straight to the file is a plain block whose payload is its text.

Every field is checked; a malformed file raises FormatError.
"""
import struct
import zlib

HEADER = struct.Struct("<BHBBII")
assert HEADER.size == 13
MAGIC_COMPRESSED = 5
MAGIC_PLAIN = 3
MAX_CHUNK = 4096


class FormatError(Exception):
    pass


class Block:
    def __init__(self, offset, magic, sequence, begin_hour, end_hour, payload, reserved):
        self.offset = offset
        self.magic = magic
        self.sequence = sequence
        self.begin_hour = begin_hour
        self.end_hour = end_hour
        self.payload = payload
        self.reserved = reserved

    @property
    def compressed(self):
        return self.magic == MAGIC_COMPRESSED

    def chunks(self):
        """The chunks of a block from the buffer; their lengths plus 2 per
        chunk must make up the payload exactly."""
        out = []
        at = 0
        while at < len(self.payload):
            if at + 2 > len(self.payload):
                raise FormatError("chunk length cut at offset %d of block %d" % (at, self.offset))
            (n,) = struct.unpack_from("<H", self.payload, at)
            if n == 0 or n > MAX_CHUNK:
                raise FormatError("chunk of %d bytes in block at %d" % (n, self.offset))
            if at + 2 + n > len(self.payload):
                raise FormatError("chunk beyond the payload of block at %d" % self.offset)
            out.append(self.payload[at + 2:at + 2 + n])
            at += 2 + n
        return out

    def inflated_chunks(self):
        """What each chunk of a compressed block inflates to, through one
        raw inflater for the whole block."""
        if not self.compressed:
            raise FormatError("block at %d is not compressed" % self.offset)
        inflater = zlib.decompressobj(wbits=-15)
        return [inflater.decompress(chunk) for chunk in self.chunks()]

    def text(self):
        """A compressed block's lines run together, or a plain block's
        payload (a note) as it is."""
        if self.compressed:
            return b"".join(self.inflated_chunks())
        return self.payload


def read_blocks(data, buffer=False):
    """The blocks of a daily file, in order. With buffer=True, `data` is the
    buffer file: at most one block, without its end mark yet, followed by
    zero bytes (an all-zero buffer holds no block)."""
    blocks = []
    at = 0
    while at < len(data):
        if buffer and data[at] == 0:
            if any(data[at:]):
                raise FormatError("bytes after the block in the buffer file")
            break
        if at + HEADER.size > len(data):
            raise FormatError("header cut at offset %d" % at)
        magic, sequence, begin_hour, end_hour, length, reserved = HEADER.unpack_from(data, at)
        if magic not in (MAGIC_COMPRESSED, MAGIC_PLAIN):
            raise FormatError("magic %d at offset %d" % (magic, at))
        if reserved != 0:
            raise FormatError("reserved bytes %#x at offset %d" % (reserved, at))
        if begin_hour > 23 or end_hour > 23:
            raise FormatError("hours %d, %d at offset %d" % (begin_hour, end_hour, at))
        if magic == MAGIC_PLAIN and sequence != 0:
            raise FormatError("plain block with sequence %d at offset %d" % (sequence, at))
        if magic == MAGIC_COMPRESSED and sequence == 0:
            raise FormatError("compressed block with sequence 0 at offset %d" % at)
        end = at + HEADER.size + length
        if end > len(data) or (not buffer and end + 1 > len(data)):
            raise FormatError("payload of %d bytes beyond the data at offset %d" % (length, at))
        if not buffer and data[end] != 0:
            raise FormatError("end mark %d at offset %d" % (data[end], end))
        blocks.append(Block(at, magic, sequence, begin_hour, end_hour,
                            bytes(data[at + HEADER.size:end]), reserved))
        at = end + (0 if buffer else 1)
        if buffer:
            if any(data[at:]):
                raise FormatError("bytes after the block in the buffer file")
            break
    return blocks


def read_file(path, buffer=False):
    with open(path, "rb") as f:
        return read_blocks(f.read(), buffer=buffer)


if __name__ == "__main__":
    import sys
    for name in sys.argv[1:]:
        for block in read_file(name, buffer=name.endswith(".mmap2")):
            print("block at %d: magic %d sequence %d hours %d-%d payload %d" % (
                block.offset, block.magic, block.sequence, block.begin_hour, block.end_hour,
                len(block.payload)))
            sys.stdout.write(block.text().decode("utf-8", "replace"))
