"""A loopback exchange of a refused login, one for each reason: the login
request, the server's chat notice of why (100 + the status, with the user
id), then the reply with the status."""
import struct

from loopback_pair import connected_pair, drain, frame

for status in (1, 2, 3, 4):
    client, peer = connected_pair()
    user = 1000 + status
    client.sendall(frame(0, 1, struct.pack("<I", user) + bytes(68)))
    peer.sendall(frame(2, 1, struct.pack("<II", 100 + status, user)))
    peer.sendall(frame(0, 1, struct.pack("<IIIII", status, user, 0, 0, 0)))
    drain((client, 12 + 8 + 12 + 20), (peer, 12 + 72))
