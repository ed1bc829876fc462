#!/usr/bin/env python3
"""A scripted HTTP/1.0 peer for the network module's tests.

Usage: http_script.py PORT MODE FILE RECORD
MODE: cut       a GET without Range gets the whole header but half the body,
                then the connection closes; a ranged GET gets the rest (206)
      norange   a ranged GET is answered 200 with the whole file
      overlong  a GET gets the announced length plus 100 more bytes
      stall     requests are read and never answered
      trickle   a GET's body comes one byte every tenth of a second, the
                whole file whatever the range (200)
      split     a GET's header comes in two parts, the body with the second
      drift     a GET names another Last-Modified than HEAD did
      record    every request is appended to RECORD; answers as 'plain'
      redirect  every request is redirected to another server
      longredirect  every request is redirected to a path of 3000 characters
      plain     HEAD and GET answered normally
      unavailable  every request is answered 503
      close     every request is read, then the connection closed unanswered
A lock file ".closed" is never there (404) but when stalling, closing or
unavailable. Every request text is appended to RECORD in all modes."""
import email.utils
import os
import sys
import time

from script_peer import serve_forever
import threading

port, mode, path, record = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
data = open(path, 'rb').read() if os.path.exists(path) else b''
stamp = email.utils.formatdate(os.stat(path).st_mtime, usegmt=True) if data else ''
lock = threading.Lock()


def read_request(conn):
    buf = b''
    while b'\r\n\r\n' not in buf:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        buf += chunk
    with lock, open(record, 'ab') as out:
        out.write(buf + b'----\n')
    return buf.decode('latin-1')


def header(status, length, extra='', when=None):
    return ('HTTP/1.0 %s\r\nContent-Length: %d\r\nLast-Modified: %s\r\n'
            'Connection: Keep-Alive\r\n%s\r\n'
            % (status, length, when or stamp, extra)).encode()


def serve(conn):
    with conn:
        while True:
            request = read_request(conn)
            if request is None:
                return
            if mode == 'stall':
                conn.recv(1)
                return
            if mode == 'close':
                return
            if mode == 'unavailable':
                conn.sendall(b'HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n'
                             b'Connection: Keep-Alive\r\n\r\n')
                continue
            if request.split(' ')[1].endswith('/.closed'):
                conn.sendall(b'HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n'
                             b'Connection: Keep-Alive\r\n\r\n')
                continue
            if mode in ('redirect', 'longredirect'):
                where = ('http://127.0.0.2:1/elsewhere' if mode == 'redirect'
                         else '/' + 'x' * 3000)
                conn.sendall(('HTTP/1.0 302 Found\r\nLocation: %s\r\n'
                              'Content-Length: 0\r\nConnection: Keep-Alive\r\n\r\n'
                              % where).encode())
                continue
            first = request.split('\r\n')[0]
            ranged = None
            for line in request.split('\r\n'):
                if line.lower().startswith('range: bytes='):
                    ranged = int(line.split('=')[1].split('-')[0])
            if first.startswith('HEAD'):
                conn.sendall(header('200 OK', len(data)))
                continue
            if ranged is not None and mode not in ('norange', 'trickle'):
                rest = data[ranged:]
                conn.sendall(header('206 Partial Content', len(rest),
                                    'Content-Range: bytes %d-%d/%d\r\n'
                                    % (ranged, len(data) - 1, len(data))) + rest)
                continue
            if mode == 'cut':
                conn.sendall(header('200 OK', len(data)) + data[:len(data) // 2])
                return
            if mode == 'split':
                head = header('200 OK', len(data))
                conn.sendall(head[:20])
                time.sleep(0.3)
                conn.sendall(head[20:] + data)
                continue
            if mode == 'drift':
                later = email.utils.formatdate(os.stat(path).st_mtime + 3600, usegmt=True)
                conn.sendall(header('200 OK', len(data), when=later) + data)
                return
            if mode == 'trickle':
                conn.sendall(header('200 OK', len(data)))
                for byte in data:
                    conn.sendall(bytes([byte]))
                    time.sleep(0.1)
                return
            if mode == 'overlong':
                conn.sendall(header('200 OK', len(data)) + data + b'x' * 100)
                return
            conn.sendall(header('200 OK', len(data)) + data)


serve_forever(port, serve)
