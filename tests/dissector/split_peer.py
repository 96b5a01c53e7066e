"""A loopback exchange the dissector must decode whole although its frames
cross segment boundaries, as on a loaded machine: the first frame of the
connection in two segments, a reply whose header is split, and two frames
sharing one segment with the start of a third."""
import socket
import struct
import time

MAGIC = 0x31424853


def frame(main, sub, payload):
    return struct.pack("<IIHH", len(payload), MAGIC, main, sub) + payload


def send_in_pieces(sock, data, *cuts):
    # Each piece its own segment: no delay, and a pause the other side
    # acknowledges before the next.
    start = 0
    for cut in cuts + (len(data),):
        sock.sendall(data[start:cut])
        start = cut
        time.sleep(0.05)


server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
client = socket.create_connection(server.getsockname())
peer, _ = server.accept()
for sock in (client, peer):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

login = frame(0, 1, struct.pack("<I64sI", 1001, b"secret", 1))
send_in_pieces(client, login, 30)                  # the login request, split in its payload
reply = frame(0, 1, bytes(20))
send_in_pieces(peer, reply, 6)                      # the login reply, split in its header
ask = frame(4, 0, b"")                              # the account data asked for
add = frame(1, 0, struct.pack("<I", 1002))          # a contact request
chat = frame(2, 0, struct.pack("<III24s", 0, 1001, 1002, b"") + "你好".encode("gbk") + b"\0")
# Two whole frames and the start of a third in one segment, its rest in the next.
send_in_pieces(client, ask + add + chat, len(ask + add) + 20)
for sock, n in ((client, len(reply)), (peer, len(login + ask + add + chat))):
    got = 0
    sock.settimeout(10)
    while got < n:
        chunk = sock.recv(4096)
        if not chunk:
            break
        got += len(chunk)
client.close()
peer.close()
