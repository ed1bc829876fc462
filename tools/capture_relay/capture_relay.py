"""A small SMTP relay that keeps every message it is given, for trying the
gateway out and for its end-to-end tests.

    capture_relay.py <folder> [port]

Listens on 127.0.0.1 (port 0 or none: a free port), prints the port on one
line once it accepts connections and serves until terminated. Each message
is written to <folder>/<n>.eml exactly as received (CR LF line ends,
dot-stuffing removed), with <n>.env holding its "MAIL FROM:<...>" and one
"RCPT TO:<...>" line per recipient. <n>.eml appears only once complete;
its modification time is when the transaction's last recipient was accepted,
a moment the client was surely still there (it sends the text only later),
whereas writing the file may come well after a client that was killed.
"""
import os
import signal
import sys
import threading
import time

from aiosmtpd.controller import Controller


class Capture:
    def __init__(self, folder):
        self.folder = folder
        self.count = len([n for n in os.listdir(folder) if n.endswith(".eml")])
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        envelope.recipient_accepted = time.time()
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            base = os.path.join(self.folder, str(self.count))
        with open(base + ".env", "w") as f:
            f.write("MAIL FROM:<%s>\n" % envelope.mail_from)
            for rcpt in envelope.rcpt_tos:
                f.write("RCPT TO:<%s>\n" % rcpt)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        accepted = getattr(envelope, "recipient_accepted", None)
        if accepted is not None:
            os.utime(base + ".eml.tmp", (accepted, accepted))
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 2.0.0 Message accepted"


def main():
    folder = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    os.makedirs(folder, exist_ok=True)
    controller = Controller(Capture(folder), hostname="127.0.0.1", port=port,
                            data_size_limit=0, decode_data=False)
    held = None
    if port == 0:
        # aiosmtpd needs a concrete port: take one from the kernel and hold it
        # until the server listens there (both sides set SO_REUSEADDR), so no
        # other program can take it in between.
        import socket
        held = socket.socket()
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        held.bind(("127.0.0.1", 0))
        controller.port = held.getsockname()[1]
    controller.start()
    if held is not None:
        held.close()
    print(controller.port, flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
