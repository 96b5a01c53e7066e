"""A loopback exchange the dissector must flag: a short login reply, an
unknown pair, a pair sent the wrong way, and bytes that are no frame."""
import socket
import struct

MAGIC = 0x31424853


def frame(main, sub, payload, magic=MAGIC):
    return struct.pack("<IIHH", len(payload), magic, main, sub) + payload


server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
client = socket.create_connection(server.getsockname())
peer, _ = server.accept()
for sock in (client, peer):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

client.sendall(frame(0, 1, bytes(72)))      # a login request: the direction is known
peer.sendall(frame(0, 1, bytes(19)))        # a login reply one byte short
peer.sendall(frame(0, 9, b""))              # no such pair
client.sendall(frame(5, 2, bytes(4)))       # presence comes only from the server
peer.sendall(frame(0, 0, b"", magic=0x41414141))  # not a frame
for sock, n in ((client, 12 + 19 + 12 + 12), (peer, 12 + 72 + 12 + 4)):
    got = 0
    sock.settimeout(10)
    while got < n:
        chunk = sock.recv(4096)
        if not chunk:
            break
        got += len(chunk)
client.close()
peer.close()
