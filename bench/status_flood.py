#!/usr/bin/env python3
# A flood of status against als-sensord with many event channels: the time of one more
# status, and of a new client's first level. Usage: status_flood.py SOCKET CHANNELS FLOODERS
import socket, struct, sys, time, threading, array, os, statistics, resource
sock, channels, flooders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
h = resource.getrlimit(resource.RLIMIT_NOFILE)[1]; resource.setrlimit(resource.RLIMIT_NOFILE, (h, h))
MAGIC = 0x4F414C53
def msg(t, serial, payload=b''):
    return struct.pack('<IHHII', MAGIC, 1, t, serial, len(payload)) + payload
def recv_fds(s):
    fds = array.array('i')
    data, anc, flags, addr = s.recvmsg(65536, socket.CMSG_SPACE(4 * 4))
    for level, typ, d in anc:
        if level == socket.SOL_SOCKET and typ == socket.SCM_RIGHTS:
            fds.frombytes(d[:len(d) - (len(d) % 4)])
    return data, list(fds)
def session():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(sock)
    s.send(msg(1, 1)); s.recv(100)
    return s
def channel(s, serial, enable=True):
    s.send(msg(3, serial))
    data, fds = recv_fds(s)
    cid = struct.unpack_from('<I', data, 20)[0]
    if enable:
        s.send(msg(4, serial + 1, struct.pack('<IiIIq', cid, 1, 1, 0, 0))); s.recv(100)
    return fds[0]
keep = []
made = 0
while made < channels:
    s = session(); keep.append(s)
    for k in range(8):
        if made >= channels: break
        keep.append(channel(s, 2 + 2 * k)); made += 1
print("channels", made, file=sys.stderr)
stop = False
def flood():
    c = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); c.connect(sock + '.ctl')
    while not stop:
        c.send(b'status'); c.recv(65536)
ths = [threading.Thread(target=flood) for _ in range(flooders)]
for t in ths: t.start()
time.sleep(1)
status_ms, first_ms = [], []
for i in range(20):
    c = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); c.connect(sock + '.ctl')
    t0 = time.monotonic(); c.send(b'status'); c.recv(65536); status_ms.append((time.monotonic() - t0) * 1000); c.close()
    t0 = time.monotonic()
    s = session(); fd = channel(s, 2)
    ch = socket.socket(fileno=fd)
    ch.recv(104)
    first_ms.append((time.monotonic() - t0) * 1000)
    ch.close(); s.close()
    time.sleep(0.05)
stop = True
for t in ths: t.join()
print("status ms p50 %.1f max %.1f; first level ms p50 %.1f max %.1f" % (statistics.median(status_ms), max(status_ms), statistics.median(first_ms), max(first_ms)))
