"""A loopback exchange the dissector must decode whole although its frames
cross segment boundaries, as on a loaded machine: the first frame of the
connection in two segments, a reply whose header is split, and two frames
sharing one segment with the start of a third."""
import struct
import time

from loopback_pair import connected_pair, drain, frame


def send_in_pieces(sock, data, *cuts):
    # Each piece its own segment: no delay, and a pause the other side
    # acknowledges before the next.
    start = 0
    for cut in cuts + (len(data),):
        sock.sendall(data[start:cut])
        start = cut
        time.sleep(0.05)


client, peer = connected_pair()
login = frame(0, 1, struct.pack("<I64sI", 1001, b"secret", 1))
send_in_pieces(client, login, 30)                  # the login request, split in its payload
reply = frame(0, 1, bytes(20))
send_in_pieces(peer, reply, 6)                      # the login reply, split in its header
ask = frame(4, 0, b"")                              # the account data asked for
add = frame(1, 0, struct.pack("<I", 1002))          # a contact request
chat = frame(2, 0, struct.pack("<III24s", 0, 1001, 1002, b"") + "你好".encode("gbk") + b"\0")
# Two whole frames and the start of a third in one segment, its rest in the next.
send_in_pieces(client, ask + add + chat, len(ask + add) + 20)
drain((client, len(reply)), (peer, len(login + ask + add + chat)))
