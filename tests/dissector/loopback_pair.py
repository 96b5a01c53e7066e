"""What the dissector test's peers share: frames, a connected pair of
loopback sockets with no delay on either (each send its own segment), and
reading until each side has what the other sent (bounded)."""
import socket
import struct

MAGIC = 0x31424853


def frame(main, sub, payload, magic=MAGIC):
    return struct.pack("<IIHH", len(payload), magic, main, sub) + payload


def connected_pair():
    """(client, peer): the two ends of one loopback connection."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    client = socket.create_connection(server.getsockname())
    peer, _ = server.accept()
    server.close()
    for sock in (client, peer):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client, peer


def drain(*expected):
    """Reads (socket, byte count) pairs until each socket has its count, the
    other side closes, or 10 s pass; then closes the sockets."""
    for sock, n in expected:
        got = 0
        sock.settimeout(10)
        while got < n:
            chunk = sock.recv(4096)
            if not chunk:
                break
            got += len(chunk)
    for sock, _ in expected:
        sock.close()
