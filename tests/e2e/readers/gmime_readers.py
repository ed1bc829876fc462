"""GMime 3 (through GObject introspection), a reader of mail that C and
Vala programs use, run over a list of objects by one process:
    python3 gmime_readers.py gmime LIST
LIST has one "input<TAB>output folder" line per object. Every leaf part's
content as GMime decodes it (uuencode, yEnc and the MIME encodings), and
every forwarded message as GMime writes it and its parts, is written into the object's
output folder, and the object's number is printed once it is done, so that
the caller can go on behind an object this reader hangs or dies on."""
import os
import sys

import gi

gi.require_version("GMime", "3.0")
from gi.repository import GMime  # noqa: E402 (after the version is chosen)


def _bytes(write):
    stream = GMime.StreamMem.new()
    write(stream)
    stream.flush()
    return bytes(stream.get_byte_array() or b"")


def read_message(data):
    parser = GMime.Parser.new_with_stream(GMime.StreamMem.new_with_buffer(data))
    message = parser.construct_message(None)
    if message is None:
        return []
    found = []

    def visit(_parent, part):
        if isinstance(part, GMime.MessagePart):
            inner = part.get_message()
            if inner is not None:
                found.append(_bytes(lambda stream: inner.write_to_stream(None, stream)))
                inner.foreach(visit)  # a mail program shows its parts too
        elif isinstance(part, GMime.Part):
            content = part.get_content()
            if content is not None:
                found.append(_bytes(content.write_to_stream))

    message.foreach(visit)
    return found


def main(reader, listing):
    if reader != "gmime":
        sys.exit('gmime_readers.py: no reader "%s"' % reader)
    GMime.init()
    with open(listing) as f:
        lines = f.read().splitlines()
    for number, line in enumerate(lines):
        path, out = line.split("\t")
        try:
            with open(path, "rb") as f:
                found = read_message(f.read())
        except Exception:  # a message it cannot take apart gives nothing
            found = []
        for count, data in enumerate(d for d in found if d):
            with open(os.path.join(out, str(count)), "wb") as f:
                f.write(data)
        print(number, flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
