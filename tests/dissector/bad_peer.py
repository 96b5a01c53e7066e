"""A loopback exchange the dissector must flag: a short login reply, an
unknown pair, a pair sent the wrong way, and bytes that are no frame."""
from loopback_pair import connected_pair, drain, frame

client, peer = connected_pair()
client.sendall(frame(0, 1, bytes(72)))      # a login request: the direction is known
peer.sendall(frame(0, 1, bytes(19)))        # a login reply one byte short
peer.sendall(frame(0, 9, b""))              # no such pair
client.sendall(frame(5, 2, bytes(4)))       # presence comes only from the server
peer.sendall(frame(0, 0, b"", magic=0x41414141))  # not a frame
drain((client, 12 + 19 + 12 + 12), (peer, 12 + 72 + 12 + 4))
