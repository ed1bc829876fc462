"""An SMTP peer with scripted replies per recipient, for the delivery tests.

    scripted_peer.py <capture folder> [size limit]

Listens on 127.0.0.1 on a free port, prints the port on one line and serves
until it is terminated. The local part of each RCPT TO address picks the
reply (an address with a control byte is refused); every message accepted is written, as received (CR LF line ends,
dot-stuffing removed), to <capture folder>/<n>.eml together with
<n>.rcpt listing the accepted recipients. A message for the local part
"stall" gets its reply to the final dot only after SCRIPTED_PEER_STALL
seconds (default 30); the other sessions are served meanwhile.
"""
import asyncio
import os
import signal
import socket
import sys
import threading

from aiosmtpd.controller import Controller

REPLIES = {
    "unknown": "550 5.1.1 User unknown",
    "grey": "451 4.7.1 Greylisted, try again later",
    "full": "452 4.2.2 Mailbox full",
    "bare": "250",
    "dmarc": "550 5.7.26 Unauthenticated email is not accepted",
    "policy": "550-5.7.1 Rejected by policy\r\n550 5.7.1 see the policy page",
    # A reply that opens as an acceptance and ends as a refusal.
    "mixed": "250-2.1.5 first\r\n550 5.1.1 last",
    # 25 lines, 3,700 characters joined.
    "long": "\r\n".join("550-5.1.1 line %d of a long refusal with words enough in it to fill a line of text" % n
                        for n in range(24)) + "\r\n550 5.1.1 last line",
}


class Handler:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        reply = REPLIES.get(address.split("@")[0], "250 2.1.5 OK")
        # An address with a control byte (a quoted local part may hold one)
        # is refused, for its report to show it.
        if any(ord(c) < 32 or ord(c) == 127 for c in address):
            reply = REPLIES["unknown"]
        if reply.startswith("2"):
            envelope.rcpt_tos.append(address)
        return reply

    async def handle_DATA(self, server, session, envelope):
        if any(r.split("@")[0] == "stall" for r in envelope.rcpt_tos):
            await asyncio.sleep(float(os.environ.get("SCRIPTED_PEER_STALL", "30")))
        with self.lock:
            self.count += 1
            base = os.path.join(self.folder, str(self.count))
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".rcpt", "w") as f:
            f.write("\n".join(envelope.rcpt_tos) + "\n")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 2.0.0 Message accepted"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    folder = sys.argv[1]
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    port = free_port()
    controller = Controller(Handler(folder), hostname="127.0.0.1", port=port,
                            data_size_limit=limit or 33554432, decode_data=False)
    controller.start()
    print(port, flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    while not done.wait(0.2):
        pass
    controller.stop()


if __name__ == "__main__":
    main()
