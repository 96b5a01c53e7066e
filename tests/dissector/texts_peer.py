"""A loopback session whose texts are Chinese, in every kind of field the
dissector converts from GBK: chat messages from a user (one text terminated,
one ending with the frame), a contact answer's note, a profile's name; then
the notices of a session the server ends on purpose (110 to 112)."""
import struct

from loopback_pair import connected_pair, drain, frame


def chat(kind, sender, recipient, text):
    return frame(2, 0, struct.pack("<III24s", kind, sender, recipient, b"") + text)


client, peer = connected_pair()
login = frame(0, 1, struct.pack("<I64sI", 1001, b"secret", 1))
client.sendall(login)
server = [
    frame(0, 1, struct.pack("<IIIII", 0, 1001, 0, 0, 0)),
    frame(0, 3, struct.pack("<I116s", 1001, "张三".encode("gbk"))),
    chat(1, 1002, 1001, "收到，谢谢！".encode("gbk") + b"\0"),
    chat(1, 1002, 1001, "你好".encode("gbk")),  # no terminator: the text ends with the frame
    frame(1, 2, struct.pack("<II", 1002, 0) + "好的，加你".encode("gbk") + b"\0"),
]
server += [frame(2, 1, struct.pack("<II", code, 1001)) for code in (110, 111, 112)]
for data in server:
    peer.sendall(data)
drain((client, sum(len(d) for d in server)), (peer, len(login)))
