#!/usr/bin/env python3
"""A scripted FTP peer for the network module's tests.

Usage: ftp_script.py PORT MODE FILE RECORD
Serves FILE under any name. Every command line is appended to RECORD.
MODE: plain       a normal server
      pasv_other  PASV names 10.255.255.1 instead of 127.0.0.1
      short       RETR sends only 90 percent of the file, then closes
      trickle     RETR sends one byte every tenth of a second"""
import datetime
import os
import socket
import sys
import time

from script_peer import serve_forever

port, mode, path, record = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
data = open(path, 'rb').read()
mtime = datetime.datetime.fromtimestamp(os.stat(path).st_mtime, datetime.timezone.utc)


def serve(conn):
    out = conn.makefile('rb')
    send = lambda text: conn.sendall((text + '\r\n').encode())
    # A greeting in two parts of one multi-line reply.
    conn.sendall(b'220-Welcome\r\n220-more\r\n')
    send('220 ready')
    listener = None
    target = None
    offset = 0
    while True:
        line = out.readline()
        if not line:
            return
        text = line.decode('latin-1').rstrip('\r\n').lstrip('\xff\xf4\xf2')
        with open(record, 'a') as log:
            log.write(text + '\n')
        word = text.split(' ')[0].upper()
        if word == 'USER':
            send('331 password')
        elif word == 'PASS':
            send('230 in')
        elif word in ('TYPE', 'NOOP'):
            send('200 ok')
        elif word == 'CWD':
            send('250 ok')
        elif word == 'SIZE':
            send('213 %d' % len(data))
        elif word == 'MDTM':
            send('213 ' + mtime.strftime('%Y%m%d%H%M%S'))
        elif word == 'PASV':
            listener = socket.socket()
            listener.bind(('127.0.0.1', 0))
            listener.listen(1)
            p = listener.getsockname()[1]
            host = '10,255,255,1' if mode == 'pasv_other' else '127,0,0,1'
            send('227 Entering Passive Mode (%s,%d,%d)' % (host, p // 256, p % 256))
        elif word == 'PORT':
            parts = text.split(' ')[1].split(',')
            target = ('.'.join(parts[:4]), int(parts[4]) * 256 + int(parts[5]))
            send('200 port ok')
        elif word == 'REST':
            offset = int(text.split(' ')[1])
            send('350 rest ok')
        elif word == 'RETR':
            send('150 opening')
            if listener is not None:
                listener.settimeout(10)
                data_conn, _ = listener.accept()
                listener.close()
                listener = None
            else:
                data_conn = socket.create_connection(target, timeout=10)
            body = data[offset:]
            if mode == 'short':
                body = body[:len(data) * 9 // 10 - offset]
            try:
                if mode == 'trickle':
                    for byte in body:
                        data_conn.sendall(bytes([byte]))
                        time.sleep(0.1)
                else:
                    data_conn.sendall(body)
            except OSError:
                pass
            data_conn.close()
            offset = 0
            send('226 Transfer complete.')
        elif word == 'ABOR':
            send('225 No transfer to ABOR.')
        elif word == 'QUIT':
            send('221 bye')
            return
        else:
            send('502 not here')


serve_forever(port, serve)
