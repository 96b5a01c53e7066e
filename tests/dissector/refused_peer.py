"""A loopback exchange of a refused login, one for each reason: the login
request, the server's chat notice of why (100 + the status, with the user
id), then the reply with the status."""
import socket
import struct

MAGIC = 0x31424853


def frame(main, sub, payload):
    return struct.pack("<IIHH", len(payload), MAGIC, main, sub) + payload


for status in (1, 2, 3, 4):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    client = socket.create_connection(server.getsockname())
    peer, _ = server.accept()
    for sock in (client, peer):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    user = 1000 + status
    client.sendall(frame(0, 1, struct.pack("<I", user) + bytes(68)))
    peer.sendall(frame(2, 1, struct.pack("<II", 100 + status, user)))
    peer.sendall(frame(0, 1, struct.pack("<IIIII", status, user, 0, 0, 0)))
    for sock, n in ((client, 12 + 8 + 12 + 20), (peer, 12 + 72)):
        got = 0
        sock.settimeout(10)
        while got < n:
            chunk = sock.recv(4096)
            if not chunk:
                break
            got += len(chunk)
    client.close()
    peer.close()
    server.close()
