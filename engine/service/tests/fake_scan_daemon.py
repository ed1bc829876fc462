#!/usr/bin/env python3
"""A remote scanning daemon for tests: it answers by the checked file's
content (clean, infected, cured, curednocopy, curedclean, badmd5, twocopies, error, refused, drop,
dropnames, hang, twoverdicts, lateverdict, namedclean, warnedclean, drip); anything else
gets an unknown reply code."""
import hashlib
import socket
import sys
import threading
import time

GREETING = b"201 4 1 2 3 14122026 5 fakescan\r\n"
# Made (beside the Unix socket) once a late verdict went out, or could not
# (the client had left), so that a test waits for that moment rather than for
# a time that a loaded machine may exceed.
LATE_SENT = None
CURED = b"cured!"


def reply_for(content):
    """The reply bytes, and whether the session goes on after them."""
    word = content.strip().decode("latin-1")
    if word == "clean":
        return b"220 clean\r\n", True
    if word == "infected":
        return b"322-Test.Virus.One\r\n322-Test.Virus.Two\r\n230 infected\r\n", True
    if word in ("cured", "badmd5"):
        digest = hashlib.md5(CURED).hexdigest().upper()
        if word == "badmd5":
            digest = "0" * 32
        return (b"323-the file\r\n312-%d %s\r\n" % (len(CURED), digest.encode()) + CURED + b"221 cured\r\n"), True
    if word == "twocopies":
        # A second announcement after the first copy: what follows it must
        # never be read as the daemon's verdict.
        digest = hashlib.md5(CURED).hexdigest().upper().encode()
        announce = b"312-%d %s\r\n" % (len(CURED), digest)
        return b"323-the file\r\n" + announce + CURED + announce + b"220 clean\r\n" + CURED + b"221 cured\r\n", True
    if word == "curednocopy":
        return b"323-the file\r\n221 cured\r\n", True
    if word == "curedclean":
        # "Clean" after naming a cured object: it was infected.
        return b"323-the file\r\n220 clean\r\n", True
    if word == "error":
        return b"241 io failure\r\n", True
    if word == "refused":
        return b"525 refused\r\n", True
    if word == "drop":
        return b"322-Test.Vi", False
    if word == "dropnames":
        return b"322-Test.Virus.One\r\n", False
    if word == "hang":
        time.sleep(20)
        return b"", False
    if word == "namedclean":
        # A verdict of "clean" after naming a virus.
        return b"322-Test.Virus.One\r\n220 clean\r\n", True
    if word == "warnedclean":
        return b"327-Test.Warning\r\n220 clean\r\n", True
    if word == "drip":
        return b"", "drip"
    if word == "lateverdict":
        return b"230 infected\r\n", "late"
    if word == "twoverdicts":
        # A stray second verdict must not answer the session's next check.
        return b"230 infected\r\n220 clean\r\n", True
    return b"599 what\r\n", True


def read_line(conn, buffer):
    while b"\r\n" not in buffer[0]:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        buffer[0] += chunk
    line, buffer[0] = buffer[0].split(b"\r\n", 1)
    return line.decode("latin-1")


def serve(conn):
    buffer = [b""]
    try:
        conn.sendall(GREETING)
        while True:
            line = read_line(conn, buffer)
            if line is None or line == "QUIT":
                return
            if line == "NOOP":
                conn.sendall(b"200 ok\r\n")
                continue
            parts = line.split(" ", 2)
            if parts[0] == "SCAN":
                with open(parts[2], "rb") as f:
                    content = f.read()
            elif parts[0] == "NETSCAN":
                size = int(line.split(" ")[3])
                conn.sendall(b"310 send the file\r\n")
                while len(buffer[0]) < size:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buffer[0] += chunk
                content, buffer[0] = buffer[0][:size], buffer[0][size:]
            else:
                conn.sendall(b"500 unknown\r\n")
                continue
            answer, go_on = reply_for(content)
            conn.sendall(answer)
            if go_on == "drip":
                # A continuation line every 0.3 s, each well within any I/O
                # time-out, for 20 s; then clean.
                for _ in range(66):
                    conn.sendall(b"329-still working\r\n")
                    time.sleep(0.3)
                conn.sendall(b"220 clean\r\n")
            elif go_on == "late":
                # A stray verdict after a pause: the next check's reply?
                time.sleep(0.3)
                try:
                    conn.sendall(b"220 clean\r\n")
                finally:
                    open(LATE_SENT, "w").close()
            elif not go_on:
                return
    except OSError:
        pass
    finally:
        conn.close()


def accept_loop(listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    global LATE_SENT
    unix_path = sys.argv[1]
    LATE_SENT = unix_path + ".late"
    unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    unix.bind(unix_path)
    unix.listen(16)
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.bind(("127.0.0.1", 0))
    tcp.listen(16)
    threading.Thread(target=accept_loop, args=(unix,), daemon=True).start()
    threading.Thread(target=accept_loop, args=(tcp,), daemon=True).start()
    print(tcp.getsockname()[1], flush=True)
    # Ends when the test closes our standard input.
    sys.stdin.read()


if __name__ == "__main__":
    main()
