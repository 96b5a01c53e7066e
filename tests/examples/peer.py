"""A second user for the example's session, speaking the protocol directly:
logs in, asks the example's user to become a contact (or accepts its
request), and waits for one chat message. Bounded: every wait ends within
seconds.

peer.py PORT MY_ID MY_PASSWORD OTHER_ID request|accept|receive

Over TLS, verifying the server against the authority in VEXA_TEST_CA, when
that is set; over plain TCP otherwise.
"""
import os
import socket
import ssl
import struct
import sys

MAGIC = 0x31424853


def send(sock, main, sub, payload=b""):
    sock.sendall(struct.pack("<IIHH", len(payload), MAGIC, main, sub) + payload)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise SystemExit("peer: the server closed the connection")
        data += chunk
    return data


def recv(sock):
    length, magic, main, sub = struct.unpack("<IIHH", recv_exact(sock, 12))
    if magic != MAGIC:
        raise SystemExit("peer: not a frame")
    return main, sub, recv_exact(sock, length)


def wait_for(sock, main, sub):
    while True:
        got = recv(sock)
        if got[:2] == (main, sub):
            return got[2]


def main():
    port, me, password, other, action = sys.argv[1:6]
    me, other = int(me), int(other)
    sock = socket.create_connection(("127.0.0.1", int(port)), timeout=15)
    authority = os.environ.get("VEXA_TEST_CA")
    if authority:
        context = ssl.create_default_context(cafile=authority)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        sock = context.wrap_socket(sock, server_hostname="127.0.0.1")
    send(sock, 0, 1, struct.pack("<I64sI", me, password.encode(), 1))
    reply = wait_for(sock, 0, 1)
    if struct.unpack_from("<I", reply)[0] != 0:
        raise SystemExit("peer: login refused")
    if action == "request":
        send(sock, 1, 0, struct.pack("<I", other))
    elif action == "accept":
        asker = struct.unpack_from("<I", wait_for(sock, 1, 0))[0]
        if asker != other:
            raise SystemExit("peer: request from %d" % asker)
        send(sock, 1, 1, struct.pack("<II32s", other, 0, b""))
        wait_for(sock, 0, 4)  # the new contact's record
    elif action == "receive":
        print("ready", flush=True)
        chat = wait_for(sock, 2, 0)
        sender = struct.unpack_from("<I", chat, 4)[0]
        text = chat[36:].split(b"\0")[0].decode()
        print("message from %d: %s" % (sender, text), flush=True)
    sock.close()


main()
